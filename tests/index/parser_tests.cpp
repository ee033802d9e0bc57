// The reader of sources and include files: declarations, comments, strings,
// directives and folding, on small texts that each show one rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "source_model.h"

using korvo::index::Condition;
using korvo::index::DirectiveKind;
using korvo::index::FoldKind;
using korvo::index::FunctionKind;
using korvo::index::ParsedFile;
using korvo::index::parseSource;

namespace {

// The names the file uses, as recorded (lower case), with their lines.
std::vector<std::string> occurrenceNames(const ParsedFile& f) {
  std::vector<std::string> names;
  for (const auto& o : f.occurrences)
    names.push_back(f.names[o.name] + "@" + std::to_string(o.line) + ":" +
                    std::to_string(o.column));
  return names;
}

std::vector<std::string> parameterNames(const korvo::index::Function& f) {
  std::vector<std::string> names;
  for (const auto& p : f.parameters) names.push_back(p.name);
  return names;
}

std::vector<std::string> localNames(const korvo::index::Function& f) {
  std::vector<std::string> names;
  for (const auto& p : f.locals) names.push_back(p.name);
  return names;
}

struct FunctionCase {
  const char* what;
  const char* text;
  FunctionKind kind;
  std::string name;
  std::vector<std::string> parameters;
  std::vector<std::string> locals;
  std::string comment;
  std::string header;
  int firstLine;
  int lastLine;
  int nameColumn;
};

}  // namespace

TEST(SourceParser, DeclarationsOfEveryKindAndSpelling) {
  const std::vector<FunctionCase> cases = {
      {"user function with its comment",
       "// Adds two.\n// Really.\nUser Function Add(nA, nB)\n"
       "   Local nSum := nA + nB\nReturn nSum\n",
       FunctionKind::kUser,
       "Add",
       {"nA", "nB"},
       {"nSum"},
       "Adds two.\nReally.",
       "User Function Add(nA, nB)",
       2,
       4,
       14},
      {"static function in capitals",
       "STATIC FUNCTION Helper()\nRETURN NIL\n",
       FunctionKind::kStatic,
       "Helper",
       {},
       {},
       "",
       "STATIC FUNCTION Helper()",
       0,
       1,
       16},
      {"plain function in lower case",
       "function lower_case( x )\n  local a, b := {1, 2}, c\nreturn x\n",
       FunctionKind::kFunction,
       "lower_case",
       {"x"},
       {"a", "b", "c"},
       "",
       "function lower_case(x)",
       0,
       2,
       9},
      {"parameters over two lines",
       "User Function Long(a, ;\n   b)\nReturn a\n",
       FunctionKind::kUser,
       "Long",
       {"a", "b"},
       {},
       "",
       "User Function Long(a, b)",
       0,
       2,
       14},
      {"comment of every kind above",
       "* star\n&& ampersands\nNOTE note\n/* block */\nFunction F()\nReturn 1\n",
       FunctionKind::kFunction,
       "F",
       {},
       {},
       "star\nampersands\nnote\nblock",
       "Function F()",
       4,
       5,
       9},
      {"a blank line parts the comment",
       "// Not mine.\n\nFunction G()\nReturn 1\n",
       FunctionKind::kFunction,
       "G",
       {},
       {},
       "",
       "Function G()",
       2,
       3,
       9},
      {"half typed: no closing parenthesis",
       "User Function Half(a, \n",
       FunctionKind::kUser,
       "Half",
       {"a"},
       {},
       "",
       "User Function Half(a,",
       0,
       0,
       14},
      {"half typed: no name yet",
       "User Function \n",
       FunctionKind::kUser,
       "",
       {},
       {},
       "",
       "User Function",
       0,
       0,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedFile f = parseSource(c.text);
    ASSERT_EQ(f.functions.size(), 1u);
    const auto& fn = f.functions[0];
    EXPECT_EQ(fn.kind, c.kind);
    EXPECT_EQ(fn.name, c.name);
    EXPECT_EQ(parameterNames(fn), c.parameters);
    EXPECT_EQ(localNames(fn), c.locals);
    EXPECT_EQ(fn.comment, c.comment);
    EXPECT_EQ(fn.header, c.header);
    EXPECT_EQ(fn.firstLine, c.firstLine);
    EXPECT_EQ(fn.lastLine, c.lastLine);
    EXPECT_EQ(fn.name_.start.column, c.nameColumn);
  }
}

TEST(SourceParser, FunctionsEndWhereTheNextBegins) {
  const ParsedFile f = parseSource(
      "User Function One()\nReturn 1\n\n// About two.\nStatic Function Two()\n  x := 1\nReturn "
      "x\n");
  ASSERT_EQ(f.functions.size(), 2u);
  EXPECT_EQ(f.functions[0].lastLine, 1);
  EXPECT_EQ(f.functions[1].firstLine, 4);
  EXPECT_EQ(f.functions[1].lastLine, 6);
  EXPECT_EQ(f.functions[1].comment, "About two.");
}

TEST(SourceParser, CommentsAndStringsAreNotCode) {
  const ParsedFile f = parseSource(
      "&& Foo1\n// Foo2\n* Foo3\nNOTE Foo4\n/* Foo5\n   Foo6 */\n"
      "x := \"Foo7\" + 'Foo8' + Foo9 // Foo10\ny := Bar && Foo11\nz := 2 * Baz /* Foo12 */ + Qux\n"
      "notes := 1\n");
  EXPECT_EQ(occurrenceNames(f),
            (std::vector<std::string>{"x@6:0", "foo9@6:23", "y@7:0", "bar@7:5", "z@8:0", "baz@8:9",
                                      "qux@8:27", "notes@9:0"}));
  EXPECT_TRUE(f.functions.empty());
}

TEST(SourceParser, ClassesHoldTheirMethods) {
  const ParsedFile f = parseSource(
      "// A customer.\nClass Customer From Base\n   Data cName\n   Method New(cName) Constructor\n"
      "EndClass\n\nMethod New(cName) Class Customer\n   ::cName := cName\nReturn Self\n");
  ASSERT_EQ(f.classes.size(), 1u);
  const auto& c = f.classes[0];
  EXPECT_EQ(c.name, "Customer");
  EXPECT_EQ(c.parent, "Base");
  EXPECT_EQ(c.comment, "A customer.");
  EXPECT_EQ(c.firstLine, 1);
  EXPECT_EQ(c.lastLine, 4);
  ASSERT_EQ(c.data.size(), 1u);
  EXPECT_EQ(c.data[0].name, "cName");
  ASSERT_EQ(f.functions.size(), 2u);
  EXPECT_EQ(f.functions[0].kind, FunctionKind::kMethodDeclared);
  EXPECT_EQ(f.functions[0].className, "Customer");
  EXPECT_EQ(f.functions[1].kind, FunctionKind::kMethod);
  EXPECT_EQ(f.functions[1].className, "Customer");
  EXPECT_EQ(f.functions[1].firstLine, 6);
  EXPECT_EQ(f.functions[1].lastLine, 8);
  EXPECT_EQ(parameterNames(f.functions[1]), std::vector<std::string>{"cName"});
}

TEST(SourceParser, DirectivesWithTheirBranch) {
  const ParsedFile f = parseSource(
      "#include \"plexa.ch\"\n#INCLUDE <other.CH>\n#ifdef TOP\n#define STORAGE \"top\" // where\n"
      "#else\n  #  define STORAGE 'lo//cal' && kept out\n#endif\n#ifndef X\n#undef "
      "STORAGE\n#endif\n"
      "#define\n#include bad\n");
  struct Expected {
    DirectiveKind kind;
    std::string name;
    std::string value;
    int line;
    std::vector<Condition> branch;
  };
  const std::vector<Expected> expected = {
      {DirectiveKind::kInclude, "plexa.ch", "", 0, {}},
      {DirectiveKind::kInclude, "other.CH", "", 1, {}},
      {DirectiveKind::kIfdef, "TOP", "", 2, {}},
      {DirectiveKind::kDefine, "STORAGE", "\"top\"", 3, {{"TOP", true}}},
      {DirectiveKind::kElse, "", "", 4, {}},
      {DirectiveKind::kDefine, "STORAGE", "'lo//cal'", 5, {{"TOP", false}}},
      {DirectiveKind::kEndif, "", "", 6, {}},
      {DirectiveKind::kIfndef, "X", "", 7, {}},
      {DirectiveKind::kUndef, "STORAGE", "", 8, {}},
      {DirectiveKind::kEndif, "", "", 9, {}},
  };
  ASSERT_EQ(f.directives.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f.directives[k].kind, expected[k].kind);
    EXPECT_EQ(f.directives[k].name, expected[k].name);
    EXPECT_EQ(f.directives[k].value, expected[k].value);
    EXPECT_EQ(f.directives[k].line, expected[k].line);
    if (expected[k].kind == DirectiveKind::kDefine) {
      EXPECT_EQ(f.directives[k].branch, expected[k].branch);
    }
  }
  EXPECT_EQ(f.directives[3].name_.start.column, 8);
  EXPECT_EQ(f.directives[5].name_.start.column, 12);
}

