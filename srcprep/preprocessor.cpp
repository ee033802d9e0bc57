#include "preprocessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "open_regular.h"

namespace fs = std::filesystem;

namespace srcprep {

namespace {

constexpr int kMaxIncludeDepth = 32;

std::string trimLeft(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string trim(const std::string& s) {
  std::string t = trimLeft(s);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Whether the search for an include file stops at `p`: a regular file, or
// anything else that is not a folder (a FIFO or a device there is an error
// of the source, not a reason to look further).
bool isCandidate(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Reads an identifier at the start of `s`; empty when there is none.
std::string leadingIdentifier(const std::string& s) {
  if (s.empty() || !isIdentStart(s[0])) return {};
  std::size_t i = 1;
  while (i < s.size() && isIdentChar(s[i])) ++i;
  return s.substr(0, i);
}

// The text up to a trailing // or && comment (outside string literals).
std::string withoutTrailingComment(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      const std::size_t end = s.find(s[i], i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else if (i + 1 < s.size() &&
               ((s[i] == '/' && s[i + 1] == '/') || (s[i] == '&' && s[i + 1] == '&'))) {
      return trim(s.substr(0, i));
    }
  }
  return s;
}

// True when the text holds nothing but blanks and comments (// and && to the
// end of the line, /* ... */, and lines starting with *).
bool onlyComments(std::string_view s) {
  bool lineStart = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\n') {
      lineStart = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      continue;
    } else if ((c == '/' && next == '/') || (c == '&' && next == '&') || (c == '*' && lineStart)) {
      while (i < s.size() && s[i] != '\n') ++i;
      lineStart = true;
    } else if (c == '/' && next == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 1;
      lineStart = false;
    } else {
      return false;
    }
  }
  return true;
}

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

std::string outputTooLarge() {
  return "Preprocessed output larger than " + mebibytes(kMaxOutputBytes);
}

}  // namespace

bool readWhole(const std::string& path, std::string& text, std::string* why) {
  struct stat info {};
  std::string reason;
  const korvo::fd::Fd fd = korvo::fd::openRegularFile(path, &info, &reason);
  bool ok = static_cast<bool>(fd);
  if (ok) {
    text.clear();
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(block, static_cast<std::size_t>(n));
    }
  }
  if (why != nullptr) *why = !fd && info.st_mode != 0 ? reason : std::string();
  return ok;
}

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void splitName(const std::string& path, std::string& stem, std::string& extension) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (name == "." || name == ".." || dot == std::string::npos) {
    stem = name;
    extension.clear();
    return;
  }
  stem = name.substr(0, dot);
  extension = name.substr(dot + 1);
}

Options parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string a = argv[i];
    if (a.rfind("@F", 0) == 0) {
      o.source = a.substr(2);
    } else if (a.rfind("-I", 0) == 0) {
      std::string list = a.substr(2);
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = trim(list.substr(start, end - start));
        if (!dir.empty()) o.includeDirs.push_back(dir);
        start = end + 1;
      }
    } else if (a.rfind("@O", 0) == 0) {
      o.outputDir = a.substr(2);
      o.hasOutputDir = true;
    } else if (a == "/S" || a == "/s") {
      o.silent = true;
    } else if ((a.rfind("/D", 0) == 0 || a.rfind("-D", 0) == 0) && a.size() > 2) {
      std::string def = a.substr(2);
      std::size_t eq = def.find('=');
      if (eq == std::string::npos)
        o.defines.emplace_back(def, "");
      else
        o.defines.emplace_back(def.substr(0, eq), def.substr(eq + 1));
    }
    // Everything else (@D, @I, @E, /N, /P, server parameters) needs no action.
  }
  return o;
}

namespace {

// The path with every link resolved by the kernel; empty when it cannot be.
std::string realPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const fs::path inner(path);
  auto part = inner.begin();
  for (const fs::path& element : fs::path(folder)) {
    // A trailing slash gives an empty last element.
    if (element.empty()) continue;
    if (part == inner.end() || *part != element) return false;
    ++part;
  }
  return true;
}

}  // namespace

Preprocessor::Preprocessor(const Options& options) : options_(options) {
  for (const auto& d : options_.defines) macros_[d.first] = d.second;
  // Include files stay below the source's own folder and the -I folders
  // (the caller puts the source's folder first among them).
  const std::string sourceFolder = fs::path(options_.source).parent_path().string();
  std::vector<std::string> folders{sourceFolder.empty() ? "." : sourceFolder};
  folders.insert(folders.end(), options_.includeDirs.begin(), options_.includeDirs.end());
  for (const std::string& folder : folders) {
    std::string real = realPathOf(folder);
    if (!real.empty()) roots_.push_back(std::move(real));
  }
}

