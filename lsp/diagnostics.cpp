#include "diagnostics.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "shared_lists.h"

namespace korvo::lsp {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> pathFromUri(const std::string& uri) {
  if (!boost::algorithm::istarts_with(uri, "file://")) return std::nullopt;
  std::string rest = uri.substr(7);
  // An empty authority or "localhost" names this machine.
  if (boost::algorithm::istarts_with(rest, "localhost/")) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hexValue(rest[i + 1]);
    const int lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  return path;
}

std::string uriFromPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

nlohmann::json toDiagnostic(const korvo::basic::MessageCompile& message) {
  const int line = message.line > 0 ? message.line - 1 : 0;
  const int character = message.column > 0 ? message.column - 1 : 0;
  return {
      {"range",
       {{"start", {{"line", line}, {"character", character}}},
        {"end", {{"line", line + 1}, {"character", 0}}}}},
      {"severity", message.type == korvo::basic::kError ? 1 : 2},
      {"source", "plexac"},
      {"message", korvo::basic::asUtf8(message.message)},
  };
}

nlohmann::json toDiagnostics(const std::vector<korvo::basic::MessageCompile>& messages) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back(toDiagnostic(m));
  return list;
}

bool isCompiledSource(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string extension = boost::algorithm::to_lower_copy(path.substr(dot));
  for (const char* e : korvo::shared::kSourceExtensions) {
    if (extension == e) return true;
  }
  return false;
}

bool isIncludeFile(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return boost::algorithm::to_lower_copy(path.substr(dot)) == ".ch";
}

}  // namespace korvo::lsp