TEST(SourceParser, FoldsBlocksCommentRunsAndBranches) {
  const ParsedFile f = parseSource(
      "// one\n// two\nUser Function F(a)\n   If a\n      x := 1\n   Else\n      x := 2\n   EndIf\n"
      "   For i := 1 To 3\n      y := i\n   Next\n#ifdef TOP\n   z := 1\n   z := 2\n#endif\nReturn "
      "x\n");
  std::vector<std::string> folds;
  for (const auto& fold : f.folds)
    folds.push_back(std::to_string(fold.firstLine) + "-" + std::to_string(fold.lastLine) + ":" +
                    std::to_string(static_cast<int>(fold.kind)));
  EXPECT_EQ(folds,
            (std::vector<std::string>{"0-1:1", "2-15:0", "3-4:0", "5-6:0", "8-9:0", "11-13:2"}));
}

TEST(SourceParser, NamesAreLowerCaseAndSorted) {
  const ParsedFile f = parseSource("VAT_Rate := Vat_rate + vAT_RATE\nAlpha()\n");
  EXPECT_EQ(f.names, (std::vector<std::string>{"alpha", "vat_rate"}));
  EXPECT_EQ(f.occurrences.size(), 4u);
  EXPECT_EQ(f.nameIndex("vat_rate"), 1);
  EXPECT_EQ(f.nameIndex("beta"), -1);
}

TEST(SourceParser, BrokenInputGivesWhatCanBeRead) {
  for (const char* text : {"", "\n\n", "/* never closed\nUser Function X()\n", "\"open string\n",
                           "Class\nEndClass\nEndClass\n", "#ifdef\n#else\n#else\n#endif\n#endif\n",
                           "EndIf\nNext\nEnd\n", "Method\n", "User Function A(\n((((\n"}) {
    SCOPED_TRACE(text);
    const ParsedFile f = parseSource(text);
    EXPECT_GE(f.lineCount, 1);
  }
  // A block comment that is never closed hides what follows.
  EXPECT_TRUE(parseSource("/* never closed\nUser Function X()\n").functions.empty());
}
