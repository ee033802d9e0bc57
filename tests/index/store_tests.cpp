// The stored form of a parsed file and the store's file: a round trip keeps
// everything, damage is never trusted, and a store that cannot be used says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "index_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvo::index::deserialize;
using korvo::index::IndexStore;
using korvo::index::parseSource;
using korvo::index::serialize;

namespace {

const char* const kSource =
    "#include \"plexa.ch\"\n#ifdef TOP\n#define STORAGE \"top\"\n#endif\n// About Add.\n"
    "User Function Add(nA, nB)\n   Local nSum := nA + nB\n   If nSum > 0\n      nSum := 0\n   "
    "EndIf\n"
    "Return nSum\nClass Shop From Base\n  Data cName\n  Method New()\nEndClass\n"
    "Method New() Class Shop\nReturn Self\n";

}  // namespace

TEST(IndexStoreFormat, ARoundTripKeepsEverything) {
  const auto parsed = parseSource(kSource);
  const std::string bytes = serialize(parsed);
  const auto back = deserialize(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(serialize(*back), bytes);
  EXPECT_EQ(back->functions.size(), 3u);
  EXPECT_EQ(back->functions[0].comment, "About Add.");
  EXPECT_EQ(back->directives.size(), 4u);
  EXPECT_EQ(back->names, parsed.names);
  EXPECT_EQ(back->occurrences.size(), parsed.occurrences.size());
}

TEST(IndexStoreFormat, DamagedBytesAreRefused) {
  const std::string bytes = serialize(parseSource(kSource));
  for (std::size_t cut : {std::size_t(0), std::size_t(1), bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(deserialize(bytes.substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(deserialize(bytes + "x").has_value());
  std::string otherFormat = bytes;
  otherFormat[0] = 9;
  EXPECT_FALSE(deserialize(otherFormat).has_value());
  // A huge count asks for no memory.
  EXPECT_FALSE(deserialize(std::string("\x01\x00\xff\xff\xff\xff\x0f", 7)).has_value());
}

TEST(IndexStoreFile, KeepsRowsPrivatelyAndRebuildsWhatItCannotRead) {
  plexa_test::TempDir dir;
  const std::string cache = dir.file("cache");
  {
    auto store = IndexStore::open(cache, {"/ws"});
    ASSERT_TRUE(store->usable()) << store->problem();
    ASSERT_TRUE(
        store->write({{"/ws/a.prw", {5, 10}, "data-a"}, {"/ws/b.prw", {6, 11}, "data-b"}}, {}));
    ASSERT_TRUE(store->write({}, {"/ws/b.prw"}));
  }
  struct stat info {};
  ASSERT_EQ(::stat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto store = IndexStore::open(cache, {"/ws"});
  auto rows = store->readAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/ws/a.prw");
  EXPECT_EQ(rows[0].stamp, (korvo::index::FileStamp{5, 10}));
  EXPECT_EQ(rows[0].data, "data-a");
  // Another set of folders has a store of its own.
  EXPECT_NE(korvo::index::storeFileName({"/ws"}), korvo::index::storeFileName({"/other"}));
  EXPECT_EQ(korvo::index::storeFileName({"/a", "/b"}), korvo::index::storeFileName({"/b", "/a"}));
  const std::string file = store->file();
  store.reset();

  // A file that is not a database is only a cache: made again.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
  auto rebuilt = IndexStore::open(cache, {"/ws"});
  ASSERT_TRUE(rebuilt->usable()) << rebuilt->problem();
  EXPECT_TRUE(rebuilt->readAll().empty());
  rebuilt.reset();

  // A link in its place is refused, with the reason.
  fs::remove(file);
  fs::create_symlink(dir.file("elsewhere"), file);
  auto refused = IndexStore::open(cache, {"/ws"});
  EXPECT_FALSE(refused->usable());
  EXPECT_NE(refused->problem().find("symbolic link"), std::string::npos) << refused->problem();
  EXPECT_TRUE(refused->readAll().empty());
  EXPECT_FALSE(refused->write({{"/ws/a.prw", {1, 1}, "x"}}, {}));
}
