#include "compile_rules.h"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace korvo::devserver {
namespace {

constexpr int kMaxIncludes = 64;
constexpr int kMaxIncludeDepth = 4;

struct Located {
  int line;
  std::string text;
};

// One unit failed: the error text, already in "NAME(LINE) text" form.
struct CompileError {
  std::string text;
};

std::string upper(const std::string& s) { return boost::algorithm::to_upper_copy(s); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<std::string> words(const std::string& code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size();) {
    if (isIdentStart(code[i])) {
      std::size_t j = i;
      while (j < code.size() && isIdentChar(code[j])) ++j;
      out.push_back(upper(code.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

class Unit {
 public:
  Unit(std::string name, Dialect dialect, int maxLineLength)
      : name_(std::move(name)), dialect_(dialect), maxLineLength_(maxLineLength) {}

  // Throws CompileError; returns the code of each line (strings emptied, comments removed).
  std::vector<std::string> lex(const std::vector<std::string>& lines) {
    std::vector<std::string> code(lines.size());
    bool inBlockComment = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const std::string& line = lines[n];
      const int lineNo = static_cast<int>(n) + 1;
      if (static_cast<int>(line.size()) > maxLineLength_) {
        warn(lineNo, "line is longer than " + std::to_string(maxLineLength_) + " characters");
      }
      const std::string trimmed = boost::algorithm::trim_left_copy(line);
      if (!inBlockComment && !trimmed.empty() &&
          ((dialect_ == Dialect::XBase && trimmed[0] == '*') || trimmed[0] == '#')) {
        continue;  // comment line or preprocessor leftover
      }
      std::string& out = code[n];
      for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (inBlockComment) {
          if (c == '*' && next == '/') {
            inBlockComment = false;
            ++i;
          }
          continue;
        }
        if (c == '/' && next == '*') {
          inBlockComment = true;
          ++i;
          out.push_back(' ');
          continue;
        }
        if ((c == '/' && next == '/') || (dialect_ == Dialect::XBase && c == '&' && next == '&') ||
            (dialect_ == Dialect::FourGl && c == '-' && next == '-')) {
          break;
        }
        if (c == '"' || c == '\'') {
          const auto close = line.find(c, i + 1);
          if (close == std::string::npos) fail(lineNo, "unterminated string");
          out += "\"\"";
          i = close;
          continue;
        }
        out.push_back(c);
      }
    }
    if (inBlockComment) fail(static_cast<int>(lines.size()), "unterminated comment");
    return code;
  }

  void checkBlocks(const std::vector<std::string>& code) {
    std::vector<Located> open;  // block kind and the line that opened it
    for (std::size_t n = 0; n < code.size(); ++n) {
      const int lineNo = static_cast<int>(n) + 1;
      const std::vector<std::string> w = words(code[n]);
      const std::string first = boost::algorithm::trim_copy(code[n]);
      if (w.empty() || !isIdentStart(first[0])) continue;
      if (dialect_ == Dialect::XBase) {
        xbaseStatement(w, lineNo, open);
      } else {
        fourGlStatement(w, lineNo, open);
      }
    }
    if (!open.empty()) {
      const Located& b = open.back();
      fail(b.line, b.text + " block is not closed");
    }
  }

  void checkUnused(const std::vector<std::string>& code) {
    std::map<std::string, int> uses;
    for (const auto& c : code) {
      for (const auto& w : words(c)) ++uses[w];
    }
    const std::string keyword = dialect_ == Dialect::XBase ? "LOCAL" : "DEFINE";
    for (std::size_t n = 0; n < code.size(); ++n) {
      const std::vector<std::string> w = words(code[n]);
      if (w.empty() || w[0] != keyword) continue;
      // Each comma-separated part declares the first identifier in it.
      const std::string rest = code[n].substr(upper(code[n]).find(keyword) + keyword.size());
      std::vector<std::string> parts;
      boost::algorithm::split(parts, rest, [](char c) { return c == ','; });
      for (const auto& part : parts) {
        const std::vector<std::string> pw = words(part);
        if (pw.empty()) continue;
        if (uses[pw[0]] <= 1) {
          // Report the name as written in the declaration.
          const std::string up = upper(part);
          const auto at = up.find(pw[0]);
          warn(static_cast<int>(n) + 1,
               "variable " + part.substr(at, pw[0].size()) + " is declared but not used");
        }
      }
    }
  }

  const std::vector<Located>& warnings() const { return warnings_; }
  const std::string& name() const { return name_; }

  [[noreturn]] void fail(int line, const std::string& text) const {
    throw CompileError{name_ + "(" + std::to_string(line) + ") " + text};
  }

 private:
  void warn(int line, const std::string& text) {
    warnings_.push_back({line, name_ + "(" + std::to_string(line) + ") " + text});
  }

  void close(std::vector<Located>& open, const std::string& kind, const std::string& closer,
             int line) {
    const bool anyOfKind =
        std::any_of(open.begin(), open.end(), [&](const Located& b) { return b.text == kind; });
    if (!anyOfKind) fail(line, closer + " without " + kind);
    if (open.back().text != kind) {
      fail(line, closer + " closes a " + open.back().text + " block opened in line " +
                     std::to_string(open.back().line));
    }
    open.pop_back();
  }

  void xbaseStatement(const std::vector<std::string>& w, int line, std::vector<Located>& open) {
    std::size_t i = 0;
    while (i + 1 < w.size() && (w[i] == "STATIC" || w[i] == "USER" || w[i] == "MAIN")) ++i;
    const std::string& k = w[i];
    const std::string k2 = i + 1 < w.size() ? w[i + 1] : "";
    if (k == "FUNCTION" || k == "PROCEDURE") {
      if (!open.empty()) fail(open.back().line, open.back().text + " block is not closed");
      open.push_back({line, "FUNCTION"});
    } else if (k == "RETURN") {
      if (!open.empty() && open.back().text == "FUNCTION") open.pop_back();
    } else if (k == "IF") {
      open.push_back({line, "IF"});
    } else if (k == "ELSE" || k == "ELSEIF") {
      if (open.empty() || open.back().text != "IF") fail(line, k + " without IF");
    } else if (k == "ENDIF") {
      close(open, "IF", "ENDIF", line);
    } else if (k == "WHILE" || (k == "DO" && k2 == "WHILE")) {
      open.push_back({line, "WHILE"});
    } else if (k == "ENDDO" || k == "ENDWHILE") {
      close(open, "WHILE", k, line);
    } else if (k == "FOR") {
      open.push_back({line, "FOR"});
    } else if (k == "NEXT") {
      close(open, "FOR", "NEXT", line);
    } else if (k == "DO" && k2 == "CASE") {
      open.push_back({line, "CASE"});
    } else if (k == "ENDCASE") {
      close(open, "CASE", "ENDCASE", line);
    } else if (k == "BEGIN" && k2 == "SEQUENCE") {
      open.push_back({line, "SEQUENCE"});
    } else if (k == "END") {
      static const std::map<std::string, std::string> kinds = {{"IF", "IF"},
                                                               {"WHILE", "WHILE"},
                                                               {"DO", "WHILE"},
                                                               {"CASE", "CASE"},
                                                               {"SEQUENCE", "SEQUENCE"}};
      const auto it = kinds.find(k2);
      if (it != kinds.end()) {
        close(open, it->second, "END " + k2, line);
      } else {
        if (open.empty() || open.back().text == "FUNCTION") fail(line, "END without an open block");
        open.pop_back();
      }
    }
  }

  void fourGlStatement(const std::vector<std::string>& w, int line, std::vector<Located>& open) {
    const std::string& k = w[0];
    const std::string k2 = w.size() > 1 ? w[1] : "";
    static const std::set<std::string> blocks = {"MAIN",  "FUNCTION", "REPORT",  "IF",
                                                 "WHILE", "FOR",      "FOREACH", "CASE"};
    if (k == "END") {
      if (blocks.count(k2) == 0) fail(line, "END without a block name");
      close(open, k2, "END " + k2, line);
    } else if (blocks.count(k)) {
      if ((k == "MAIN" || k == "FUNCTION" || k == "REPORT") && !open.empty()) {
        fail(open.back().line, open.back().text + " block is not closed");
      }
      open.push_back({line, k});
    } else if (k == "ELSE") {
      if (open.empty() || open.back().text != "IF") fail(line, "ELSE without IF");
    }
  }

  std::string name_;
  Dialect dialect_;
  int maxLineLength_;
  std::vector<Located> warnings_;
};

// Include directives of a 4GL source: #include "x" / #include <x> / INCLUDE "x".
std::vector<Located> findIncludes(const std::vector<std::string>& lines) {
  std::vector<Located> out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string t = boost::algorithm::trim_copy(lines[n]);
    std::string up = upper(t);
    std::size_t skip = 0;
    if (boost::algorithm::starts_with(up, "#INCLUDE")) {
      skip = 8;
    } else if (boost::algorithm::starts_with(up, "INCLUDE") &&
               (t.size() == 7 || !isIdentChar(t[7]))) {
      skip = 7;
    } else {
      continue;
    }
    std::string arg = boost::algorithm::trim_copy(t.substr(skip));
    if (arg.size() >= 2 && (arg[0] == '"' || arg[0] == '<' || arg[0] == '\'')) {
      const char closer = arg[0] == '<' ? '>' : arg[0];
      const auto end = arg.find(closer, 1);
      if (end != std::string::npos) arg = arg.substr(1, end - 1);
    }
    out.push_back({static_cast<int>(n) + 1, arg});
  }
  return out;
}

struct Checker {
  Dialect dialect;
  int maxLineLength;
  const IncludeFetcher& fetch;
  std::set<std::string> seen;
  std::vector<std::string> warnings;

  void check(const std::string& name, const std::string& text, int depth) {
    const std::vector<std::string> lines = splitLines(text);
    Unit unit(name, dialect, maxLineLength);
    if (dialect == Dialect::FourGl && fetch) {
      for (const auto& inc : findIncludes(lines)) {
        if (inc.text.empty()) unit.fail(inc.line, "include without a file name");
        if (!seen.insert(upper(inc.text)).second) continue;  // each file once
        if (static_cast<int>(seen.size()) > kMaxIncludes || depth >= kMaxIncludeDepth) {
          unit.fail(inc.line, "too many nested include files");
        }
        const auto content = fetch(inc.text);
        if (!content) unit.fail(inc.line, "include file \"" + inc.text + "\" not found");
        check(inc.text, *content, depth + 1);
      }
    }
    const std::vector<std::string> code = unit.lex(lines);
    unit.checkBlocks(code);
    unit.checkUnused(code);
    std::vector<Located> ws = unit.warnings();
    std::stable_sort(ws.begin(), ws.end(),
                     [](const Located& a, const Located& b) { return a.line < b.line; });
    for (const auto& w : ws) warnings.push_back(w.text);
  }
};

}  // namespace

CompileOutcome checkSource(const std::string& name, const std::string& text, Dialect dialect,
                           int maxLineLength, const IncludeFetcher& fetch) {
  Checker checker{dialect, maxLineLength, fetch, {}, {}};
  try {
    checker.check(name, text, 0);
  } catch (const CompileError& e) {
    return {false, e.text};
  }
  return {true, boost::algorithm::join(checker.warnings, "\r\n")};
}

}  // namespace korvo::devserver
