// The tolerant reader of sources and include files. It works line by line
// and statement by statement and never stops at what it does not know: a
// half-typed declaration gives what was typed so far.
#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "source_model.h"

namespace korvo::index {

bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

std::string lowerName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int ParsedFile::nameIndex(std::string_view lower) const {
  const auto it = std::lower_bound(names.begin(), names.end(), lower,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names.end() || *it != lower) return -1;
  return static_cast<int>(it - names.begin());
}

namespace {

enum class TokenKind { kIdentifier, kNumber, kString, kPunct };

struct Token {
  TokenKind kind;
  std::string_view text;
  int line;
  int column;
};

// Words that are the language's own; they are not recorded as occurrences.
const std::unordered_set<std::string>& keywords() {
  static const std::unordered_set<std::string> words = {
      "if",      "else",    "elseif",   "endif",     "while",     "enddo", "do",
      "for",     "to",      "step",     "next",      "return",    "local", "private",
      "public",  "static",  "function", "procedure", "user",      "class", "endclass",
      "method",  "data",    "case",     "endcase",   "otherwise", "begin", "sequence",
      "end",     "recover", "exit",     "loop",      "nil",       "from",  "as",
      "default", "in",      "each",     "self",      "wend",      "using", "break"};
  return words;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  ParsedFile run() {
    splitLines();
    out_.lineCount = static_cast<int>(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) readLine(static_cast<int>(i));
    if (!statement_.empty()) statementEnded();
    lastCodeLineBefore_ = previousCodeLine_;
    closeFunction(static_cast<int>(lines_.size()));
    if (inClass_) {
      out_.classes.back().lastLine = lastCodeLine_;
      inClass_ = false;
    }
    endCommentRun();
    finishNames();
    return std::move(out_);
  }

 private:
  void splitLines() {
    std::size_t start = 0;
    while (start <= text_.size()) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == text_.size()) break;
      start = end + 1;
    }
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // One physical line: its tokens go to the statement being read, its
  // comment to the run of comment lines.
  void readLine(int lineNo) {
    const std::string_view line = lines_[lineNo];
    std::size_t i = 0;
    bool hadCode = false;
    std::string comment;
    bool hadComment = false;

    if (!inBlockComment_) {
      std::size_t first = 0;
      while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
      // A line whose first character is '*', or whose first word is NOTE, is a comment.
      if (first < line.size() && line[first] == '*' &&
          !(first + 1 < line.size() && line[first + 1] == '/')) {
        lineComment(lineNo, std::string(trim(line.substr(first + 1))));
        return;
      }
      if (line.size() >= first + 4 && sameName(line.substr(first, 4), "note") &&
          (line.size() == first + 4 || !isIdentifierChar(line[first + 4]))) {
        lineComment(lineNo, std::string(trim(line.substr(first + 4))));
        return;
      }
      if (first < line.size() && line[first] == '#') {
        directive(lineNo, first);
        return;
      }
    }

    while (i < line.size()) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (inBlockComment_) {
        const std::size_t end = line.find("*/", i);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        appendComment(comment, line.substr(i, stop - i));
        hadComment = true;
        if (end == std::string_view::npos) {
          i = line.size();
        } else {
          inBlockComment_ = false;
          i = end + 2;
        }
        continue;
      }
      if (c == ' ' || c == '\t') {
        ++i;
      } else if ((c == '/' && next == '/') || (c == '&' && next == '&')) {
        appendComment(comment, line.substr(i + 2));
        hadComment = true;
        break;
      } else if (c == '/' && next == '*') {
        inBlockComment_ = true;
        i += 2;
      } else if (c == '"' || c == '\'') {
        const std::size_t end = line.find(c, i + 1);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end + 1;
        push(TokenKind::kString, line.substr(i, stop - i), lineNo, static_cast<int>(i));
        hadCode = true;
        i = stop;
      } else if (isIdentifierStart(c)) {
        std::size_t end = i + 1;
        while (end < line.size() && isIdentifierChar(line[end])) ++end;
        push(TokenKind::kIdentifier, line.substr(i, end - i), lineNo, static_cast<int>(i));
        hadCode = true;
        i = end;
      } else if (c >= '0' && c <= '9') {
        std::size_t end = i + 1;
        while (end < line.size() && (isIdentifierChar(line[end]) || line[end] == '.')) ++end;
        push(TokenKind::kNumber, line.substr(i, end - i), lineNo, static_cast<int>(i));
        hadCode = true;
        i = end;
      } else if (c == '.' && i + 2 < line.size() &&
                 std::isalpha(static_cast<unsigned char>(next))) {
        // .T., .F., .And., .Or., .Not.: one operator.
        std::size_t end = i + 1;
        while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
        if (end < line.size() && line[end] == '.') ++end;
        push(TokenKind::kPunct, line.substr(i, end - i), lineNo, static_cast<int>(i));
        hadCode = true;
        i = end;
      } else if (c == ':' && next == '=') {
        push(TokenKind::kPunct, line.substr(i, 2), lineNo, static_cast<int>(i));
        hadCode = true;
        i += 2;
      } else if (c == ';') {
        // At the end of a line it continues the statement; inside one it separates two.
        std::size_t rest = i + 1;
        while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
        const bool continues =
            rest >= line.size() ||
            (line[rest] == '/' && rest + 1 < line.size() && line[rest + 1] == '/') ||
            (line[rest] == '&' && rest + 1 < line.size() && line[rest + 1] == '&');
        if (!continues) statementEnded();
        continuation_ = continues;
        hadCode = true;
        ++i;
        if (continues) {
          // A trailing comment after the ';' is still read as a comment.
          if (rest < line.size()) {
            appendComment(comment, line.substr(rest + 2));
            hadComment = true;
          }
          break;
        }
      } else {
        push(TokenKind::kPunct, line.substr(i, 1), lineNo, static_cast<int>(i));
        hadCode = true;
        ++i;
      }
    }

