// The cache folder is the user's own: which folder the records go to for
// each kind of existing folder, and that a folder that was there already
// keeps its mode and owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cache_folder.h"
#include "test_support.h"

using korvo::buildrecord::privateCacheFolder;

namespace {

int modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

std::string own() { return "plexac-" + std::to_string(::geteuid()); }

TEST(CacheFolderChoice, EachKindOfFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;  // makes the cache folder (or not)
    int mode;                                      // of the cache folder; -1: not made here
    bool inside;  // the records go to "plexac-UID" inside it, else to it
    bool usable;
    std::string why;  // a part of the reason when not usable
  };
  const auto folder = [](int mode) {
    return [mode](const std::string& path) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    };
  };
  const auto withOwn = [folder](int mode, const std::function<void(const std::string&)>& make) {
    return [folder, mode, make](const std::string& path) {
      folder(mode)(path);
      make(path + "/" + own());
    };
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, -1, false, true, ""},
      {"private", folder(0700), 0700, false, true, ""},
      {"readable by all", folder(0755), 0755, true, true, ""},
      {"readable by the group", folder(0750), 0750, true, true, ""},
      {"shared like /tmp, sticky", folder(01777), 01777, true, true, ""},
      {"a team's folder, writable by the group", folder(02775), 02775, false, false,
       "is shared with other users (mode 2775)"},
      {"writable by all, not sticky", folder(0777), 0777, false, false,
       "is shared with other users (mode 0777)"},
      {"its own folder there already, looser",
       withOwn(0755, [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }), 0755,
       true, true, ""},
      {"a link in the own folder's place",
       withOwn(0755,
               [](const std::string& p) {
                 ASSERT_EQ(::mkdir((p + "-elsewhere").c_str(), 0700), 0);
                 ASSERT_EQ(::symlink((p + "-elsewhere").c_str(), p.c_str()), 0);
               }),
       0755, false, false, "is not a folder of this user"},
      {"a file in the own folder's place",
       withOwn(0755, [](const std::string& p) { plexa_test::writeFile(p, "x"); }), 0755, false,
       false, "is not a folder of this user"},
      {"a file, not a folder", [](const std::string& p) { plexa_test::writeFile(p, "x"); }, -1,
       false, false, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plexa_test::TempDir dir;
    const std::string cache = dir.file("cache");
    c.make(cache);
    std::string why;
    const std::string used = privateCacheFolder(cache, why);
    if (c.mode >= 0) {
      EXPECT_EQ(modeOf(cache), c.mode) << "the folder that was there is kept";
    }
    if (!c.usable) {
      EXPECT_EQ(used, "");
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    const std::string expected = c.inside ? cache + "/" + own() : cache;
    EXPECT_EQ(used, expected) << why;
    EXPECT_EQ(modeOf(expected), 0700);
    // Asked again, the same folder, still private.
    EXPECT_EQ(privateCacheFolder(cache, why), expected) << why;
    EXPECT_EQ(modeOf(expected), 0700);
    if (c.mode >= 0) {
      EXPECT_EQ(modeOf(cache), c.mode);
    }
  }
}

TEST(CacheFolderChoice, FoldersMadeOnTheWayArePrivate) {
  plexa_test::TempDir dir;
  std::string why;
  const std::string nested = dir.file("a/b/plexac");
  ASSERT_EQ(privateCacheFolder(nested, why), nested) << why;
  EXPECT_EQ(modeOf(nested), 0700);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0700);
  EXPECT_EQ(modeOf(dir.file("a")), 0700);
}

// Another user's folder is used only where that user cannot rename what is
// in it, and is never changed. Needs root to give a folder away.
TEST(CacheFolderChoice, AnotherUsersFolderIsNeverChanged) {
  if (::geteuid() != 0) PLEXA_SKIP_OR_FAIL_IN_CI("giving a folder to another user needs root");
  struct Case {
    const char* what;
    int mode;
  };
  for (const Case& c : {Case{"readable", 0755}, Case{"writable by all", 0777},
                        Case{"sticky, writable by all", 01777}, Case{"private to them", 0700}}) {
    SCOPED_TRACE(c.what);
    plexa_test::TempDir dir;
    const std::string foreign = dir.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), static_cast<mode_t>(c.mode)), 0);
    std::string why;
    EXPECT_EQ(privateCacheFolder(foreign, why), "");
    EXPECT_NE(why.find("shared with other users (owner 65534"), std::string::npos) << why;
    struct stat info {};
    ASSERT_EQ(::stat(foreign.c_str(), &info), 0);
    EXPECT_EQ(static_cast<int>(info.st_mode & 07777), c.mode);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_NE(::access((foreign + "/" + own()).c_str(), F_OK), 0) << "nothing made in it";
  }
}

}  // namespace
