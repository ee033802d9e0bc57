#pragma once
// What the index knows of one source or include file: its declarations, its
// preprocessor directives, the identifiers it uses and its foldable blocks.
// Lines and columns count from 0; a column counts bytes, which for Latin-1
// text (and ASCII) is also the editor's UTF-16 column.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::index {

struct Position {
  int line = 0;
  int column = 0;
  bool operator==(const Position& o) const { return line == o.line && column == o.column; }
};

struct Span {
  Position start;
  Position end;  // exclusive
  bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};

enum class FunctionKind : std::uint8_t {
  kFunction,        // Function Name()
  kUser,            // User Function Name(): called as U_Name()
  kStatic,          // Static Function Name(): visible in its own file only
  kMethod,          // Method Name() Class Cls, the implementation
  kMethodDeclared,  // Method Name() inside Class ... EndClass
};

// One condition of the #ifdef branch a line sits in: `name` must be defined
// (or not) for the line to be read.
struct Condition {
  std::string name;
  bool defined = true;
  bool operator==(const Condition& o) const { return name == o.name && defined == o.defined; }
};

struct Variable {
  std::string name;
  Position at;
  bool parameter = false;
};

struct Function {
  FunctionKind kind = FunctionKind::kFunction;
  std::string name;
  std::string className;  // for methods
  std::vector<Variable> parameters;
  std::vector<Variable> locals;  // Local, Private, Public and Static variables
  std::string comment;           // the comment lines just above, without their markers
  std::string header;            // the declaration as written, on one line
  Span name_;                    // where the name is
  int firstLine = 0;             // the declaration line
  int lastLine = 0;              // the last line of the body
  std::vector<Condition> branch;
};

struct Class {
  std::string name;
  std::string parent;  // From Parent, or empty
  std::string comment;
  Span name_;
  int firstLine = 0;
  int lastLine = 0;  // the EndClass line (or the last line read)
  std::vector<Variable> data;
};

enum class DirectiveKind : std::uint8_t {
  kDefine,
  kUndef,
  kIfdef,
  kIfndef,
  kElse,
  kEndif,
  kInclude
};

struct Directive {
  DirectiveKind kind = DirectiveKind::kDefine;
  std::string name;   // the macro, or the include file as written
  std::string value;  // a #define's replacement
  Span name_;         // where the name is
  int line = 0;
  std::vector<Condition> branch;  // for #define: the branch it sits in
};

enum class FoldKind : std::uint8_t { kBlock, kComment, kRegion };

struct Fold {
  int firstLine = 0;
  int lastLine = 0;
  FoldKind kind = FoldKind::kBlock;
};

// An identifier where it is used (or declared), outside comments and strings.
struct Occurrence {
  std::uint32_t name = 0;  // index into ParsedFile::names
  int line = 0;
  int column = 0;
};

struct ParsedFile {
  std::vector<Function> functions;  // in the order of the file
  std::vector<Class> classes;
  std::vector<Directive> directives;
  std::vector<Fold> folds;
  std::vector<std::string> names;  // lower-case, sorted, unique
  std::vector<Occurrence> occurrences;
  int lineCount = 0;

  // The index of `lowerName` in names, or -1.
  int nameIndex(std::string_view lowerName) const;
};

// Reads whatever can be read; never fails. `text` is the file's bytes.
ParsedFile parseSource(std::string_view text);

// ASCII lower case, as names compare.
std::string lowerName(std::string_view name);
bool sameName(std::string_view a, std::string_view b);
bool isIdentifierStart(char c);
bool isIdentifierChar(char c);

}  // namespace korvo::index
