// File signatures: which of identity, size, times and bytes decides, and
// what they do with a file that is not a regular one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "file_signature.h"
#include "test_support.h"

using namespace korvo::buildrecord;

namespace {

// A state in words, so that a failure reads as one.
std::string words(SignatureState state) {
  switch (state) {
    case SignatureState::kSame:
      return "same";
    case SignatureState::kSameContent:
      return "same content";
    case SignatureState::kChanged:
      return "changed";
  }
  return "state " + std::to_string(static_cast<int>(state));
}

// Gives a file a modification time an hour back, so that its signature is
// not racy and a check trusts identity, size and times.
void age(const std::string& path) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

FileSignature signed_(const std::string& path) {
  std::string text, why;
  FileSignature s;
  EXPECT_TRUE(readSigned(path, text, s, why)) << why;
  return s;
}

// One field of the recorded signature differs from the file as it is now:
// the check must look further, and the bytes decide.
TEST(FileSignatureCheck, EveryFieldCountsAndTheBytesDecide) {
  struct Case {
    const char* what;
    std::function<void(FileSignature&)> differ;
    bool sameBytes;
    SignatureState expected;
  };
  const Case cases[] = {
      {"as signed", [](FileSignature&) {}, true, SignatureState::kSame},
      {"another inode, other bytes", [](FileSignature& s) { s.inode += 1; }, false,
       SignatureState::kChanged},
      {"another device, other bytes", [](FileSignature& s) { s.device += 1; }, false,
       SignatureState::kChanged},
      {"another change time, other bytes", [](FileSignature& s) { s.ctimeNs += 1; }, false,
       SignatureState::kChanged},
      {"another modification time, other bytes", [](FileSignature& s) { s.mtimeNs += 1; }, false,
       SignatureState::kChanged},
      {"another size", [](FileSignature& s) { s.size += 1; }, true, SignatureState::kChanged},
      {"another inode, the same bytes", [](FileSignature& s) { s.inode += 1; }, true,
       SignatureState::kSameContent},
      {"another device, the same bytes", [](FileSignature& s) { s.device += 1; }, true,
       SignatureState::kSameContent},
      {"another change time, the same bytes", [](FileSignature& s) { s.ctimeNs += 1; }, true,
       SignatureState::kSameContent},
      {"racy, the same bytes", [](FileSignature& s) { s.racy = true; }, true,
       SignatureState::kSameContent},
      {"racy, other bytes", [](FileSignature& s) { s.racy = true; }, false,
       SignatureState::kChanged},
  };
  plexa_test::TempDir dir;
  const std::string path = dir.file("common.ch");
  plexa_test::writeFile(path, "#define A 1\n");
  age(path);
  const FileSignature actual = signed_(path);
  ASSERT_FALSE(actual.racy);
  ASSERT_NE(actual.inode, 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSignature recorded = actual;
    c.differ(recorded);
    if (!c.sameBytes) recorded.contentHash = sha256Hex("#define A 2\n");
    FileSignature current;
    EXPECT_EQ(words(checkSignature(path, recorded, &current)), words(c.expected));
    StatCache cache;
    EXPECT_EQ(words(checkSignature(path, recorded, nullptr, &cache)), words(c.expected))
        << "with a cache";
    EXPECT_EQ(StatCache::sameByStat(recorded, info), c.expected == SignatureState::kSame)
        << "by stat alone";
    if (c.expected == SignatureState::kSameContent) {
      EXPECT_EQ(current, actual);
    }
  }
}

// A name switched by a link to another file of the same size and the same
// times, as a checkout tool or a release switch does it.
TEST(FileSignatureCheck, ALinkSwitchedToASameSizedFileIsAChange) {
  plexa_test::TempDir dir;
  const std::string v1 = dir.file("v1.ch"), v2 = dir.file("v2.ch"), link = dir.file("common.ch");
  plexa_test::writeFile(v1, "#define A 1\n");
  plexa_test::writeFile(v2, "#define A 2\n");
  age(v1);
  struct stat first {};
  ASSERT_EQ(::stat(v1.c_str(), &first), 0);
  const struct timespec times[2] = {first.st_mtim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, v2.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(v1.c_str(), link.c_str()), 0);
  const FileSignature recorded = signed_(link);
  // Switched the way it is done in place: a new link renamed over the old one.
  ASSERT_EQ(::symlink(v2.c_str(), dir.file("next").c_str()), 0);
  ASSERT_EQ(::rename(dir.file("next").c_str(), link.c_str()), 0);
  EXPECT_EQ(words(checkSignature(link, recorded, nullptr)), "changed");
  StatCache cache;
  EXPECT_EQ(words(checkSignature(link, recorded, nullptr, &cache)), "changed");
}

// A FIFO, a device or a folder is refused with its kind, and never waited on.
TEST(FileSignatureRead, OnlyRegularFilesAreSigned) {
  plexa_test::TempDir dir;
  const std::string fifo = dir.file("pipe.ch");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {{fifo, "it is a FIFO, not a regular file"},
                        {"/dev/zero", "it is a character device, not a regular file"},
                        {dir.path(), "it is a folder"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = std::async(std::launch::async, [&c] {
      std::string text, why;
      FileSignature s;
      const bool ok = readSigned(c.path, text, s, why);
      return std::make_pair(ok, why);
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a stuck open go (a reader of a FIFO waits for a writer) and fail.
      ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      read.wait();
      ADD_FAILURE() << "the read waited";
      continue;
    }
    const auto [ok, why] = read.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, c.why);
    // The check sees it as a change, not as the file that was recorded.
    FileSignature recorded;
    recorded.present = true;
    EXPECT_EQ(words(checkSignature(c.path, recorded, nullptr)), "changed");
  }
}

// A place on the include path that was empty: a file or a FIFO there is a
// change (the preprocessor's search stops at either), a folder is not.
TEST(FileSignatureCheck, AnAbsentPlaceFilledIsAChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> fill;
    std::string expected;
  };
  const Case cases[] = {
      {"left empty", [](const std::string&) {}, "same"},
      {"a file", [](const std::string& p) { plexa_test::writeFile(p, "x"); }, "changed"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "changed"},
      {"a link to a device",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }, "changed"},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plexa_test::TempDir dir;
    const std::string place = dir.file("common.ch");
    c.fill(place);
    EXPECT_EQ(words(checkSignature(place, absentSignature(), nullptr)), c.expected);
    StatCache cache;
    EXPECT_EQ(words(checkSignature(place, absentSignature(), nullptr, &cache)), c.expected);
  }
}

}  // namespace
