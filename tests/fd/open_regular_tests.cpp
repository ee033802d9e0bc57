// The one open of a file to read: what it takes, what it refuses and with
// which words, and that nothing it is given can make it wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "open_regular.h"
#include "test_support.h"

using korvo::fd::Fd;
using korvo::fd::openRegularFile;

namespace {

struct Opened {
  bool open = false;
  bool nonBlocking = false;
  bool closeOnExec = false;
  std::string why;
  mode_t type = 0;  // S_IFMT part of info.st_mode
  ino_t inode = 0;
  off_t size = 0;
  std::string bytes;
  bool returned = false;  // false: the open did not come back in time
};

// Calls openRegularFile on another thread with a bound. An open stuck on a
// FIFO is let go by opening the FIFO's other end, so the test always ends.
Opened openBounded(const std::string& path) {
  auto call = std::async(std::launch::async, [path] {
    Opened o;
    struct stat info {};
    Fd fd = openRegularFile(path, &info, &o.why);
    o.open = static_cast<bool>(fd);
    o.type = info.st_mode & S_IFMT;
    o.inode = info.st_ino;
    o.size = info.st_size;
    if (fd) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      o.nonBlocking = (flags & O_NONBLOCK) != 0;
      o.closeOnExec = (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
      char buffer[64];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) o.bytes.assign(buffer, static_cast<std::size_t>(n));
    }
    o.returned = true;
    return o;
  });
  if (call.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return call.get();
  const Fd release(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  Opened late = call.get();
  late.returned = false;
  return late;
}

struct Case {
  const char* what;
  std::function<std::string(const plexa_test::TempDir&)> make;  // the path to open
  bool open;
  mode_t type;
  std::string why;  // exact reason when refused
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.what; }

class OpenRegular : public ::testing::TestWithParam<Case> {};

TEST_P(OpenRegular, TakesRegularFilesOnlyAndNeverWaits) {
  const Case& c = GetParam();
  plexa_test::TempDir dir;
  plexa_test::writeFile(dir.file("file.prw"), "text\n");
  const std::string path = c.make(dir);
  const Opened o = openBounded(path);
  ASSERT_TRUE(o.returned) << "the open waited";
  EXPECT_EQ(o.open, c.open) << o.why;
  EXPECT_EQ(o.type, c.type);
  if (c.open) {
    EXPECT_EQ(o.why, "");
    EXPECT_EQ(o.bytes, "text\n");
    EXPECT_EQ(o.size, 5);
    EXPECT_FALSE(o.nonBlocking) << "reads block again once the file is known to be regular";
    EXPECT_TRUE(o.closeOnExec);
    struct stat target {};
    ASSERT_EQ(::stat(dir.file("file.prw").c_str(), &target), 0);
    EXPECT_EQ(o.inode, target.st_ino) << "the file described is the file opened";
  } else {
    EXPECT_EQ(o.why, c.why);
  }
}

std::string fifoIn(const plexa_test::TempDir& dir) {
  const std::string fifo = dir.file("pipe.prw");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  return fifo;
}

std::string linkIn(const plexa_test::TempDir& dir, const std::string& target) {
  const std::string link = dir.file("link.prw");
  EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  return link;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenRegular,
    ::testing::Values(
        Case{"RegularFile", [](const auto& d) { return d.file("file.prw"); }, true, S_IFREG, ""},
        Case{"LinkToRegularFile", [](const auto& d) { return linkIn(d, d.file("file.prw")); }, true,
             S_IFREG, ""},
        Case{"Fifo", fifoIn, false, S_IFIFO, "it is a FIFO, not a regular file"},
        Case{"LinkToFifo", [](const auto& d) { return linkIn(d, fifoIn(d)); }, false, S_IFIFO,
             "it is a FIFO, not a regular file"},
        Case{"Folder", [](const auto& d) { return d.path(); }, false, S_IFDIR, "it is a folder"},
        Case{"DevNull", [](const auto&) { return std::string("/dev/null"); }, false, S_IFCHR,
             "it is a character device, not a regular file"},
        Case{"LinkToDevZero", [](const auto& d) { return linkIn(d, "/dev/zero"); }, false, S_IFCHR,
             "it is a character device, not a regular file"},
        Case{"Missing", [](const auto& d) { return d.file("missing.prw"); }, false, 0,
             "No such file or directory"},
        Case{"DanglingLink", [](const auto& d) { return linkIn(d, d.file("gone.prw")); }, false, 0,
             "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
