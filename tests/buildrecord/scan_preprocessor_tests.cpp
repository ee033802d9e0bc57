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

namespace {

// The error file's first line, empty when there is none.
std::string errorLine(const std::string& file) {
  if (!plexa_test::fileExists(file)) return {};
  const std::string text = plexa_test::readFile(file);
  return text.substr(0, text.find('\n'));
}

struct EscapeCase {
  const char* name;
  std::string source;   // text of project/src/main.prg; "@" stands for the test's folder
  std::string outside;  // the include named as outside the project; empty: all inside
  int line;             // of main.prg that leads to it
};

}  // namespace

// Neither the scan nor the preprocessor reads an include whose real path
// leaves the project (the source's own folder and the include folders),
// however it is named; what lies inside is read by both.
TEST(IncludeScanAgainstPreprocessor, IncludesOutsideTheProjectAreReadByNeither) {
  const std::vector<EscapeCase> cases = {
      {"a link that leads out", "x := 1\n#include \"link.ch\"\n", "link.ch", 2},
      {"an absolute name", "#include \"@/outside/secret.ch\"\n", "@/outside/secret.ch", 1},
      {"dot-dot above the roots", "#include \"../../outside/secret.ch\"\n",
       "../../outside/secret.ch", 1},
      {"backslashes and dot-dot", "#include \"..\\..\\outside\\secret.ch\"\n",
       "..\\..\\outside\\secret.ch", 1},
      {"a folder that starts with the project's name", "#include \"sibling.ch\"\n", "sibling.ch",
       1},
      {"an include file that includes one outside", "\n#include \"leads-out.ch\"\n",
       "../../outside/secret.ch", 2},
      {"the include folder and a link inside the project",
       "#include \"ok.ch\"\n#include \"inner.ch\"\n#include \"../inc/ok.ch\"\n", "", 0},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    plexa_test::TempDir dir;
    const std::string root = dir.path();
    for (const char* folder : {"/project/src", "/project/inc", "/project-old", "/outside", "/out"})
      fs::create_directories(root + folder);
    const std::string marker = "MARKER_7f3a_NOT_FOR_THE_SERVER";
    plexa_test::writeFile(root + "/outside/secret.ch", marker + " := 1\n");
    plexa_test::writeFile(root + "/project-old/Old.ch", marker + " := 2\n");
    plexa_test::writeFile(root + "/project/inc/ok.ch", "ok := 1\n");
    plexa_test::writeFile(root + "/project/inc/leads-out.ch",
                          "fine := 1\n#include \"../../outside/secret.ch\"\n");
    fs::create_symlink(root + "/outside/secret.ch", root + "/project/src/link.ch");
    fs::create_symlink("../../project-old/Old.ch", root + "/project/src/sibling.ch");
    fs::create_symlink("../inc/ok.ch", root + "/project/src/inner.ch");
    std::string text = c.source;
    std::string outside = c.outside;
    for (std::string* s : {&text, &outside})
      for (std::size_t at = s->find('@'); at != std::string::npos; at = s->find('@'))
        s->replace(at, 1, root);
    const std::string source = root + "/project/src/main.prg";
    plexa_test::writeFile(source, text);
    // The project's own folder is an include folder too, so that "project-old"
    // starts with the text of an allowed folder.
    const std::string includeList = root + "/project/inc;" + root + "/project";

    const std::vector<std::string> roots = {fs::canonical(root + "/project/src").string(),
                                            fs::canonical(root + "/project/inc").string(),
                                            fs::canonical(root + "/project").string()};
    const IncludeScan scan =
        scanSource(source, preprocessorIncludeFolders(source, includeList), roots);
    EXPECT_EQ(scan.outside, outside);
    for (const auto& d : scan.dependencies) {
      EXPECT_EQ(d.path.find("outside"), std::string::npos) << d.path;
      EXPECT_EQ(d.path.find("project-old"), std::string::npos) << d.path;
    }

    const int status = runPreProc({"", "@F" + source, "-I" + root + "/project/src/;" + includeList,
                                   "@O" + root + "/out/", "/S"});
    const std::string output = plexa_test::fileExists(root + "/out/main.ppx_prg")
                                   ? plexa_test::readFile(root + "/out/main.ppx_prg")
                                   : std::string();
    EXPECT_EQ(output.find(marker), std::string::npos);
    if (outside.empty()) {
      EXPECT_TRUE(scan.resolved) << scan.unresolved;
      EXPECT_EQ(status, 0) << errorLine(root + "/out/main.erx_prg");
      EXPECT_NE(output.find("ok := 1"), std::string::npos) << output;
    } else {
      EXPECT_FALSE(scan.resolved);
      EXPECT_EQ(scan.outsideLine, c.line);
      EXPECT_EQ(status, SRCPREP_ERROR);
      const std::string error = errorLine(root + "/out/main.erx_prg");
      EXPECT_EQ(error.rfind("main.prg(" + std::to_string(c.line) + ") ", 0), 0u) << error;
      EXPECT_NE(error.find("Include outside the project: " + outside), std::string::npos) << error;
    }
  }
}

TEST(IncludeScan, InsideAFolderByWholeElements) {
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/p/project/a.ch", "/p/project", true},
      {"/p/project", "/p/project", true},
      {"/p/project/sub/a.ch", "/p/project/", true},
      {"/p/project-old/a.ch", "/p/project", false},
      {"/p/projectX", "/p/project", false},
      {"/p/proj", "/p/project", false},
      {"/p", "/p/project", false},
      {"/anything", "/", true},
      {"/p/a.ch", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isInsideFolder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}
