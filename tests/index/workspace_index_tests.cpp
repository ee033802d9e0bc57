// The index over real folders: declarations by name in any case, the
// preprocessor's view through nested includes and #ifdef, and the indexer
// that follows changes and reads its store on a second start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index_store.h"
#include "indexer.h"
#include "test_support.h"
#include "workspace_index.h"

namespace fs = std::filesystem;
using korvo::index::IndexSettings;
using korvo::index::WorkspaceIndex;

namespace {

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> hitPlaces(const std::vector<korvo::index::SymbolHit>& hits,
                                   const std::string& root) {
  std::vector<std::string> places;
  for (const auto& h : hits)
    places.push_back(h.path.substr(root.size() + 1) + ":" +
                     std::to_string(h.nameSpan().start.line) + ":" + h.name());
  return places;
}

class IndexFolder : public ::testing::Test {
 protected:
  IndexSettings settings(std::vector<std::string> defines = {}) {
    IndexSettings s;
    s.roots = {dir.file("ws")};
    s.includeList = "include";  // relative: to the working folder, as the compile takes it
    s.workingFolder = dir.file("ws");
    s.defines = std::move(defines);
    return s;
  }
  plexa_test::TempDir dir;
};

}  // namespace

TEST_F(IndexFolder, DeclarationsByNameInAnyCase) {
  write(dir.file("ws/src/a.prw"),
        "User Function Total(n)\nReturn n\n\nStatic Function Helper()\nReturn 1\n");
  write(dir.file("ws/src/b.prw"),
        "Function TOTAL()\nReturn 2\n\nStatic Function helper()\nReturn 3\n"
        "Class Shop\n  Method Total()\nEndClass\n");
  WorkspaceIndex index(settings());
  const auto counts = korvo::index::buildIndex(index, nullptr, {}, nullptr);
  EXPECT_EQ(counts.parsed, 2u);
  const std::string a = dir.file("ws/src/a.prw"), b = dir.file("ws/src/b.prw");
  const std::string root = dir.file("ws");
  struct Case {
    std::string name;
    std::string from;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Defined twice in the workspace: both, and the method too.
      {"total", a, {"src/a.prw:0:Total", "src/b.prw:0:TOTAL", "src/b.prw:6:Total"}},
      // U_ reaches the user function only.
      {"U_TOTAL", b, {"src/a.prw:0:Total"}},
      {"u_helper", a, {}},
      // A static function only from its own file.
      {"HELPER", a, {"src/a.prw:3:Helper"}},
      {"Helper", b, {"src/b.prw:3:helper"}},
      {"shop", a, {"src/b.prw:5:Shop"}},
      {"nothing", a, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.from);
    EXPECT_EQ(hitPlaces(index.declarations(c.name, c.from), root), c.expected);
  }
}

TEST_F(IndexFolder, FuzzySearchRanksExactThenPrefixThenSubstringThenLetters) {
  write(dir.file("ws/src/a.prw"),
        "Function PlxVat()\nReturn 1\nFunction PlxVatTotal()\nReturn 1\nFunction MyPlxVat()\n"
        "Return 1\nFunction PaLiXVaT()\nReturn 1\nFunction Other()\nReturn 1\n");
  WorkspaceIndex index(settings());
  korvo::index::buildIndex(index, nullptr, {}, nullptr);
  std::vector<std::string> names;
  for (const auto& h : index.search("plxvat", 10)) names.push_back(h.name());
  EXPECT_EQ(names, (std::vector<std::string>{"PlxVat", "PlxVatTotal", "MyPlxVat", "PaLiXVaT"}));
  EXPECT_EQ(index.search("PLV", 1).size(), 1u);
  EXPECT_TRUE(index.search("zz", 10).empty());
}

