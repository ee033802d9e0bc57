// The stand-in preprocessor library, called through its C entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "preprocessor.h"
#include "srcprep.h"
#include "test_support.h"

using plexa_test::fileExists;
using plexa_test::readFile;
using plexa_test::TempDir;
using plexa_test::writeFile;

namespace {

// Calls the C entry point with a writable argv built from the strings. `copy` keeps each string
// alive and mutable for the whole call, because `data()` pointers into it are what `doPreProc`
// receives. The argument count is the vector size, and no terminating null pointer is appended.
// The leading "" that every caller passes takes the program-name slot.
int runPreProc(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  return doPreProc(static_cast<int>(argv.size()), argv.data());
}

// The argument vector the client builds, with the output in `out`.
std::vector<std::string> clientArgs(const std::string& source, const std::string& includes,
                                    const std::string& out) {
  // The source's folder is everything before its last '/'. For "/t/src/Prog.prw" that is "/t/src",
  // so the include option becomes "-I/t/src/;" followed by the given list. With an empty list the
  // option ends in ";". A path with no '/' gives npos, and the whole path is taken as the folder.
  std::string dir = source.substr(0, source.find_last_of('/'));
  // Callers pass an output folder that ends in "/", as out() returns it. Tests add their own
  // options after the last element.
  return {"",
          "@EdummyForX64",
          "@F" + source,
          "-I" + dir + "/;" + includes,
          "@D/tmp",
          "@I1",
          "@O" + out,
          "/N",
          "/S",
          "/P",
          "/DVK-101"};
}

// Splits on '\n' without producing a trailing empty element: "a\n" gives {"a"}, "\n" gives {""},
// "a\n\nb" gives {"a", "", "b"} and "" gives {}. A '\r' stays part of its line. An output line
// that is blank because it held a directive therefore shows up as "" in the expected vectors.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each test gets its own temporary tree with src, inc and out folders, and TMPDIR points at that
// tree for the test's lifetime.
class SrcPrepLib : public ::testing::Test {
 protected:
  // The mkdir results are not checked; a failure surfaces later, when files are written into these
  // folders.
  void SetUp() override {
    ::mkdir(tmp.file("src").c_str(), 0755);
    ::mkdir(tmp.file("inc").c_str(), 0755);
    ::mkdir(tmp.file("out").c_str(), 0755);
  }
  // The trailing "/" lets tests append output file names directly.
  std::string out() const { return tmp.file("out") + "/"; }
  TempDir tmp;
  // Declared after `tmp`, so it is built from an existing path and is destroyed first, restoring
  // TMPDIR before the folder goes away.
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
};

}  // namespace

// One successful run: the source text, an optional extra argument, and the whole output file split
// into lines.
struct GoodCase {
  const char* name;
  const char* source;
  const char* extraArg;               // appended to the argument vector when not empty
  std::vector<std::string> expected;  // output lines
};

// gtest uses this to print a parameter by its case name instead of dumping its bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class SrcPrepGood : public SrcPrepLib, public ::testing::WithParamInterface<GoodCase> {};

// The shared header is rewritten for every case so that the include cases can find it through the
// include list. Its `//`, block and leading-`*` comments must be skipped. Its GREETING definition
// must keep only "hi", dropping everything from `&&` on, as the IncludeFromListOnlyDefines
// expectation shows.
TEST_P(SrcPrepGood, ProducesExpectedLines) {
  const GoodCase& c = GetParam();
  writeFile(tmp.file("inc/defs.kwh"),
            "// shared values\n#define LIMIT 10\n/* block\n   comment */\n* old style\n"
            "#define GREETING \"hi\" && trailing\n");
  const std::string src = tmp.file("src/Prog.prw");
  writeFile(src, c.source);
  auto args = clientArgs(src, tmp.file("inc"), out());
  // `*c.extraArg` tests the first character, so an empty string adds nothing.
  if (*c.extraArg) args.push_back(c.extraArg);
  // ASSERT stops the case here, so the output checks never read a file from a failed run.
  ASSERT_EQ(runPreProc(args), SRCPREP_OK);
  // A successful run must leave no error file behind.
  EXPECT_FALSE(fileExists(out() + "Prog.erx_prw"));
  EXPECT_EQ(lines(readFile(out() + "Prog.ppx_prw")), c.expected);
}