    if (hadCode) {
      lastCodeLine_ = lineNo;
      pendingComment_.clear();
      endCommentRun();
      if (!continuation_) statementEnded();
      continuation_ = false;
    } else if (hadComment) {
      lineComment(lineNo, std::string(trim(comment)));
    } else if (!inBlockComment_ || trim(line).empty()) {
      // A blank line ends the comment run and the comment above a declaration.
      if (!continuation_) {
        pendingComment_.clear();
        endCommentRun();
      }
    }
  }

  static void appendComment(std::string& to, std::string_view text) {
    if (!to.empty()) to += ' ';
    to += std::string(text);
  }

  void lineComment(int lineNo, std::string text) {
    if (commentRunStart_ < 0) commentRunStart_ = lineNo;
    commentRunEnd_ = lineNo;
    pendingComment_.push_back(std::move(text));
  }

  void endCommentRun() {
    if (commentRunStart_ >= 0 && commentRunEnd_ > commentRunStart_)
      out_.folds.push_back({commentRunStart_, commentRunEnd_, FoldKind::kComment});
    commentRunStart_ = -1;
  }

  std::string takeComment() {
    std::string text;
    for (const auto& l : pendingComment_) text += (text.empty() ? "" : "\n") + l;
    pendingComment_.clear();
    return text;
  }

  void push(TokenKind kind, std::string_view text, int line, int column) {
    // The comment just above a statement belongs to it.
    if (statement_.empty()) statementComment_ = takeComment();
    statement_.push_back({kind, text, line, column});
    if (kind == TokenKind::kIdentifier) occurrence(text, line, column);
  }

  void occurrence(std::string_view text, int line, int column) {
    std::string lower = lowerName(text);
    if (keywords().count(lower) != 0) return;
    const auto it = nameIds_.emplace(std::move(lower), static_cast<std::uint32_t>(nameIds_.size()));
    out_.occurrences.push_back({it.first->second, line, column});
  }