std::string Preprocessor::allowedInclude(const std::string& found) const {
  std::string real = realPathOf(found);
  if (real.empty()) return {};
  for (const std::string& root : roots_) {
    if (isInsideFolder(real, root)) return real;
  }
  return {};
}

void Preprocessor::fail(Failure& failure, int topLine, int line, const std::string& path,
                        const std::string& message) {
  if (topLine == 0) {
    failure.line = line;
    failure.message = message;
  } else {
    failure.line = topLine;
    failure.message =
        fs::path(path).filename().string() + "(" + std::to_string(line) + "): " + message;
  }
}

std::string Preprocessor::findInclude(const std::string& rawName,
                                      const std::string& includerDir) const {
  std::string name = rawName;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name[0] == '/') return isCandidate(name) ? name : std::string();

  std::vector<std::string> dirs;
  dirs.push_back(includerDir.empty() ? "." : includerDir);
  dirs.insert(dirs.end(), options_.includeDirs.begin(), options_.includeDirs.end());

  for (const auto& dir : dirs) {
    fs::path candidate = fs::path(dir) / name;
    if (isCandidate(candidate)) return candidate.string();
  }
  // Sources often spell include names in another case than the file system.
  const std::string wantedName = lower(fs::path(name).filename().string());
  for (const auto& dir : dirs) {
    fs::path folder = (fs::path(dir) / name).parent_path();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (lower(it->path().filename().string()) == wantedName && isCandidate(it->path()))
        return it->path().string();
    }
  }
  return {};
}

bool Preprocessor::expandLine(const std::string& line, std::string& out, std::string& error) {
  std::vector<const std::string*> active;
  return expand(line, active, out, error);
}