// Each directive line becomes an empty output line, keeping output line n aligned with source line
// n. NestedConditions maps 12 lines to 12, and a header included for its definitions leaves only
// the blank line of its #include. Replacement is whole-word only, with '_' counted as part of a
// word. RescanAndNoSelfRecursion expands A to B, then B to "A+1", and stops there instead of
// expanding A again. CrLfSource expects the '\r' to be gone from the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, SrcPrepGood,
    ::testing::Values(
        GoodCase{"WholeWordReplacement",
                 "#define MAX 5\nx := MAX + MAXIMUM + _MAX + MAX_\nreturn MAX\n",
                 "",
                 {"", "x := 5 + MAXIMUM + _MAX + MAX_", "return 5"}},
        GoodCase{"NotInStringsOrComments",
                 "#define A 1\ns := \"A\" + 'A' + A // A stays\n",
                 "",
                 {"", "s := \"A\" + 'A' + 1 // A stays"}},
        GoodCase{"RescanAndNoSelfRecursion",
                 "#define B A+1\n#define A B\nv := A\n",
                 "",
                 {"", "", "v := A+1"}},
        GoodCase{
            "UndefStopsReplacement", "#define A 1\n#undef A\nv := A\n", "", {"", "", "v := A"}},
        GoodCase{"NestedConditionsKeepLineCount",
                 "#define X\n#ifdef X\na\n#ifndef X\nb\n#else\nc\n#endif\n#else\nd\n#endif\ne\n",
                 "",
                 {"", "", "a", "", "", "", "c", "", "", "", "", "e"}},
        GoodCase{"DirectivesInInactiveBlockIgnored",
                 "#ifdef NOPE\n#include \"missing.ch\"\n#bogus\n#define Z 1\n#endif\nZ\n",
                 "",
                 {"", "", "", "", "", "Z"}},
        GoodCase{"CommandLineDefinition",
                 "#ifdef TOP\nv := TOP\n#endif\n",
                 "/DTOP=42",
                 {"", "v := 42", ""}},
        GoodCase{"DirectiveNamesIgnoreCase",
                 "#DEFINE K 3\n  #IfDef K\nK\n#EndIf\n",
                 "",
                 {"", "", "3", ""}},
        GoodCase{"IncludeFromListOnlyDefines",
                 "#include \"defs.kwh\"\nn := LIMIT\ns := GREETING\n",
                 "",
                 {"", "n := 10", "s := \"hi\""}},
        GoodCase{"AngleIncludeAnyCase", "#include <DEFS.KWH>\nn := LIMIT\n", "", {"", "n := 10"}},
        GoodCase{"CrLfSource", "#define A 1\r\nA\r\n", "", {"", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing run: the source text and the exact first line of its error file.
struct BadCase {
  const char* name;
  const char* source;
  const char* firstLine;  // expected first line of the error file
};

// Prints the case name in gtest messages, as for GoodCase.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SrcPrepBad : public SrcPrepLib, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SrcPrepBad, WritesErrorFileAndNoOutput) {
  const BadCase& c = GetParam();
  writeFile(tmp.file("inc/broken.kwh"), "#define OK 1\n\n#endif\n");
  const std::string src = tmp.file("src/Bad.PRW");
  writeFile(src, c.source);
  // A stale output of an earlier run must not survive a failure.
  writeFile(out() + "Bad.ppx_PRW", "stale");
  // EXPECT rather than ASSERT, so both file checks still run and report when the status is wrong.
  EXPECT_EQ(runPreProc(clientArgs(src, tmp.file("inc"), out())), SRCPREP_ERROR);
  EXPECT_FALSE(fileExists(out() + "Bad.ppx_PRW"));
  // `at(0)` throws instead of reading past the end when the error file is empty or missing.
  EXPECT_EQ(lines(readFile(out() + "Bad.erx_prw")).at(0), c.firstLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SrcPrepBad,
    ::testing::Values(
        BadCase{"MissingInclude", "a\nb\n#include \"nothere.ch\"\n",
                "Bad.PRW(3) Cannot open include file \"nothere.ch\""},
        BadCase{"EndifWithoutIf", "a\n#endif\n", "Bad.PRW(2) #endif without #ifdef"},
        BadCase{"ElseWithoutIf", "#else\n", "Bad.PRW(1) #else without #ifdef"},
        BadCase{"DuplicateElse", "#ifdef A\n#else\n#else\n#endif\n", "Bad.PRW(3) Duplicate #else"},
        BadCase{"UnterminatedIf", "a\n#ifndef A\n#ifdef B\n#endif\nx\n",
                "Bad.PRW(2) #ifdef without #endif"},
        BadCase{"MalformedInclude", "\n#include nothere.ch\n",
                "Bad.PRW(2) Malformed #include directive"},
        BadCase{"DefineWithoutName", "#define\n", "Bad.PRW(1) Missing macro name in #define"},
        BadCase{"FunctionLikeMacro", "#define F(x) x\n",
                "Bad.PRW(1) Macros with parameters are not supported: F"},
        BadCase{"UnknownDirective", "\n\n\n#xtranslate a => b\n",
                "Bad.PRW(4) Unknown directive #xtranslate"},
        BadCase{"ErrorInsideInclude", "x\n#include \"broken.kwh\"\n",
                "Bad.PRW(2) broken.kwh(3): #endif without #ifdef"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SrcPrepLib, IncludedCodeIsBracketedByLineMarkers) {
  writeFile(tmp.file("src/code.kwh"), "#define N 7\nstatic v := N\n");
  const std::string src = tmp.file("src/Main.prw");
  writeFile(src, "a\n#include \"code.kwh\"\nb\n");
  ASSERT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_OK);
  const std::vector<std::string> expected = {"a",
                                             "#line 1 \"" + tmp.file("src/code.kwh") + "\"",
                                             "",
                                             "static v := 7",
                                             "#line 3 \"" + src + "\"",
                                             "b"};
  EXPECT_EQ(lines(readFile(out() + "Main.ppx_prw")), expected);
}

// A header that includes itself must end the run with a depth error rather than recurse without
// end.
TEST_F(SrcPrepLib, RecursiveIncludeFailsInsteadOfLooping) {
  writeFile(tmp.file("src/self.ch"), "#include \"self.ch\"\n");
  const std::string src = tmp.file("src/R.prw");
  writeFile(src, "#include \"self.ch\"\n");
  EXPECT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_ERROR);
  EXPECT_NE(readFile(out() + "R.erx_prw").find("nested too deeply"), std::string::npos);
}

// Sources made to exhaust time or memory stop at the library's bounds with an
// error of the source, like any other preprocessing error.
namespace {

// `count` macros, each defined by the one before it: NAME1 is `first`, NAMEn
// is `next` with every "#" replaced by NAMEn-1.
std::string macroChain(const std::string& name, int count, const std::string& first,
                       const std::string& next) {
  // For example, macroChain("A", 3, "1", "# #") gives "#define A1 1", "#define A2 A1 A1" and
  // "#define A3 A2 A2". Each level refers to the one below it, so chain depth and size grow with
  // `count`.
  std::string text = "#define " + name + "1 " + first + "\n";
  for (int n = 2; n <= count; ++n) {
    std::string body = next;
    const std::string previous = name + std::to_string(n - 1);
    // The search resumes at the start of the inserted name, which holds no '#' for the names used
    // here, so each '#' in `next` is replaced exactly once.
    for (std::size_t at = body.find('#'); at != std::string::npos; at = body.find('#', at))
      body.replace(at, 1, previous);
    text += "#define " + name + std::to_string(n) + " " + body + "\n";
  }
  return text;
}

}  // namespace

TEST_F(SrcPrepLib, ExpansionBoundsStopTheSourceWithItsError) {
  const std::string macroMiB = std::to_string(srcprep::kMaxExpansionBytes >> 20) + " MiB";
  const std::string depth = std::to_string(srcprep::kMaxExpansionDepth);
  const struct {
    const char* label;
    std::string source;
    std::string firstLine;
  } cases[] = {
      // Each level doubles the text: 2^30 copies of A1 from a 600-byte source.
      {"doubling chain", macroChain("A", 30, "1", "# #") + "x := A30\n",
       "Bomb.prw(31) Macro expansion larger than " + macroMiB + ": A30"},
      // Doubling through macros that expand to nothing produces no output at
      // all, so only the scanned replacement text bounds the time.
      {"doubling to nothing", "#define E\n" + macroChain("B", 40, "E E", "# #") + "y := B40\n",
       "Bomb.prw(42) Macro expansion larger than " + macroMiB + ": B40"},
      {"chain deeper than the bound",
       macroChain("C", srcprep::kMaxExpansionDepth + 1, "1", "#") + "\nz := 2 + C" +
           std::to_string(srcprep::kMaxExpansionDepth + 1) + "\n",
       "Bomb.prw(" + std::to_string(srcprep::kMaxExpansionDepth + 3) +
           ") Macro expansion nested more than " + depth + " levels deep: C" +
           std::to_string(srcprep::kMaxExpansionDepth + 1)},
  };
  // Every case reuses the same source and output names, so each run overwrites the previous case's
  // error file before it is read.
  for (const auto& c : cases) {
    const std::string src = tmp.file("src/Bomb.prw");
    writeFile(src, c.source);
    EXPECT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_ERROR) << c.label;
    EXPECT_FALSE(fileExists(out() + "Bomb.ppx_prw")) << c.label;
    EXPECT_EQ(lines(readFile(out() + "Bomb.erx_prw")).at(0), c.firstLine) << c.label;
  }
}

// The output has `depth` definition lines, the v line, 21 more definition lines and the w line:
// depth + 23 lines in total, with the v line at index `depth`. Dn expands to 2^(n-1) zeros joined
// by '+', which is 2^n - 1 characters. D3 is "0+0+0+0", so D21 is 2^21 - 1 characters, and the
// line adds 5 for "w := ".
TEST_F(SrcPrepLib, ExpansionJustWithinTheBoundsSucceeds) {
  const int depth = srcprep::kMaxExpansionDepth;
  const std::string src = tmp.file("src/Deep.prw");
  // A chain of exactly the allowed depth, and a doubling one that scans about
  // a third of the replacement-text bound (2^20 uses of "Dn+Dn", 2^20 of "0").
  writeFile(src, macroChain("C", depth, "7", "#") + "v := C" + std::to_string(depth) + "\n" +
                     macroChain("D", 21, "0", "#+#") + "w := D21\n");
  // On failure the error file's text is printed, showing which bound was hit.
  ASSERT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_OK) << readFile(out() + "Deep.erx_prw");
  const std::vector<std::string> got = lines(readFile(out() + "Deep.ppx_prw"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(depth + 23));
  EXPECT_EQ(got[depth], "v := 7");
  const std::string& w = got.back();
  ASSERT_EQ(w.size(), 5u + (1u << 21) - 1u);
  EXPECT_EQ(w.substr(0, 10), "w := 0+0+0");
  EXPECT_EQ(std::count(w.begin(), w.end(), '0'), 1 << 20);
}

TEST_F(SrcPrepLib, IncludedTextCountsTowardsTheOutputBound) {
  // One MiB of code included again and again: the output passes the bound
  // during the include that crosses it, whose line the message carries.
  const std::size_t mib = 1024 * 1024;
  std::string big;
  while (big.size() < mib) big += "x := 1234567890 + 1234567890 + 1234567890 + 1234567890\n";
  writeFile(tmp.file("inc/big.kwh"), big);
  const std::size_t copies = srcprep::kMaxOutputBytes / big.size() + 1;
  std::string source = "a\n";
  for (std::size_t i = 0; i < copies + 5; ++i) source += "#include \"big.kwh\"\n";
  const std::string src = tmp.file("src/Many.prw");
  writeFile(src, source);
  EXPECT_EQ(runPreProc(clientArgs(src, tmp.file("inc"), out())), SRCPREP_ERROR);
  EXPECT_FALSE(fileExists(out() + "Many.ppx_prw"));
  // The bound is reached inside the included file, whose line the text names.
  const std::string first = lines(readFile(out() + "Many.erx_prw")).at(0);
  const std::string tail = "): Preprocessed output larger than " +
                           std::to_string(srcprep::kMaxOutputBytes >> 20) + " MiB";
  // rfind with position 0 matches only at the start, so this is a starts-with check on the outer
  // line and the header name.
  EXPECT_EQ(first.rfind("Many.prw(" + std::to_string(copies + 1) + ") big.kwh(", 0), 0u) << first;
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail) << first;
}

// For a name without a dot the suffix is simply appended ("NoExt.ppx_"). With several dots only
// the last one splits, so "a.b.Prw" gives "a.b.ppx_Prw". Rewriting the same source with a lone
// #endif forces an error run, whose file name lower-cases the extension.
TEST_F(SrcPrepLib, OutputNamesFollowTheSourceName) {
  struct Case {
    const char* file;
    const char* ppo;
    const char* erx;
  };
  for (const Case& c :
       {Case{"NoExt", "NoExt.ppx_", "NoExt.erx_"}, Case{"a.b.Prw", "a.b.ppx_Prw", "a.b.erx_prw"}}) {
    const std::string src = tmp.file(std::string("src/") + c.file);
    writeFile(src, "x\n");
    EXPECT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_OK) << c.file;
    EXPECT_TRUE(fileExists(out() + c.ppo)) << c.file;
    writeFile(src, "#endif\n");
    EXPECT_EQ(runPreProc(clientArgs(src, "", out())), SRCPREP_ERROR) << c.file;
    EXPECT_TRUE(fileExists(out() + c.erx)) << c.file;
  }
}

