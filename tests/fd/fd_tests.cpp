// Fd: who owns a descriptor after a move or a release, and that it is closed
// exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fd.h"

using korvo::fd::Fd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor of our own, opened outside any Fd.
int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(Fd, ClosesOnDestructionAndHoldsNoneByDefault) {
  const int raw = openNull();
  {
    const Fd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
    EXPECT_EQ(*fd, raw);
  }
  EXPECT_FALSE(isOpen(raw));
  const Fd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  EXPECT_FALSE(Fd(-1));
}

TEST(Fd, MovesPassOwnershipAndCloseWhatTheTargetHeld) {
  const int first = openNull();
  Fd source(first);
  Fd moved(std::move(source));
  EXPECT_FALSE(source);
  EXPECT_EQ(moved.get(), first);

  const int second = openNull();
  Fd target(second);
  target = std::move(moved);
  EXPECT_FALSE(isOpen(second));  // the target's own descriptor went
  EXPECT_FALSE(moved);
  EXPECT_EQ(target.get(), first);
  EXPECT_TRUE(isOpen(first));

  Fd& alias = target;
  target = std::move(alias);  // onto itself: still owned, still open
  EXPECT_EQ(target.get(), first);
  EXPECT_TRUE(isOpen(first));
  target.close();
  EXPECT_FALSE(isOpen(first));
}

TEST(Fd, ReleaseGivesTheDescriptorUpOpen) {
  const int raw = openNull();
  int released = -1;
  {
    Fd fd(raw);
    released = fd.release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(released, raw);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

// The number of a closed descriptor is handed out again by the next open; a
// second close would then close someone else's file.
TEST(Fd, ClosesOnceEvenWhenTheNumberIsReused) {
  const int raw = openNull();
  int reused = -1;
  {
    Fd fd(raw);
    EXPECT_TRUE(fd.close());
    EXPECT_FALSE(fd);
    reused = openNull();
    ASSERT_EQ(reused, raw);  // the lowest free number comes back
    EXPECT_TRUE(fd.close());
  }
  EXPECT_TRUE(isOpen(reused));
  ::close(reused);
}

TEST(Fd, CloseReportsAFailureWithErrno) {
  const int raw = openNull();
  ::close(raw);  // behind the Fd's back, so that its own close fails
  Fd fd(raw);
  errno = 0;
  EXPECT_FALSE(fd.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(fd);
}

}  // namespace