  // A line starting with '#'.
  void directive(int lineNo, std::size_t hash) {
    const std::string_view line = lines_[lineNo];
    pendingComment_.clear();
    endCommentRun();
    lastCodeLine_ = lineNo;
    std::size_t i = hash + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t wordEnd = i;
    while (wordEnd < line.size() && std::isalpha(static_cast<unsigned char>(line[wordEnd])))
      ++wordEnd;
    const std::string word = lowerName(line.substr(i, wordEnd - i));
    std::size_t argStart = wordEnd;
    while (argStart < line.size() && (line[argStart] == ' ' || line[argStart] == '\t')) ++argStart;
    const std::string_view arg = line.substr(argStart);

    Directive d;
    d.line = lineNo;
    const auto leadingName = [&](DirectiveKind kind) {
      std::size_t end = 0;
      while (end < arg.size() && isIdentifierChar(arg[end])) ++end;
      if (end == 0 || !isIdentifierStart(arg[0])) return false;
      d.kind = kind;
      d.name = std::string(arg.substr(0, end));
      d.name_ = {{lineNo, static_cast<int>(argStart)}, {lineNo, static_cast<int>(argStart + end)}};
      occurrence(arg.substr(0, end), lineNo, static_cast<int>(argStart));
      return true;
    };

    if (word == "define") {
      if (!leadingName(DirectiveKind::kDefine)) return;
      std::string_view value = arg.substr(d.name.size());
      // The value up to a // or && comment outside strings.
      char quote = 0;
      std::size_t stop = value.size();
      for (std::size_t k = 0; k < value.size(); ++k) {
        const char c = value[k];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (k + 1 < value.size() &&
                   ((c == '/' && value[k + 1] == '/') || (c == '&' && value[k + 1] == '&'))) {
          stop = k;
          break;
        }
      }
      value = trim(value.substr(0, stop));
      d.value = std::string(value);
      // The names a value uses are occurrences too.
      const std::size_t valueStart = static_cast<std::size_t>(d.name_.end.column);
      for (std::size_t k = valueStart; k < argStart + d.name.size() + stop && k < line.size();) {
        const char c = line[k];
        if (c == '"' || c == '\'') {
          const std::size_t end = line.find(c, k + 1);
          k = end == std::string_view::npos ? line.size() : end + 1;
        } else if (isIdentifierStart(c)) {
          std::size_t end = k + 1;
          while (end < line.size() && isIdentifierChar(line[end])) ++end;
          occurrence(line.substr(k, end - k), lineNo, static_cast<int>(k));
          k = end;
        } else if (c >= '0' && c <= '9') {
          while (k < line.size() && (isIdentifierChar(line[k]) || line[k] == '.')) ++k;
        } else {
          ++k;
        }
      }
      d.branch = conditions_;
      out_.directives.push_back(std::move(d));
    } else if (word == "undef") {
      if (leadingName(DirectiveKind::kUndef)) out_.directives.push_back(std::move(d));
    } else if (word == "ifdef" || word == "ifndef") {
      const DirectiveKind kind = word == "ifdef" ? DirectiveKind::kIfdef : DirectiveKind::kIfndef;
      if (!leadingName(kind)) {
        // A malformed condition still opens a block, so that the #endif pairs.
        d.kind = kind;
      }
      d.branch = conditions_;
      conditions_.push_back({d.name, kind == DirectiveKind::kIfdef});
      regionStarts_.push_back(lineNo);
      out_.directives.push_back(std::move(d));
    } else if (word == "else") {
      d.kind = DirectiveKind::kElse;
      if (!conditions_.empty()) {
        conditions_.back().defined = !conditions_.back().defined;
        closeRegion(lineNo);
        regionStarts_.push_back(lineNo);
      }
      out_.directives.push_back(std::move(d));
    } else if (word == "endif") {
      d.kind = DirectiveKind::kEndif;
      if (!conditions_.empty()) {
        conditions_.pop_back();
        closeRegion(lineNo);
      }
      out_.directives.push_back(std::move(d));
    } else if (word == "include") {
      if (arg.size() >= 2 && (arg[0] == '"' || arg[0] == '<')) {
        const char close = arg[0] == '"' ? '"' : '>';
        const std::size_t end = arg.find(close, 1);
        if (end != std::string_view::npos && end > 1) {
          d.kind = DirectiveKind::kInclude;
          d.name = std::string(arg.substr(1, end - 1));
          d.name_ = {{lineNo, static_cast<int>(argStart + 1)},
                     {lineNo, static_cast<int>(argStart + end)}};
          d.branch = conditions_;
          out_.directives.push_back(std::move(d));
        }
      }
    }
  }