// With only a source and /S, the output lands in the source's folder, and text without directives
// is copied unchanged, final newline included.
TEST_F(SrcPrepLib, WithoutOutputFolderWritesBesideSource) {
  const std::string src = tmp.file("src/Side.prw");
  writeFile(src, "x\n");
  ASSERT_EQ(runPreProc({"", "@F" + src, "/S"}), SRCPREP_OK);
  EXPECT_EQ(readFile(tmp.file("src/Side.ppx_prw")), "x\n");
}

TEST_F(SrcPrepLib, MissingSourceAndMissingArgument) {
  EXPECT_EQ(runPreProc({"", "/S"}), SRCPREP_BAD_ARGS);
  EXPECT_EQ(runPreProc(clientArgs(tmp.file("src/Gone.prw"), "", out())), SRCPREP_ERROR);
  EXPECT_EQ(lines(readFile(out() + "Gone.erx_prw")).at(0), "Gone.prw(0) Cannot open source file");
}

// A missing output folder gives IO_ERROR, a status separate from source errors.
TEST_F(SrcPrepLib, UnwritableOutputFolderIsAnError) {
  const std::string src = tmp.file("src/W.prw");
  writeFile(src, "x\n");
  EXPECT_EQ(runPreProc(clientArgs(src, "", tmp.file("no/such/dir/"))), SRCPREP_IO_ERROR);
}