bool Preprocessor::expand(std::string_view text, std::vector<const std::string*>& active,
                          std::string& out, std::string& error) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      std::size_t end = text.find(c, i + 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
      out.append(text, i, end - i);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      out.append(text, i, std::string_view::npos);
      break;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t end = i + 1;
      while (end < text.size() && (isIdentChar(text[end]) || text[end] == '.')) ++end;
      out.append(text, i, end - i);
      i = end;
    } else if (isIdentStart(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && isIdentChar(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      auto it = macros_.find(word);
      if (it != macros_.end() &&
          std::find(active.begin(), active.end(), &it->first) == active.end()) {
        if (active.size() >= static_cast<std::size_t>(kMaxExpansionDepth)) {
          error = "Macro expansion nested more than " + std::to_string(kMaxExpansionDepth) +
                  " levels deep";
          return false;
        }
        expansionBytes_ += it->second.size() + 1;  // + 1: empty replacements count too
        if (expansionBytes_ > kMaxExpansionBytes) {
          error = "Macro expansion larger than " + mebibytes(kMaxExpansionBytes);
          return false;
        }
        // The map entry stays in place: no macro is defined or removed while a
        // line is being expanded.
        const bool inLine = active.empty();  // used in the line itself, not in a replacement
        active.push_back(&it->first);
        if (!expand(it->second, active, out, error)) {
          // The message names the macro used in the line.
          if (inLine) error += ": " + it->first;
          return false;
        }
        active.pop_back();
      } else {
        out.append(word);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
    if (out.size() > kMaxOutputBytes) {
      error = outputTooLarge();
      return false;
    }
  }
  return true;
}

bool Preprocessor::run(const std::string& path, const std::string& text, std::string& out,
                       Failure& failure) {
  out.clear();
  expansionBytes_ = 0;
  return processFile(path, text, 0, 0, out, failure);
}

bool Preprocessor::processFile(const std::string& path, const std::string& text, int depth,
                               int topLine, std::string& out, Failure& failure) {
  const std::vector<std::string> lines = splitLines(text);
  const std::string folder = fs::path(path).parent_path().string();
  std::vector<Cond> conds;
  auto isActive = [&conds] { return conds.empty() || conds.back().active; };

  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    const int lineNo = static_cast<int>(idx) + 1;
    const int reportLine = topLine == 0 ? lineNo : topLine;
    const std::string body = trimLeft(lines[idx]);

    if (body.empty() || body[0] != '#') {
      std::string error;
      if (isActive() && !expandLine(lines[idx], out, error)) {
        fail(failure, topLine, lineNo, path, error);
        return false;
      }
      out += '\n';
      if (out.size() > kMaxOutputBytes) {
        fail(failure, topLine, lineNo, path, outputTooLarge());
        return false;
      }
      continue;
    }

    std::string rest = trimLeft(body.substr(1));
    std::size_t nameEnd = 0;
    while (nameEnd < rest.size() && std::isalpha(static_cast<unsigned char>(rest[nameEnd])))
      ++nameEnd;
    const std::string directive = lower(rest.substr(0, nameEnd));
    const std::string arg = trim(rest.substr(nameEnd));

    if (directive == "ifdef" || directive == "ifndef") {
      const std::string name = leadingIdentifier(arg);
      if (isActive() && (name.empty() || trim(arg.substr(name.size())).size() != 0)) {
        fail(failure, topLine, lineNo, path, "Malformed #" + directive + " directive");
        return false;
      }
      const bool defined = macros_.count(name) != 0;
      const bool parent = isActive();
      conds.push_back(
          {parent, parent && (directive == "ifdef" ? defined : !defined), false, lineNo});
    } else if (directive == "else") {
      if (conds.empty() || conds.back().seenElse) {
        fail(failure, topLine, lineNo, path,
             conds.empty() ? "#else without #ifdef" : "Duplicate #else");
        return false;
      }
      Cond& top = conds.back();
      top.seenElse = true;
      top.active = top.parentActive && !top.active;
    } else if (directive == "endif") {
      if (conds.empty()) {
        fail(failure, topLine, lineNo, path, "#endif without #ifdef");
        return false;
      }
      conds.pop_back();
    } else if (!isActive()) {
      // Other directives inside an inactive block are skipped unread.
    } else if (directive == "define") {
      const std::string name = leadingIdentifier(arg);
      if (name.empty()) {
        fail(failure, topLine, lineNo, path, "Missing macro name in #define");
        return false;
      }
      const std::string after = arg.substr(name.size());
      if (!after.empty() && after[0] == '(') {
        fail(failure, topLine, lineNo, path, "Macros with parameters are not supported: " + name);
        return false;
      }
      if (!after.empty() && after[0] != ' ' && after[0] != '\t') {
        fail(failure, topLine, lineNo, path, "Invalid macro name in #define");
        return false;
      }
      macros_[name] = withoutTrailingComment(trim(after));
    } else if (directive == "undef") {
      const std::string name = leadingIdentifier(arg);
      if (name.empty() || !trim(arg.substr(name.size())).empty()) {
        fail(failure, topLine, lineNo, path, "Malformed #undef directive");
        return false;
      }
      macros_.erase(name);
    } else if (directive == "include") {
      std::string incName;
      if (arg.size() >= 2 && (arg[0] == '"' || arg[0] == '<')) {
        const char close = arg[0] == '"' ? '"' : '>';
        const std::size_t end = arg.find(close, 1);
        if (end != std::string::npos && trim(arg.substr(end + 1)).empty())
          incName = arg.substr(1, end - 1);
      }
      if (incName.empty()) {
        fail(failure, topLine, lineNo, path, "Malformed #include directive");
        return false;
      }
      if (depth + 1 > kMaxIncludeDepth) {
        fail(failure, topLine, lineNo, path, "Include files nested too deeply: " + incName);
        return false;
      }
      const std::string found = findInclude(incName, folder);
      // Nothing is read from a file outside the project, wherever a link,
      // an absolute name or ".." leads.
      const std::string real = found.empty() ? std::string() : allowedInclude(found);
      if (!found.empty() && real.empty()) {
        fail(failure, topLine, lineNo, path, "Include outside the project: " + incName);
        return false;
      }
      std::string incText, why;
      if (found.empty() || !readWhole(real, incText, &why)) {
        fail(failure, topLine, lineNo, path,
             "Cannot open include file \"" + incName + "\"" +
                 (why.empty() ? std::string() : " (" + found + ": " + why + ")"));
        return false;
      }
      // The included text goes straight into the output, so the output bound
      // covers it; it is bracketed by markers afterwards unless it is empty.
      const std::size_t start = out.size();
      if (!processFile(found, incText, depth + 1, reportLine, out, failure)) return false;
      if (onlyComments(std::string_view(out).substr(start))) {
        out.resize(start);
        out += '\n';
      } else {
        out.insert(start, "#line 1 \"" + found + "\"\n");
        out += "#line " + std::to_string(lineNo + 1) + " \"" + path + "\"\n";
      }
      if (out.size() > kMaxOutputBytes) {
        fail(failure, topLine, lineNo, path, outputTooLarge());
        return false;
      }
      continue;
    } else {
      fail(failure, topLine, lineNo, path,
           directive.empty() ? "Malformed directive" : "Unknown directive #" + directive);
      return false;
    }
    out += '\n';
  }

  if (!conds.empty()) {
    fail(failure, topLine, conds.back().line, path, "#ifdef without #endif");
    return false;
  }
  return true;
}

}  // namespace srcprep
