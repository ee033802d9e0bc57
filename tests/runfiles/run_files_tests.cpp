// The files of one run: where they live, who may read them, and that they go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "run_files.h"
#include "test_support.h"
#include "wait_limit.h"

namespace {

// lstat reports a link itself, not its target. The mask keeps the permission bits with setuid,
// setgid and sticky, so 01777 means sticky and open to all.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

// One test: an interrupted run refuses every folder afterwards, so the steps
// are checked in order.
TEST(RunFiles, EachCompilationHasItsOwnPrivateFolderRemovedWhole) {
  plexa_test::TempDir tmp;
  // Points TMPDIR at the temporary folder so that workingRoot lands inside it.
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  using namespace korvo::runfiles;

  const std::string root = workingRoot();
  EXPECT_EQ(root, tmp.path() + "/PlexaMultiThread");
  std::string first;
  {
    WorkFolder folder;
    first = folder.path();
    // rfind(prefix, 0) == 0 checks that the folder name starts with the process id and a dash.
    EXPECT_EQ(first.rfind(root + "/" + std::to_string(::getpid()) + "-", 0), 0u) << first;
    EXPECT_EQ(modeOf(root), 01777u) << "every user makes its folder here, none removes another's";
    EXPECT_EQ(modeOf(first), 0700u) << "no other user reads the preprocessed sources";

    // A second compilation at the same time, in the same process, works apart.
    WorkFolder other;
    EXPECT_NE(other.path(), first);

    const std::string worker = folder.workerFolder(3);
    EXPECT_EQ(worker, first + "/thread3");
    EXPECT_EQ(modeOf(worker), 0700u);
    EXPECT_EQ(folder.workerFolder(3), worker);
    EXPECT_EQ(other.workerFolder(3), other.path() + "/thread3");
    // A file inside makes the removal at the end of the block a recursive one.
    plexa_test::writeFile(worker + "/1.A.ppx_prw", "x");
  }
  EXPECT_FALSE(plexa_test::fileExists(first));
  EXPECT_TRUE(plexa_test::fileExists(root)) << "the shared parent stays";

  // Another parent folder than the temporary directory.
  {
    // The given parent must already exist; the shared folder is created beneath it.
    ASSERT_EQ(::mkdir(tmp.file("work").c_str(), 0700), 0);
    WorkFolder elsewhere(tmp.file("work"));
    EXPECT_EQ(elsewhere.path().rfind(tmp.file("work") + "/PlexaMultiThread/", 0), 0u)
        << elsewhere.path();
  }

  // An interrupted run removes every folder of the process and refuses new ones.
  WorkFolder live;
  WorkFolder alsoLive;
  removeAllForExit();
  EXPECT_FALSE(plexa_test::fileExists(live.path()));
  EXPECT_FALSE(plexa_test::fileExists(alsoLive.path()));
  EXPECT_THROW(WorkFolder(), std::runtime_error);
  EXPECT_THROW(live.workerFolder(0), std::runtime_error);
}

TEST(RunFiles, OnlyUnfinishedDownloadsAreRemoved) {
  plexa_test::TempDir tmp;
  using namespace korvo::runfiles;
  const std::string done = tmp.file("done.ptm"), partial = tmp.file("partial.ptm");
  plexa_test::writeFile(done, "whole");
  plexa_test::writeFile(partial, "half");
  // Both downloads are tracked; forgetting one marks it finished, so only the other is removed.
  trackDownload(done);
  trackDownload(partial);
  forgetDownload(done);
  removeUnfinishedDownloads();
  EXPECT_TRUE(plexa_test::fileExists(done));
  EXPECT_FALSE(plexa_test::fileExists(partial));
}

TEST(RunFiles, SweepTakesOnlyGoneProcessesOfThisUser) {
  plexa_test::TempDir tmp;
  // The child exits at once and is reaped, so its pid names no process unless reused. Folders are
  // named pid-suffix, and the return value counts removals: only the gone pid's folder goes, not
  // this process's folder or the one with a non-numeric name.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = tmp.file(std::to_string(gone) + "-aaaaaa");
  const std::string alive = tmp.file(std::to_string(::getpid()) + "-bbbbbb");
  const std::string other = tmp.file("notes-cccccc");
  for (const auto& d : {stale, alive, other}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  plexa_test::writeFile(stale + "/x", "x");

  EXPECT_EQ(korvo::runfiles::sweepStaleFolders(tmp.path()), 1);
  EXPECT_FALSE(plexa_test::fileExists(stale));
  EXPECT_TRUE(plexa_test::fileExists(alive));
  EXPECT_TRUE(plexa_test::fileExists(other));
}

// -1 is what both an unset and an empty variable give.
struct LimitCase {
  const char* name;
  const char* value;  // nullptr: unset
  int milliseconds;   // -2: refused
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
class WaitLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WaitLimit, ReadsWholeSecondsOrRefuses) {
  plexa_test::ScopedEnv env("PLEXAC_TIMEOUT", GetParam().value ? GetParam().value : "");
  // ScopedEnv takes a string, so the unset case sets the variable and then removes it.
  if (!GetParam().value) ::unsetenv("PLEXAC_TIMEOUT");
  if (GetParam().milliseconds == -2)
    EXPECT_THROW(korvo::lib_base::waitLimitFromEnvironment(), std::invalid_argument);
  else
    EXPECT_EQ(korvo::lib_base::waitLimitFromEnvironment(), GetParam().milliseconds);
}

// Whole seconds from 1 to 86400 come back multiplied by 1000. Zero, more than a day, overflowing,
// negative, fractional or non-numeric values throw invalid_argument.
INSTANTIATE_TEST_SUITE_P(
    Values, WaitLimit,
    ::testing::Values(LimitCase{"Unset", nullptr, -1}, LimitCase{"Empty", "", -1},
                      LimitCase{"One", "1", 1000}, LimitCase{"Day", "86400", 86400000},
                      LimitCase{"Zero", "0", -2}, LimitCase{"AboveADay", "86401", -2},
                      LimitCase{"Huge", "99999999999999999999", -2},
                      LimitCase{"Negative", "-5", -2}, LimitCase{"Fraction", "1.5", -2},
                      LimitCase{"Word", "soon", -2}),
    [](const auto& info) { return std::string(info.param.name); });