  void closeRegion(int lineNo) {
    if (regionStarts_.empty()) return;
    const int start = regionStarts_.back();
    regionStarts_.pop_back();
    if (lineNo - 1 > start) out_.folds.push_back({start, lineNo - 1, FoldKind::kRegion});
  }

  static bool is(const Token& t, const char* word) {
    return t.kind == TokenKind::kIdentifier && sameName(t.text, word);
  }

  // The declaration header as one line: tokens joined with single blanks,
  // none around parentheses and before commas.
  static std::string headerOf(const std::vector<Token>& tokens) {
    std::string text;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string_view t = tokens[k].text;
      const bool noSpace = k == 0 || t == "(" || t == ")" || t == "," ||
                           tokens[k - 1].text == "(" || (t == ":" || tokens[k - 1].text == ":");
      if (!noSpace) text += ' ';
      text += std::string(t);
    }
    return text;
  }

  // The names in the parentheses after tokens[open].
  static std::vector<Variable> parametersFrom(const std::vector<Token>& tokens, std::size_t open) {
    std::vector<Variable> result;
    if (open >= tokens.size() || tokens[open].text != "(") return result;
    int depth = 0;
    bool segmentStart = true;
    for (std::size_t k = open; k < tokens.size(); ++k) {
      const std::string_view t = tokens[k].text;
      if (t == "(") {
        ++depth;
        if (depth == 1) segmentStart = true;
        continue;
      }
      if (t == ")") {
        if (--depth == 0) break;
        continue;
      }
      if (depth == 1 && t == ",") {
        segmentStart = true;
        continue;
      }
      if (depth == 1 && segmentStart && tokens[k].kind == TokenKind::kIdentifier) {
        result.push_back({std::string(t), {tokens[k].line, tokens[k].column}, true});
      }
      segmentStart = false;
    }
    return result;
  }

  // Local a, b := 1, c: the names at the start of each comma-separated part.
  static std::vector<Variable> variablesFrom(const std::vector<Token>& tokens, std::size_t from) {
    std::vector<Variable> result;
    int depth = 0;
    bool segmentStart = true;
    for (std::size_t k = from; k < tokens.size(); ++k) {
      const std::string_view t = tokens[k].text;
      if (t == "(" || t == "{" || t == "[") ++depth;
      if (t == ")" || t == "}" || t == "]") --depth;
      if (depth == 0 && t == ",") {
        segmentStart = true;
        continue;
      }
      if (depth == 0 && segmentStart && tokens[k].kind == TokenKind::kIdentifier)
        result.push_back({std::string(t), {tokens[k].line, tokens[k].column}, false});
      segmentStart = false;
    }
    return result;
  }

  void closeFunction(int nextDeclarationLine) {
    if (openFunction_ < 0) return;
    Function& f = out_.functions[static_cast<std::size_t>(openFunction_)];
    f.lastLine = std::max(f.firstLine, std::min(lastCodeLineBefore_, nextDeclarationLine - 1));
    if (f.lastLine > f.firstLine) out_.folds.push_back({f.firstLine, f.lastLine, FoldKind::kBlock});
    openFunction_ = -1;
    blocks_.clear();
  }

  void declareFunction(FunctionKind kind, std::size_t nameAt, const std::string& className) {
    const std::vector<Token>& s = statement_;
    const int line = s.front().line;
    lastCodeLineBefore_ = previousCodeLine_;
    closeFunction(line);
    Function f;
    f.kind = kind;
    f.firstLine = line;
    f.lastLine = line;
    f.className = className;
    f.comment = statementComment_;
    f.branch = conditions_;
    if (nameAt < s.size() && s[nameAt].kind == TokenKind::kIdentifier) {
      f.name = std::string(s[nameAt].text);
      f.name_ = {{s[nameAt].line, s[nameAt].column},
                 {s[nameAt].line, s[nameAt].column + static_cast<int>(s[nameAt].text.size())}};
      f.parameters = parametersFrom(s, nameAt + 1);
    } else {
      // Half typed: the keywords are there, the name not yet.
      f.name_ = {{line, s.back().column}, {line, s.back().column}};
    }
    std::size_t headerEnd = s.size();
    for (std::size_t k = nameAt; k < s.size(); ++k) {
      if (s[k].text == ")") {
        headerEnd = k + 1;
        break;
      }
    }
    if (kind == FunctionKind::kMethod) headerEnd = s.size();
    f.header = headerOf(std::vector<Token>(s.begin(), s.begin() + static_cast<long>(headerEnd)));
    out_.functions.push_back(std::move(f));
    if (kind != FunctionKind::kMethodDeclared)
      openFunction_ = static_cast<int>(out_.functions.size()) - 1;
  }

  void statementEnded() {
    continuation_ = false;
    if (statement_.empty()) return;
    const std::vector<Token>& s = statement_;
    const std::size_t n = s.size();
    const auto at = [&](std::size_t k, const char* word) { return k < n && is(s[k], word); };
    const bool fn = at(1, "function") || at(1, "procedure");

    if (at(0, "user") && fn) {
      declareFunction(FunctionKind::kUser, 2, "");
    } else if (at(0, "static") && fn) {
      declareFunction(FunctionKind::kStatic, 2, "");
    } else if ((at(0, "main") || at(0, "template") || at(0, "project") || at(0, "web")) && fn) {
      declareFunction(FunctionKind::kFunction, 2, "");
    } else if (at(0, "function") || at(0, "procedure")) {
      declareFunction(FunctionKind::kFunction, 1, "");
    } else if (at(0, "class") && n >= 2 && s[1].kind == TokenKind::kIdentifier && !inClass_) {
      lastCodeLineBefore_ = previousCodeLine_;
      closeFunction(s[0].line);
      Class c;
      c.name = std::string(s[1].text);
      c.name_ = {{s[1].line, s[1].column},
                 {s[1].line, s[1].column + static_cast<int>(s[1].text.size())}};
      c.firstLine = s[0].line;
      c.lastLine = s[0].line;
      c.comment = statementComment_;
      if ((at(2, "from") || at(2, "inherit")) && n >= 4) c.parent = std::string(s[3].text);
      out_.classes.push_back(std::move(c));
      inClass_ = true;
    } else if ((at(0, "endclass") || (at(0, "end") && at(1, "class"))) && inClass_) {
      Class& c = out_.classes.back();
      c.lastLine = s[0].line;
      if (c.lastLine - 1 > c.firstLine)
        out_.folds.push_back({c.firstLine, c.lastLine - 1, FoldKind::kBlock});
      inClass_ = false;
    } else if (at(0, "method")) {
      if (inClass_) {
        declareFunction(FunctionKind::kMethodDeclared, 1, out_.classes.back().name);
      } else {
        std::string className;
        for (std::size_t k = 2; k + 1 < n; ++k) {
          if (is(s[k], "class") && s[k + 1].kind == TokenKind::kIdentifier) {
            className = std::string(s[k + 1].text);
            break;
          }
        }
        declareFunction(FunctionKind::kMethod, 1, className);
      }
    } else if (inClass_ && at(0, "data") && n >= 2 && s[1].kind == TokenKind::kIdentifier) {
      out_.classes.back().data.push_back({std::string(s[1].text), {s[1].line, s[1].column}, false});
    } else if ((at(0, "local") || at(0, "private") || at(0, "public") || at(0, "static")) &&
               openFunction_ >= 0) {
      auto vars = variablesFrom(s, 1);
      auto& locals = out_.functions[static_cast<std::size_t>(openFunction_)].locals;
      locals.insert(locals.end(), vars.begin(), vars.end());
    } else {
      blockStatement();
    }
    previousCodeLine_ = s.back().line;
    statement_.clear();
  }

  // Opening and closing words of blocks, for folding.
  void blockStatement() {
    const std::vector<Token>& s = statement_;
    const auto at = [&](std::size_t k, const char* word) { return k < s.size() && is(s[k], word); };
    const int line = s.front().line;
    const auto close = [&](std::initializer_list<const char*> kinds) {
      for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
        bool match = kinds.size() == 0;
        for (const char* k : kinds) match = match || it->first == k;
        if (!match) continue;
        if (line - 1 > it->second) out_.folds.push_back({it->second, line - 1, FoldKind::kBlock});
        blocks_.erase(std::next(it).base(), blocks_.end());
        return;
      }
    };
    if (at(0, "if")) {
      blocks_.emplace_back("if", line);
    } else if (at(0, "elseif") || at(0, "else")) {
      // Ends the branch before it and opens the next one.
      close({"if"});
      blocks_.emplace_back("if", line);
    } else if (at(0, "while") || (at(0, "do") && at(1, "while"))) {
      blocks_.emplace_back("while", line);
    } else if (at(0, "do") && at(1, "case")) {
      blocks_.emplace_back("case", line);
    } else if (at(0, "for")) {
      blocks_.emplace_back("for", line);
    } else if (at(0, "begin") && (at(1, "sequence") || at(1, "transaction"))) {
      blocks_.emplace_back("begin", line);
    } else if (at(0, "endif")) {
      close({"if"});
    } else if (at(0, "enddo") || at(0, "wend")) {
      close({"while"});
    } else if (at(0, "next")) {
      close({"for"});
    } else if (at(0, "endcase")) {
      close({"case"});
    } else if (at(0, "end")) {
      if (at(1, "sequence") || at(1, "transaction"))
        close({"begin"});
      else if (at(1, "if"))
        close({"if"});
      else if (at(1, "case"))
        close({"case"});
      else if (!blocks_.empty())
        close({});
    } else if (at(0, "endsequence") || at(0, "endtransaction")) {
      close({"begin"});
    }
  }

  void finishNames() {
    // Sorted names, and the occurrences renumbered to match.
    std::vector<std::pair<std::string, std::uint32_t>> byName(nameIds_.begin(), nameIds_.end());
    std::sort(byName.begin(), byName.end());
    std::vector<std::uint32_t> renumber(byName.size());
    out_.names.reserve(byName.size());
    for (std::size_t k = 0; k < byName.size(); ++k) {
      renumber[byName[k].second] = static_cast<std::uint32_t>(k);
      out_.names.push_back(std::move(byName[k].first));
    }
    for (Occurrence& o : out_.occurrences) o.name = renumber[o.name];
    std::sort(out_.folds.begin(), out_.folds.end(), [](const Fold& a, const Fold& b) {
      return a.firstLine != b.firstLine ? a.firstLine < b.firstLine : a.lastLine > b.lastLine;
    });
  }

  std::string_view text_;
  std::vector<std::string_view> lines_;
  ParsedFile out_;
  std::vector<Token> statement_;
  bool continuation_ = false;
  bool inBlockComment_ = false;
  bool inClass_ = false;
  int openFunction_ = -1;
  int lastCodeLine_ = -1;
  int previousCodeLine_ = -1;    // the last line of the statement before the current one
  int lastCodeLineBefore_ = -1;  // of the function being closed
  std::vector<std::string> pendingComment_;
  std::string statementComment_;
  int commentRunStart_ = -1;
  int commentRunEnd_ = -1;
  std::vector<Condition> conditions_;
  std::vector<int> regionStarts_;
  std::vector<std::pair<std::string, int>> blocks_;
  std::unordered_map<std::string, std::uint32_t> nameIds_;
};

}  // namespace

ParsedFile parseSource(std::string_view text) { return Reader(text).run(); }

}  // namespace korvo::index
