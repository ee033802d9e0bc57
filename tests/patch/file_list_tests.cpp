// The list file of a patch build: its lines become the names sent to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch_manager.h"
#include "test_support.h"

namespace {

// One list-file content and the names fileTxtToVector must return for it; the name also labels the
// generated test and is all that PrintTo shows.
struct ListCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class FileTxtToVectorTest : public ::testing::TestWithParam<ListCase> {};

// Writes the case's content into a fresh temporary file, so every case reads a real file, and
// compares the result with the expected names.
TEST_P(FileTxtToVectorTest, SplitsAtEveryLineFeedAndDropsEveryCarriageReturn) {
  plexa_test::TempDir dir;
  const std::string path = dir.file("list.txt");
  plexa_test::writeFile(path, GetParam().content);
  EXPECT_EQ(korvo::lib_base::fileTxtToVector(path), GetParam().lines);
}

// The text after the last line feed always becomes a name, even when it is empty. So
// "A.PRW\r\nB.PRW\r\n" gives three names with an empty third, and an empty file gives one empty
// name.
INSTANTIATE_TEST_SUITE_P(
    Lists, FileTxtToVectorTest,
    ::testing::Values(
        ListCase{"FinalCrLfGivesEmptyLastName", "A.PRW\r\nB.PRW\r\n", {"A.PRW", "B.PRW", ""}},
        ListCase{"NoFinalLineEnd", "A.PRW\nB.PRW", {"A.PRW", "B.PRW"}},
        ListCase{"EmptyLinesAreKept", "A.PRW\n\n\nB.PRW", {"A.PRW", "", "", "B.PRW"}},
        ListCase{"CrInsideALineIsDropped", "A\rB.PRW\n", {"AB.PRW", ""}},
        ListCase{"EmptyFileGivesOneEmptyName", "", {""}},
        ListCase{"BlanksAreKept", " A.PRW \n", {" A.PRW ", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unopenable file gives an empty vector, unlike an empty file, which gives {""}.
TEST(FileTxtToVector, FileThatCannotBeOpenedGivesNoName) {
  plexa_test::TempDir dir;
  EXPECT_TRUE(korvo::lib_base::fileTxtToVector(dir.file("missing.txt")).empty());
}

}  // namespace
