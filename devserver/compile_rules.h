#pragma once
// The development server's stand-in compiler: a small rule set run over the
// preprocessed source text. Errors stop the compile and are reported as one
// "NAME(LINE) text"; warnings let it succeed and are reported as such lines
// separated by CR LF. The rules are listed in docs/devserver.md.
#include <functional>
#include <optional>
#include <string>

namespace korvo::devserver {

enum class Dialect { XBase, FourGl };

struct CompileOutcome {
  bool ok = true;
  std::string answer;  // warnings (ok) or the error (not ok)
};

// Returns the text of an include file, or nullopt when the client has none.
using IncludeFetcher = std::function<std::optional<std::string>(const std::string& name)>;

// Checks one source. For FourGl sources, "#include" and INCLUDE lines are
// resolved with fetch (when given), and each include file is checked as a
// unit of its own under its own name.
CompileOutcome checkSource(const std::string& name, const std::string& text, Dialect dialect,
                           int maxLineLength, const IncludeFetcher& fetch = nullptr);

}  // namespace korvo::devserver