TEST_F(IndexFolder, DefinesThroughNestedIncludesAndTheirBranches) {
  write(dir.file("ws/include/outer.ch"), "#include \"inner.ch\"\n#define OUTER 1\n");
  write(dir.file("ws/include/sub/inner.ch"), "#define WRONG 1\n");
  write(dir.file("ws/include/inner.ch"),
        "#define DEEP 42\n#ifdef TOP\n#define STORAGE \"top\"\n#else\n#define STORAGE \"local\"\n"
        "#endif\n");
  write(dir.file("ws/src/a.prw"),
        "#include \"OUTER.CH\"\nx := DEEP\n#define DEEP 43\ny := DEEP\n#ifdef TOP\nz := 1\n#else\n"
        "z := 2\n#endif\n");
  const std::string a = dir.file("ws/src/a.prw");
  struct Case {
    std::vector<std::string> defines;
    int stopLine;
    std::string deepValue;
    int deepLine;
    std::string storage;
    std::vector<std::pair<int, int>> inactive;
  };
  const std::vector<Case> cases = {
      {{}, 2, "42", 0, "\"local\"", {}},
      {{}, -1, "43", 2, "\"local\"", {{5, 5}}},
      {{"TOP"}, 3, "43", 2, "\"top\"", {}},
      {{"TOP"}, -1, "43", 2, "\"top\"", {{7, 7}}},
      // The preprocessor compares macro names exactly.
      {{"top"}, -1, "43", 2, "\"local\"", {{5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.defines.size()) + " defines, stop at " +
                 std::to_string(c.stopLine));
    WorkspaceIndex index(settings(c.defines));
    const auto view = index.preprocess(a, c.stopLine);
    ASSERT_EQ(view.macros.count("DEEP"), 1u);
    EXPECT_EQ(view.macros.at("DEEP").value, c.deepValue);
    EXPECT_EQ(view.macros.at("DEEP").at.start.line, c.deepLine);
    EXPECT_EQ(view.macros.at("DEEP").path, c.deepLine == 0 ? dir.file("ws/include/inner.ch") : a);
    EXPECT_EQ(view.macros.at("STORAGE").value, c.storage);
    EXPECT_EQ(view.macros.count("OUTER"), 1u);
    EXPECT_EQ(view.macros.count("WRONG"), 0u);
    EXPECT_EQ(view.inactive, c.inactive);
  }
}

TEST_F(IndexFolder, TheIncluderFolderComesBeforeTheIncludeFolders) {
  write(dir.file("ws/include/common.ch"), "#define WHERE \"include\"\n");
  write(dir.file("ws/src/common.ch"), "#define WHERE \"beside\"\n");
  write(dir.file("ws/src/a.prw"), "#include \"common.ch\"\n");
  write(dir.file("ws/other/b.prw"), "#include \"common.ch\"\n#include \"missing.ch\"\n");
  WorkspaceIndex index(settings());
  EXPECT_EQ(index.preprocess(dir.file("ws/src/a.prw"), -1).macros.at("WHERE").value, "\"beside\"");
  EXPECT_EQ(index.preprocess(dir.file("ws/other/b.prw"), -1).macros.at("WHERE").value,
            "\"include\"");
}

TEST_F(IndexFolder, AStoredIndexIsReadAndChangesAreFollowed) {
  write(dir.file("ws/src/a.prw"), "User Function A()\nReturn 1\n");
  write(dir.file("ws/src/b.prw"), "User Function B()\nReturn 1\n");
  write(dir.file("ws/include/c.ch"), "#define C 1\n");
  write(dir.file("ws/notes.txt"), "Function NotIndexed()\n");
  const std::string cache = dir.file("cache");
  {
    auto store = korvo::index::IndexStore::open(cache, {dir.file("ws")});
    ASSERT_TRUE(store->usable()) << store->problem();
    WorkspaceIndex index(settings());
    const auto cold = korvo::index::buildIndex(index, store.get(), {}, nullptr);
    EXPECT_EQ(cold.files, 3u);
    EXPECT_EQ(cold.parsed, 3u);
    EXPECT_EQ(cold.fromStore, 0u);
    struct stat info {};
    ASSERT_EQ(::stat(store->file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  {
    auto store = korvo::index::IndexStore::open(cache, {dir.file("ws")});
    WorkspaceIndex index(settings());
    const auto warm = korvo::index::buildIndex(index, store.get(), {}, nullptr);
    EXPECT_EQ(warm.fromStore, 3u);
    EXPECT_EQ(warm.parsed, 0u);
    EXPECT_EQ(index.declarations("b", "").size(), 1u);

    // Changed, made and deleted while the index is in use.
    write(dir.file("ws/src/a.prw"), "User Function Renamed()\nReturn 1\n\n");
    write(dir.file("ws/src/d.prw"), "User Function D()\nReturn 1\n");
    fs::remove(dir.file("ws/src/b.prw"));
    for (const char* name : {"ws/src/a.prw", "ws/src/d.prw", "ws/src/b.prw"})
      EXPECT_TRUE(korvo::index::reindexFile(index, store.get(), dir.file(name))) << name;
    EXPECT_FALSE(korvo::index::reindexFile(index, store.get(), dir.file("ws/src/a.prw")));
    EXPECT_TRUE(index.declarations("a", "").empty());
    EXPECT_EQ(index.declarations("renamed", "").size(), 1u);
    EXPECT_EQ(index.declarations("d", "").size(), 1u);
    EXPECT_TRUE(index.declarations("b", "").empty());
  }
  {
    auto store = korvo::index::IndexStore::open(cache, {dir.file("ws")});
    WorkspaceIndex index(settings());
    const auto again = korvo::index::buildIndex(index, store.get(), {}, nullptr);
    EXPECT_EQ(again.fromStore, 3u);
    EXPECT_EQ(again.parsed, 0u);
    EXPECT_EQ(again.removed, 0u);
    EXPECT_EQ(index.declarations("renamed", "").size(), 1u);
  }
  {
    // A file changed while no one watched is parsed again, a deleted one leaves the store.
    write(dir.file("ws/src/d.prw"), "User Function D2()\nReturn 1\n");
    fs::remove(dir.file("ws/include/c.ch"));
    auto store = korvo::index::IndexStore::open(cache, {dir.file("ws")});
    WorkspaceIndex index(settings());
    const auto next = korvo::index::buildIndex(index, store.get(), {}, nullptr);
    EXPECT_EQ(next.fromStore, 1u);
    EXPECT_EQ(next.parsed, 1u);
    EXPECT_EQ(next.removed, 1u);
    EXPECT_EQ(index.declarations("d2", "").size(), 1u);
  }
}