// Many threads at once, each with its own macros and output folder: no run may
// see another run's definitions.
TEST_F(SrcPrepLib, ConcurrentRunsAreIndependent) {
  // Each thread has its own folder, its own source defining V as the thread number and its own /DW
  // value. Every run must print exactly that number after the blank directive line. Each thread
  // counts failures only in its own slot, so the vector needs no locking. `dir` and `src` are
  // captured by value because the loop's copies end with each iteration.
  constexpr int kThreads = 8;
  constexpr int kRuns = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string dir = tmp.file("t" + std::to_string(t));
    ::mkdir(dir.c_str(), 0755);
    const std::string src = dir + "/S.prw";
    writeFile(src, "#define V " + std::to_string(t) + "\nV\n");
    threads.emplace_back([&, t, dir, src] {
      for (int r = 0; r < kRuns; ++r) {
        auto args = clientArgs(src, "", dir + "/");
        args.push_back("/DW=" + std::to_string(t));
        if (runPreProc(args) != SRCPREP_OK ||
            readFile(dir + "/S.ppx_prw") != "\n" + std::to_string(t) + "\n")
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Standard output goes nowhere between the two calls and comes back after.
TEST(SrcPrepRedirect, HidesAndRestoresStandardOutput) {
  // Standard output is pointed at a pipe so that what reaches fd 1 can be read back. The flush
  // sends earlier buffered text to the real stdout before the swap. The separate write end is
  // closed once fd 1 holds it.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stdout);
  const int original = ::dup(1);
  ::dup2(pipeFds[1], 1);
  ::close(pipeFds[1]);

  // -2 is not a valid descriptor, so the check below shows that redirectOutPut stored a real
  // descriptor in `saved`.
  int saved = -2;
  const int sink = redirectOutPut(&saved);
  // This text is expected never to reach the pipe; only the text printed after restoreOutPut may.
  std::printf("hidden\n");
  restoreOutPut(sink, saved);
  std::printf("shown\n");
  std::fflush(stdout);

  ::dup2(original, 1);
  ::close(original);
  char buf[64] = {};
  // By now fd 1 is back on the original and the pipe's last write end is closed, so a single read
  // returns all that arrived. The buffer holds at most 63 bytes. A failed read counts as empty
  // text.
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_GE(sink, 0);
  EXPECT_GE(saved, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "shown\n");
  restoreOutPut(-1, -1);  // harmless after a failed redirect
}
