#pragma once
// From the compile report to the client's view: file URIs and paths, and one
// LSP diagnostic per compile message.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error_collector.h"

namespace korvo::lsp {

// The local path of a file: URI ("file:///a%20b" -> "/a b"); nullopt for other
// schemes, a remote host or a broken escape.
std::optional<std::string> pathFromUri(const std::string& uri);
// The file: URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string uriFromPath(const std::string& path);

// One diagnostic: the 1-based line and column of the report become 0-based
// (a line or column below 1 becomes 0); the range runs from that position to
// the start of the next line, so it covers the rest of the line. Errors have
// severity 1, warnings 2; the source is "plexac".
nlohmann::json toDiagnostic(const korvo::basic::MessageCompile& message);
nlohmann::json toDiagnostics(const std::vector<korvo::basic::MessageCompile>& messages);

// Whether the server compiles a file of this name as a source (the
// extension, compared without regard to case).
bool isCompiledSource(const std::string& path);
// Whether a file of this name is an include file (.ch, without regard to case).
bool isIncludeFile(const std::string& path);

}  // namespace korvo::lsp
