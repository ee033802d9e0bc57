// The file checksum sent with compiled sources, and the splitting of the
// server's compile parameters. Neither needs a server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "checksum.h"
#include "test_support.h"

namespace {

using korvo::lib_base::genCheckSum;
using korvo::lib_base::getSrcprepInfo;

struct CheckSumCase {
  const char* name;
  std::string content;
  double checksum;
};

class CheckSumTest : public ::testing::TestWithParam<CheckSumCase> {
 protected:
  plexa_test::TempDir dir_;
  plexa_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
};

TEST_P(CheckSumTest, MatchesTheServersValue) {
  const CheckSumCase& c = GetParam();
  const std::string path = dir_.file("source.prw");
  plexa_test::writeFile(path, c.content);
  EXPECT_EQ(genCheckSum(path), c.checksum);
}

// Above about 8 MB a position times a byte no longer fits 32 signed bits and
// wraps around: 8421505 x 255 = 2147483775 becomes -2147483521, which reduces
// to 90440 (without the wrap it would reduce to 300353).
std::string wrapAroundFile() {
  std::string content(8421506, '\0');
  content.back() = '\xFF';
  return content;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckSumTest,
    ::testing::Values(CheckSumCase{"Empty", "", 0.0},
                      CheckSumCase{"ThreeBytes", std::string("\x01\x02\x03", 3), 80003.0},
                      CheckSumCase{"SizeModulo10000", std::string(10003, '\0'), 3.0},
                      CheckSumCase{"ReducedModulo390539",
                                   std::string("\x00\xFF\xFF", 3) + std::string(3000, '\0') +
                                       std::string(1, '\xFF'),
                                   // 255 + 510 + 3003 x 255 = 766530 -> 766530 - 390539
                                   375991.0 * 10000 + 3004},
                      // 1 x 13 + 2 x 10 + 3 x 98 = 327: no newline translation
                      CheckSumCase{"CarriageReturnsKept", "a\r\nb", 3270004.0},
                      CheckSumCase{"WrapAroundAbove8MB", wrapAroundFile(), 904401506.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckSumMissing, UnreadableFileGivesMinusOne) {
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmpdir("TMPDIR", dir.path());
  EXPECT_EQ(genCheckSum(dir.file("missing.prw")), -1.0);
  EXPECT_EQ(genCheckSum(dir.path()), -1.0) << "a directory is not a file";
}

TEST(CheckSumMissing, SpecialFilesAreRefusedWithoutWaiting) {
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmpdir("TMPDIR", dir.path());
  // A FIFO without a writer would block a plain open; /dev/zero never ends.
  const std::string fifo = dir.file("pipe.prw");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.file("zero.prw");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero, std::string("/dev/zero")})
    EXPECT_EQ(genCheckSum(path), -1.0) << path;
}

TEST(CheckSumModified, GivesTheFilesLastWriteTime) {
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmpdir("TMPDIR", dir.path());
  const std::string path = dir.file("dated.prw");
  plexa_test::writeFile(path, std::string("\x01\x02\x03", 3));
  const utimbuf when{1700000000, 1600000000};  // access, modification
  ASSERT_EQ(::utime(path.c_str(), &when), 0);
  std::time_t modified = 0;
  EXPECT_EQ(genCheckSum(path, &modified), 80003.0);
  EXPECT_EQ(modified, 1600000000);

  modified = 42;
  EXPECT_EQ(genCheckSum(dir.path(), &modified), -1.0);
  EXPECT_EQ(modified, 42) << "nothing is given for what cannot be read";
}

TEST(SrcprepInfo, SplitsOnRunsOfSpaces) {
  EXPECT_EQ(getSrcprepInfo("  -a  -b   c  "), (std::vector<std::string>{"-a", "-b", "c"}));
  EXPECT_EQ(getSrcprepInfo(""), std::vector<std::string>{});
  EXPECT_EQ(getSrcprepInfo("-D\tX"), std::vector<std::string>{"-D\tX"});
}

}  // namespace
