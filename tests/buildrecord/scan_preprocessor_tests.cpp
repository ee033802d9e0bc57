// The include scanner against the preprocessor: every file the preprocessor
// pulls into its output is among the files the scan found, for a project that
// uses the whole search order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "include_scan.h"
#include "srcprep.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvo::buildrecord;

namespace {

int runPreProc(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return doPreProc(static_cast<int>(argv.size()), argv.data());
}

// The files named by the output's "#line 1" markers: those it included.
std::set<std::string> includedFiles(const std::string& output) {
  std::set<std::string> files;
  const std::string marker = "#line 1 \"";
  for (std::size_t at = output.find(marker); at != std::string::npos;
       at = output.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    files.insert(output.substr(start, output.find('"', start) - start));
  }
  return files;
}

TEST(IncludeScanAgainstPreprocessor, ReadsAtLeastWhatThePreprocessorReads) {
  plexa_test::TempDir dir;
  const std::string root = dir.path() + "/";
  const std::map<std::string, std::string> files = {
      {"src/main.prg",
       "#include \"local.ch\"\n#include <shared.ch>\n#include \"sub\\deep.ch\"\n"
       "#ifdef MISSING\n#include \"never.ch\"\n#endif\nfunction main\n"},
      {"src/local.ch", "local := 1\n#include \"nested.ch\"\n"},
      {"src/nested.ch", "nested_in_src := 1\n"},
      {"inc1/nested.ch", "nested_in_inc1 := 1\n"},
      {"inc1/shared.ch",
       "#ifndef SHARED\n#define SHARED\nshared := 1\n#include \"twice.ch\"\n#endif\n"},
      {"inc2/shared.ch", "wrong_shared := 1\n"},
      {"inc2/twice.ch", "#include \"shared.ch\"\ntwice := 1\n"},
      {"inc2/sub/deep.ch", "deep := 1\n#include \"beside.ch\"\n"},
      {"inc2/sub/beside.ch", "beside := 1\n"},
      {"inc2/never.ch", "never := 1\n"},
  };
  for (const auto& [path, text] : files) {
    fs::create_directories(fs::path(root + path).parent_path());
    plexa_test::writeFile(root + path, text);
  }
  fs::create_directories(root + "out");
  const std::string source = root + "src/main.prg";
  const std::string includeList = root + "inc1;" + root + "inc2";
  ASSERT_EQ(runPreProc({"", "@F" + source, "-I" + root + "src/;" + includeList,
                        "@O" + root + "out/", "/S"}),
            0);
  const std::set<std::string> included =
      includedFiles(plexa_test::readFile(root + "out/main.ppx_prg"));
  ASSERT_GE(included.size(), 6u) << "the project exercises the search";

  const IncludeScan scan = scanSource(source, preprocessorIncludeFolders(source, includeList));
  ASSERT_TRUE(scan.resolved) << scan.unresolved;
  std::set<std::string> read;
  for (const auto& d : scan.dependencies)
    if (d.signature.present) read.insert(d.path);
  for (const auto& f : included)
    EXPECT_EQ(read.count(f), 1u) << f << " read by the preprocessor, not found by the scan";
  EXPECT_EQ(read.count(root + "inc2/never.ch"), 1u)
      << "an include in an inactive block still counts";
  EXPECT_EQ(included.count(root + "inc2/shared.ch"), 1u) << "twice.ch's own folder comes first";
  EXPECT_EQ(read.count(root + "inc1/nested.ch"), 0u) << "local.ch's own folder comes first";
}

}  // namespace
