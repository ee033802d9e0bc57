// The include scanner: what it finds, the search order it follows and every
// case in which it must give up rather than guess.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "include_scan.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvo::buildrecord;

namespace {

struct ScanCase {
  const char* name;
  std::map<std::string, std::string> files;  // below the project folder
  std::string source;                        // text of src/main.prg
  std::vector<std::string> includeFolders;   // below the project folder
  bool resolved;
  std::vector<std::string> read;    // files read, in order, below the project folder
  std::vector<std::string> absent;  // absent candidates that must be recorded
  std::string reason;               // part of the reason when unresolved
};

std::string chain(int depth) { return "#include \"c" + std::to_string(depth) + ".ch\"\n"; }

std::map<std::string, std::string> deepChain(int length) {
  std::map<std::string, std::string> files;
  for (int i = 1; i <= length; ++i)
    files["inc/c" + std::to_string(i) + ".ch"] = i < length ? chain(i + 1) : "x\n";
  return files;
}

const ScanCase kCases[] = {
    {"quoted_and_angle_in_folder_order",
     {{"inc1/a.ch", ""}, {"inc2/b.ch", ""}, {"inc2/a.ch", ""}},
     "#include \"a.ch\"\n#include <b.ch>\n",
     {"inc1", "inc2"},
     true,
     {"inc1/a.ch", "inc2/b.ch"},
     {"src/a.ch", "src/b.ch", "inc1/b.ch"},
     ""},
    {"directive_in_any_case_after_blanks",
     {{"inc/a.ch", ""}, {"inc/b.ch", ""}},
     "  \t#  INCLUDE \"a.ch\"\r\n#Include<b.ch>  \r\n#includes \"zz.ch\"\n",
     {"inc"},
     true,
     {"inc/a.ch", "inc/b.ch"},
     {},
     ""},
    {"includer_folder_first_for_nested_includes",
     {{"inc/outer.ch", "#include \"inner.ch\"\n"}, {"inc/inner.ch", ""}, {"inc2/inner.ch", ""}},
     "#include \"outer.ch\"\n",
     {"inc2", "inc"},
     true,
     {"inc/outer.ch", "inc/inner.ch"},
     {"src/outer.ch", "inc2/outer.ch"},
     ""},
    {"own_folder_before_include_folders",
     {{"src/a.ch", ""}, {"inc/a.ch", ""}},
     "#include \"a.ch\"\n",
     {"inc"},
     true,
     {"src/a.ch"},
     {},
     ""},
    {"both_branches_of_a_conditional_count",
     {{"inc/win.ch", ""}, {"inc/unix.ch", ""}},
     "#ifdef WIN\n#include \"win.ch\"\n#else\n#include \"unix.ch\"\n#endif\n",
     {"inc"},
     true,
     {"inc/win.ch", "inc/unix.ch"},
     {},
     ""},
    {"backslashes_are_slashes",
     {{"inc/sub/a.ch", ""}},
     "#include \"sub\\a.ch\"\n",
     {"inc"},
     true,
     {"inc/sub/a.ch"},
     {},
     ""},
    {"guarded_cycle_is_read_once",
     {{"inc/a.ch", "#ifndef A\n#define A\n#include \"b.ch\"\n#endif\n"},
      {"inc/b.ch", "#include \"a.ch\"\n"}},
     "#include \"a.ch\"\n",
     {"inc"},
     true,
     {"inc/a.ch", "inc/b.ch"},
     {},
     ""},
    {"nesting_at_the_limit", deepChain(kMaxScanDepth), chain(1), {"inc"}, true, {}, {}, ""},
    {"not_found", {}, "#include \"missing.ch\"\n", {"inc"}, false, {}, {}, "missing.ch not found"},
    {"not_found_inside_a_conditional",
     {},
     "#ifdef NEVER\n#include \"missing.ch\"\n#endif\n",
     {"inc"},
     false,
     {},
     {},
     "not found"},
    {"found_only_in_another_case",
     {{"inc/Common.CH", ""}},
     "#include \"common.ch\"\n",
     {"inc"},
     false,
     {},
     {},
     "another letter case"},
    {"computed_include", {}, "#include INCFILE\n", {"inc"}, false, {}, {}, "malformed or computed"},
    {"text_after_the_name",
     {{"inc/a.ch", ""}},
     "#include \"a.ch\" x\n",
     {"inc"},
     false,
     {},
     {},
     "malformed"},
    {"unterminated_name", {}, "#include \"a.ch\n", {"inc"}, false, {}, {}, "malformed"},
    {"nested_too_deep",
     deepChain(kMaxScanDepth + 1),
     chain(1),
     {"inc"},
     false,
     {},
     {},
     "nested more than"},
    {"unresolved_below_a_found_include",
     {{"inc/a.ch", "#include \"gone.ch\"\n"}},
     "#include \"a.ch\"\n",
     {"inc"},
     false,
     {},
     {},
     "gone.ch not found"},
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class IncludeScanTable : public ::testing::TestWithParam<ScanCase> {};

std::vector<std::string> paths(const IncludeScan& scan, bool present) {
  std::vector<std::string> out;
  for (const auto& d : scan.dependencies)
    if (d.signature.present == present) out.push_back(fs::path(d.path).lexically_normal().string());
  return out;
}

TEST_P(IncludeScanTable, FindsWhatThePreprocessorReads) {
  const ScanCase& c = GetParam();
  plexa_test::TempDir dir;
  const std::string root = dir.path() + "/";
  fs::create_directories(root + "src");
  for (const auto& [path, text] : c.files) {
    fs::create_directories(fs::path(root + path).parent_path());
    plexa_test::writeFile(root + path, text);
  }
  plexa_test::writeFile(root + "src/main.prg", c.source);
  std::vector<std::string> folders;
  for (const auto& f : c.includeFolders) folders.push_back(root + f);

  const IncludeScan scan = scanSource(root + "src/main.prg", folders);
  EXPECT_EQ(scan.resolved, c.resolved) << scan.unresolved;
  if (!c.resolved) {
    EXPECT_NE(scan.unresolved.find(c.reason), std::string::npos) << scan.unresolved;
    return;
  }
  EXPECT_TRUE(scan.unresolved.empty());
  const std::vector<std::string> read = paths(scan, true);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0], root + "src/main.prg") << "the source comes first";
  if (!c.read.empty()) {
    std::vector<std::string> expected{root + "src/main.prg"};
    for (const auto& r : c.read) expected.push_back(root + r);
    EXPECT_EQ(read, expected);
  } else {
    EXPECT_EQ(read.size(), c.files.size() + 1);
  }
  const std::vector<std::string> absent = paths(scan, false);
  for (const auto& a : c.absent)
    EXPECT_NE(std::find(absent.begin(), absent.end(), root + a), absent.end())
        << a << " not recorded as absent";
  for (const auto& a : absent) EXPECT_FALSE(fs::exists(a)) << a;
  for (const auto& d : scan.dependencies) {
    if (d.signature.present) {
      EXPECT_EQ(d.signature.contentHash, sha256Hex(plexa_test::readFile(d.path)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IncludeScanTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IncludeScan, AbsoluteNamesAndTheGivenText) {
  plexa_test::TempDir dir;
  plexa_test::writeFile(dir.file("abs.ch"), "");
  const std::string text = "#include \"" + dir.file("abs.ch") + "\"\n";
  IncludeScan scan = scanIncludes(dir.file("main.prg"), text, {});
  ASSERT_TRUE(scan.resolved) << scan.unresolved;
  ASSERT_EQ(scan.dependencies.size(), 1u)
      << "the source is not a dependency of scanIncludes; no candidates";
  EXPECT_EQ(scan.dependencies[0].path, dir.file("abs.ch"));

  scan = scanIncludes(dir.file("main.prg"), "#include \"" + dir.file("none.ch") + "\"\n", {});
  EXPECT_FALSE(scan.resolved);
}

TEST(IncludeScan, UnreadableSourceIsUnresolved) {
  plexa_test::TempDir dir;
  const IncludeScan scan = scanSource(dir.file("missing.prg"), {});
  EXPECT_FALSE(scan.resolved);
  EXPECT_NE(scan.unresolved.find("missing.prg"), std::string::npos);
}

TEST(IncludeScan, PreprocessorIncludeFolders) {
  EXPECT_EQ(preprocessorIncludeFolders("/p/src/a.prg", " /inc1 ; ;\t/inc2;"),
            (std::vector<std::string>{"/p/src/", "/inc1", "/inc2"}));
  EXPECT_EQ(preprocessorIncludeFolders("a.prg", ""), (std::vector<std::string>{"/"}));
}

}  // namespace
