// The build record: where it lives and with which modes, the skip rules, the
// records that cannot be used, and several writers at once (threads, child
// processes, a child killed in the middle).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_record.h"
#include "cache_folder.h"
#include "include_scan.h"
#include "test_support.h"
#include "verdict.h"

namespace fs = std::filesystem;
using namespace korvo::buildrecord;

namespace korvo::buildrecord {
// A failing comparison of states reads as words.
void PrintTo(SignatureState state, std::ostream* os) {
  switch (state) {
    case SignatureState::kSame:
      *os << "kSame";
      return;
    case SignatureState::kSameContent:
      *os << "kSameContent";
      return;
    case SignatureState::kChanged:
      *os << "kChanged";
      return;
  }
  *os << "SignatureState(" << static_cast<int>(state) << ")";
}
}  // namespace korvo::buildrecord

namespace {

const Target kTarget{"appserver.example", "1234", "ENV_PROD"};

int modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Sets a file's modification time an hour back, so that its signature is not
// racy and a check compares sizes and times only.
void ageFile(const std::string& path, int secondsBack = 3600) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsBack;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec mtimeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

void setMtime(const std::string& path, const struct timespec& when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

SourceEntry entryFor(const std::string& path, int dependencyCount, int messageCount) {
  SourceEntry e;
  e.key = path;
  e.path = path;
  e.name = fs::path(path).filename().string();
  e.settingsDigest = sha256Hex("settings");
  e.keyDigest = sha256Hex(path);
  e.checksum = 1234567.0;
  e.succeeded = true;
  e.dependenciesKnown = true;
  for (int i = 0; i < dependencyCount; ++i) {
    FileSignature s;
    s.present = i % 2 == 0;
    s.size = i;
    s.mtimeNs = 1'700'000'000'123'456'789 + i;
    s.ctimeNs = 1'700'000'000'987'654'321 + i;
    s.contentHash = s.present ? sha256Hex(std::to_string(i)) : "";
    e.dependencies.push_back({path + ".dep" + std::to_string(i), s});
  }
  for (int i = 0; i < messageCount; ++i)
    e.messages.push_back({i + 1, 2, 1, "Warning W" + std::to_string(i)});
  return e;
}

// Rows of one table, counted by a separate connection.
long long countRows(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

std::string integrity(const std::string& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

// --- where the record lives ------------------------------------------------

TEST(CacheFolder, ResolvedFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"PLEXAC_CACHE_DIR", "/c/own"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/c/own"},
      {{{"PLEXAC_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/plexac"},
      {{{"XDG_CACHE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.cache/plexac"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache/plexac"},
      {{{"HOME", "/h"}}, "/h/.cache/plexac"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string got = resolveCacheFolder(
        [&c](const std::string& name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        &why);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(why.empty(), !c.expected.empty()) << why;
  }
}

// What every program that compiles opens: the target's record in the cache
// folder the environment names, or a record that says why there is none.
TEST(CacheFolder, TheTargetsRecordIsOpenedThere) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache/plexac");
  const auto lookup = [&folder](const std::string& name) -> std::optional<std::string> {
    if (name == "PLEXAC_CACHE_DIR") return folder;
    return std::nullopt;
  };
  const auto record = BuildRecord::openInCacheFolder(lookup, kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  EXPECT_EQ(record->file(), folder + "/" + recordFileName(kTarget));
  EXPECT_EQ(modeOf(folder), 0700);

  const auto none = BuildRecord::openInCacheFolder(
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, kTarget);
  EXPECT_FALSE(none->usable());
  EXPECT_EQ(none->problem(),
            "build record not used: no cache folder: neither PLEXAC_CACHE_DIR, XDG_CACHE_HOME nor "
            "HOME is set");
  EXPECT_EQ(none->file(), "");
}

TEST(BuildRecordFile, ModesNameAndNoSecrets) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  const std::string secret = "Pa55w0rd-Xq7";
  const Target target{"secret-host.example", "4711", "SECRET_ENV"};
  {
    const mode_t old = ::umask(0);  // what SQLite would otherwise hand on
    auto record = BuildRecord::open(folder, target);
    ::umask(old);
    ASSERT_TRUE(record->usable()) << record->problem();
    EXPECT_EQ(record->problem(), "");
    EXPECT_EQ(record->file(), folder + "/" + recordFileName(target));
    EXPECT_EQ(recordFileName(target),
              recordFileName(Target{"secret-host.example", "4711", "SECRET_ENV"}));
    EXPECT_NE(recordFileName(target),
              recordFileName(Target{"secret-host.example", "4711", "OTHER"}));
    EXPECT_EQ(record->file().find("secret-host"), std::string::npos);
    EXPECT_EQ(record->file().find("SECRET_ENV"), std::string::npos);

    CompileSettings settings;
    settings.name = "a.prg";
    settings.preprocessorArguments = {"/DPASSWORD=" + secret};
    SourceEntry e = entryFor(dir.file("src/a.prg"), 2, 1);
    e.settingsDigest = settingsDigest(settings);
    e.keyDigest = keyDigest("text sent " + secret, e.settingsDigest);
    ASSERT_TRUE(record->record(e));
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(modeOf(record->file() + suffix), 0600) << suffix;
    EXPECT_EQ(modeOf(folder), 0700);
    // Settings and the bytes sent enter only as digests.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string bytes = plexa_test::readFile(record->file() + suffix);
      EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
    }
  }
  // A looser file of this user is tightened when opened again.
  ::chmod((folder + "/" + recordFileName(target)).c_str(), 0644);
  auto again = BuildRecord::open(folder, target);
  ASSERT_TRUE(again->usable()) << again->problem();
  EXPECT_EQ(modeOf(again->file()), 0600);
  EXPECT_TRUE(again->lookup(dir.file("src/a.prg")).has_value());
}

TEST(BuildRecordFile, RoundTrip) {
  plexa_test::TempDir dir;
  auto record = BuildRecord::open(dir.file("cache"), kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  EXPECT_FALSE(record->lookup("/p/a.prg").has_value());
  SourceEntry a = entryFor("/p/a.prg", 4, 2);
  a.messages.push_back({-1, 0, 1, std::string("Latin-1 \xe9 and a NUL \0 inside", 28)});
  const SourceEntry b = entryFor("/p/b.prg", 0, 0);
  ASSERT_TRUE(record->record(a));
  ASSERT_TRUE(record->record(b));
  auto got = record->lookup("/p/a.prg");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, a.name);
  EXPECT_EQ(got->settingsDigest, a.settingsDigest);
  EXPECT_EQ(got->keyDigest, a.keyDigest);
  EXPECT_EQ(got->checksum, a.checksum);
  EXPECT_TRUE(got->succeeded);
  EXPECT_EQ(got->messages, a.messages);
  EXPECT_EQ(got->dependencies, a.dependencies);

  // A new record of the path replaces the old one whole.
  SourceEntry a2 = entryFor("/p/a.prg", 1, 0);
  a2.succeeded = false;
  ASSERT_TRUE(record->record(a2));
  got = record->lookup("/p/a.prg");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->succeeded);
  EXPECT_TRUE(got->messages.empty());
  EXPECT_EQ(got->dependencies, a2.dependencies);

  const auto all = record->loadAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("/p/b.prg").dependencies, b.dependencies);
  EXPECT_EQ(all.at("/p/a.prg").dependencies, a2.dependencies);

  // A compile that starts takes the success back until it is acknowledged.
  ASSERT_TRUE(record->invalidate("/p/b.prg"));
  EXPECT_FALSE(record->lookup("/p/b.prg")->succeeded);
}

// --- the skip rules --------------------------------------------------------

// A project: src/main.prg includes common.ch, found in inc2 after missing in
// src/ and inc1; common.ch includes leaf.ch beside it.
struct Project {
  void setUp() {
    root = dir.path() + "/";
    fs::create_directories(root + "src");
    fs::create_directories(root + "inc1");
    fs::create_directories(root + "inc2");
    plexa_test::writeFile(source(), "#include \"common.ch\"\nfunction main\n");
    plexa_test::writeFile(root + "inc2/common.ch", "#include \"leaf.ch\"\n#define A 1\n");
    plexa_test::writeFile(root + "inc2/leaf.ch", "#define B 2\n");
    for (const char* f : {"src/main.prg", "inc2/common.ch", "inc2/leaf.ch"}) ageFile(root + f);
    settings.name = "main.prg";
    settings.includeFolders = folders();
    settings.clientVersion = "1.0";
    record = BuildRecord::open(root + "cache", kTarget);
    ASSERT_TRUE(record->usable()) << record->problem();
    compile(true);
  }

  std::string source() const { return root + "src/main.prg"; }
  std::vector<std::string> folders() const { return {root + "src/", root + "inc1", root + "inc2"}; }

  // Records a compile of the source as it is now.
  void compile(bool succeeded) {
    const IncludeScan scan = scanSource(source(), folders());
    ASSERT_TRUE(scan.resolved) << scan.unresolved;
    SourceEntry e;
    e.key = source();
    e.path = source();
    e.name = "main.prg";
    e.settingsDigest = settingsDigest(settings);
    e.keyDigest = keyDigest(plexa_test::readFile(source()), e.settingsDigest);
    e.checksum = kChecksum;
    e.succeeded = succeeded;
    e.dependenciesKnown = true;
    e.dependencies = scan.dependencies;
    e.messages = {{3, 1, 1, "Variable X is never used"}};
    ASSERT_TRUE(record->record(e));
  }

  Verdict check(StatCache* cache = nullptr) {
    const auto entry = record->lookup(source());
    return checkBeforePreprocessing(entry ? &*entry : nullptr, record->usable(),
                                    settingsDigest(settings), kChecksum, cache);
  }

  static constexpr double kChecksum = 3141592.0;
  plexa_test::TempDir dir;
  std::string root;
  CompileSettings settings;
  std::unique_ptr<BuildRecord> record;
};

class SkipRules : public ::testing::Test, public Project {
 protected:
  void SetUp() override { setUp(); }
};

TEST(SkipRuleTable, OneChangeEach) {
  struct Case {
    const char* what;
    std::function<void(Project&)> change;
    Reason reason;
    std::string path;  // the include named, below the project
  };
  const Case cases[] = {
      {"unchanged", [](Project&) {}, Reason::kUpToDate, ""},
      {"include content changed, same size and modification time",
       [](Project& t) {
         const std::string leaf = t.root + "inc2/leaf.ch";
         const auto when = mtimeOf(leaf);
         plexa_test::writeFile(leaf, "#define B 3\n");
         setMtime(leaf, when);
       },
       Reason::kIncludeChanged, "inc2/leaf.ch"},
      {"include changed",
       [](Project& t) { plexa_test::writeFile(t.root + "inc2/common.ch", "x\n"); },
       Reason::kIncludeChanged, "inc2/common.ch"},
      {"include removed", [](Project& t) { fs::remove(t.root + "inc2/leaf.ch"); },
       Reason::kIncludeChanged, "inc2/leaf.ch"},
      {"a file appears earlier on the search path",
       [](Project& t) { plexa_test::writeFile(t.root + "inc1/common.ch", ""); },
       Reason::kIncludeAppeared, "inc1/common.ch"},
      {"source changed, same size and time",
       [](Project& t) {
         const auto when = mtimeOf(t.source());
         plexa_test::writeFile(t.source(), "#include \"common.ch\"\nfunction mbin\n");
         setMtime(t.source(), when);
       },
       Reason::kSourceChanged, ""},
      {"failed last time", [](Project& t) { t.compile(false); }, Reason::kFailedLastTime, ""},
      {"compile started, never acknowledged", [](Project& t) { t.record->invalidate(t.source()); },
       Reason::kFailedLastTime, ""},
      {"settings changed", [](Project& t) { t.settings.preprocessorArguments = {"/DDEBUG"}; },
       Reason::kSettingsChanged, ""},
      {"client version changed", [](Project& t) { t.settings.clientVersion = "1.1"; },
       Reason::kSettingsChanged, ""},
      {"include folders changed", [](Project& t) { t.settings.includeFolders.pop_back(); },
       Reason::kSettingsChanged, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.setUp();
    c.change(p);
    const Verdict v = p.check();
    EXPECT_EQ(v.reason, c.reason) << explain(v);
    EXPECT_EQ(v.path, c.path.empty() ? "" : p.root + c.path);
    StatCache cache;  // one run's stat() results: the same verdict, asked twice
    EXPECT_EQ(p.check(&cache).reason, c.reason);
    EXPECT_EQ(p.check(&cache).reason, c.reason);
  }
}

// The digest worked out once per folder and finished per name is the digest
// of the whole settings, and every field still moves it.
TEST(SettingsDigest, InTwoStepsIsTheSame) {
  CompileSettings base;
  base.name = "A.PRW";
  base.includeFolders = {"/p/src/", "/p/inc"};
  base.preprocessorArguments = {"/DX=1", "/w"};
  base.clientVersion = "1.0";
  struct Case {
    const char* what;
    std::function<void(CompileSettings&)> change;
  };
  const Case cases[] = {
      {"as it is", [](CompileSettings&) {}},
      {"another name", [](CompileSettings& s) { s.name = "B.PRW"; }},
      {"an empty name", [](CompileSettings& s) { s.name.clear(); }},
      {"a working folder", [](CompileSettings& s) { s.workingFolder = "/w"; }},
      {"include folders in another order",
       [](CompileSettings& s) { std::swap(s.includeFolders[0], s.includeFolders[1]); }},
      {"no include folders", [](CompileSettings& s) { s.includeFolders.clear(); }},
      {"a folder split in two",
       [](CompileSettings& s) {
         s.includeFolders = {"/p/src/", "/p", "inc"};
       }},
      {"another argument", [](CompileSettings& s) { s.preprocessorArguments.push_back("/DY"); }},
      {"another version", [](CompileSettings& s) { s.clientVersion = "1.1"; }},
      {"a name with a colon and digits", [](CompileSettings& s) { s.name = "12:A.PRW"; }},
  };
  std::set<std::string> digests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileSettings s = base;
    c.change(s);
    const std::string whole = settingsDigest(s);
    EXPECT_EQ(settingsDigestOf(s.name, settingsAfterName(s)), whole);
    digests.insert(whole);
  }
  EXPECT_EQ(digests.size(), std::size(cases)) << "each change gives another digest";
}

TEST_F(SkipRules, SameContentUnderANewTimeIsRefreshed) {
  ageFile(root + "inc2/leaf.ch", 60);  // only the time moves
  Verdict v = check();
  ASSERT_EQ(v.reason, Reason::kUpToDate) << explain(v);
  ASSERT_EQ(v.refreshed.size(), 1u);
  EXPECT_EQ(v.refreshed[0].path, root + "inc2/leaf.ch");
  ASSERT_TRUE(record->refresh(source(), v.refreshed));
  v = check();
  EXPECT_EQ(v.reason, Reason::kUpToDate);
  EXPECT_TRUE(v.refreshed.empty()) << "the new signature was stored";
  const auto entry = record->lookup(source());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->dependencies[2].signature.mtimeNs,
            mtimeOf(root + "inc2/leaf.ch").tv_sec * 1'000'000'000LL +
                mtimeOf(root + "inc2/leaf.ch").tv_nsec);
}

TEST_F(SkipRules, ARacyFileIsComparedByContent) {
  // Written just now: the signature cannot trust size and times.
  plexa_test::writeFile(root + "inc2/leaf.ch", "#define B 4\n");
  compile(true);
  auto entry = record->lookup(source());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->dependencies[2].signature.racy);
  EXPECT_EQ(check().reason, Reason::kUpToDate);
  // A same-size rewrite within the same tick: size and time alike, content not.
  const auto when = mtimeOf(root + "inc2/leaf.ch");
  plexa_test::writeFile(root + "inc2/leaf.ch", "#define B 5\n");
  setMtime(root + "inc2/leaf.ch", when);
  EXPECT_EQ(check().reason, Reason::kIncludeChanged);
}

TEST_F(SkipRules, AfterPreprocessingTheKeyDecides) {
  auto entry = record->lookup(source());
  ASSERT_TRUE(entry);
  const std::string digest = settingsDigest(settings);
  const std::string sameKey = keyDigest(plexa_test::readFile(source()), digest);
  const Verdict unknown{Reason::kIncludesUnknown, "", {}};
  EXPECT_EQ(checkAfterPreprocessing(&*entry, true, sameKey, kChecksum, unknown).reason,
            Reason::kUpToDate);
  const Verdict changed =
      checkAfterPreprocessing(&*entry, true, keyDigest("other", digest), kChecksum, unknown);
  EXPECT_EQ(changed.reason, Reason::kSourceChanged);
  EXPECT_EQ(explain(changed), "changed");
  const Verdict include{Reason::kIncludeChanged, "/x.ch", {}};
  EXPECT_EQ(explain(checkAfterPreprocessing(&*entry, true, keyDigest("other", digest), kChecksum,
                                            include)),
            "include /x.ch changed");
  // The same key for another checksum is not the compile the server holds.
  EXPECT_NE(checkAfterPreprocessing(&*entry, true, sameKey, kChecksum + 1, unknown).reason,
            Reason::kUpToDate);
  // An entry whose includes were not known is never skipped before preprocessing.
  entry->dependenciesKnown = false;
  EXPECT_EQ(checkBeforePreprocessing(&*entry, true, digest, kChecksum).reason,
            Reason::kIncludesUnknown);
  EXPECT_EQ(checkBeforePreprocessing(nullptr, true, digest, kChecksum).reason, Reason::kNew);
  EXPECT_EQ(checkBeforePreprocessing(&*entry, false, digest, kChecksum).reason, Reason::kNoRecord);
  EXPECT_EQ(explain(Verdict{Reason::kServerHoldsOther, "", {}}),
            "the server holds another version");
}

// --- records that cannot be used -------------------------------------------

struct BadRecordCase {
  const char* name;
  // Spoils the record file of kTarget in the cache folder, or holds it.
  std::function<void(const std::string& file, sqlite3*& holder)> spoil;
  bool usable;         // a new record was started instead
  const char* reason;  // part of problem()
};

void makeDatabase(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

const BadRecordCase kBadRecords[] = {
    {"garbage",
     [](const std::string& f, sqlite3*&) { plexa_test::writeFile(f, std::string(8192, 'x')); },
     true, "was damaged"},
    {"truncated",
     [](const std::string& f, sqlite3*&) {
       const std::string bytes = plexa_test::readFile(f);
       plexa_test::writeFile(f, bytes.substr(0, 4096 + 100));
     },
     true, "was damaged"},
    {"foreign_version",
     [](const std::string& f, sqlite3*&) {
       fs::remove(f);
       makeDatabase(f,
                    "PRAGMA application_id=1347961426; PRAGMA user_version=99; CREATE TABLE t(x);");
     },
     false, "version 99"},
    {"another_program",
     [](const std::string& f, sqlite3*&) {
       fs::remove(f);
       makeDatabase(f, "CREATE TABLE notes(text);");
     },
     false, "not a build record"},
    {"a_folder_in_its_place",
     [](const std::string& f, sqlite3*&) {
       fs::remove(f);
       fs::create_directory(f);
     },
     false, "not a regular file"},
    {"a_symbolic_link",
     [](const std::string& f, sqlite3*&) {
       fs::rename(f, f + ".real");
       fs::create_symlink(f + ".real", f);
     },
     false, "symbolic link"},
    {"locked_out",
     [](const std::string& f, sqlite3*& holder) {
       ASSERT_EQ(sqlite3_open(f.c_str(), &holder), SQLITE_OK);
       ASSERT_EQ(sqlite3_exec(holder,
                              "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                              "UPDATE sources SET succeeded = succeeded;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK)
           << sqlite3_errmsg(holder);
     },
     false, "locked by another program"},
};

void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.name; }

class BadRecords : public ::testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecords, OneReasonAndNoSkip) {
  const BadRecordCase& c = GetParam();
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  std::string file;
  {
    auto record = BuildRecord::open(folder, kTarget);
    ASSERT_TRUE(record->usable()) << record->problem();
    ASSERT_TRUE(record->record(entryFor("/p/a.prg", 2, 1)));
    file = record->file();
  }
  sqlite3* holder = nullptr;
  c.spoil(file, holder);
  OpenOptions options;
  options.busyTimeoutMs = 200;
  auto record = BuildRecord::open(folder, kTarget, options);
  const std::string problem = record->problem();
  EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
  EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(record->usable(), c.usable);
  const auto entry = record->lookup("/p/a.prg");
  EXPECT_FALSE(entry.has_value()) << "nothing of the old record is trusted";
  EXPECT_NE(checkBeforePreprocessing(entry ? &*entry : nullptr, record->usable(),
                                     sha256Hex("settings"), 1234567.0)
                .reason,
            Reason::kUpToDate);
  if (c.usable) {
    EXPECT_TRUE(fs::exists(file + ".damaged"));
    EXPECT_TRUE(record->record(entryFor("/p/a.prg", 1, 0))) << "the new record takes compiles";
    EXPECT_EQ(integrity(file), "ok");
  } else {
    EXPECT_FALSE(record->record(entryFor("/p/a.prg", 1, 0)));
    EXPECT_FALSE(record->invalidate("/p/a.prg"));
    EXPECT_TRUE(record->loadAll().empty());
  }
  sqlite3_close(holder);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadRecords, ::testing::ValuesIn(kBadRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage deep in the file, which the opening does not look at: the read of
// the run's entries meets it, gives nothing, and the record is set aside and
// started anew, for the lookup of one entry as for the read of all.
struct DeepDamageCase {
  const char* name;
  bool readAll;
};

class DeepDamage : public ::testing::TestWithParam<DeepDamageCase> {};

TEST_P(DeepDamage, TheReadThatMeetsItSetsTheRecordAside) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  std::string file;
  {
    auto record = BuildRecord::open(folder, kTarget);
    ASSERT_TRUE(record->usable()) << record->problem();
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(record->record(entryFor("/p/s" + std::to_string(i) + ".prg", 8, 2)));
    file = record->file();
  }
  // The last page of the file (a table's page, well past the first ones)
  // overwritten with bytes that are no page at all.
  const std::string bytes = plexa_test::readFile(file);
  ASSERT_GT(bytes.size(), 16u * 4096u) << "the tables must span many pages";
  plexa_test::writeFile(file, bytes.substr(0, bytes.size() - 4096) + std::string(4096, '\xA5'));

  auto record = BuildRecord::open(folder, kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  if (GetParam().readAll) {
    EXPECT_TRUE(record->loadAll().empty());
  } else {
    // Every path's rows are read, until one meets the damaged page.
    bool found = true;
    for (int i = 0; i < 200 && found && record->problem().empty(); ++i)
      found = record->lookup("/p/s" + std::to_string(i) + ".prg").has_value();
  }
  const std::string problem = record->problem();
  EXPECT_NE(problem.find("was damaged"), std::string::npos) << problem;
  EXPECT_TRUE(fs::exists(file + ".damaged"));
  // A new, empty record takes the run's compiles.
  EXPECT_TRUE(record->usable());
  EXPECT_TRUE(record->loadAll().empty());
  EXPECT_TRUE(record->record(entryFor("/p/s1.prg", 1, 0)));
  EXPECT_TRUE(record->lookup("/p/s1.prg").has_value());
  EXPECT_EQ(integrity(file), "ok");
}

INSTANTIATE_TEST_SUITE_P(Reads, DeepDamage,
                         ::testing::Values(DeepDamageCase{"ReadAll", true},
                                           DeepDamageCase{"LookupOne", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildRecordWrites, AFailedWriteEndsTheRecordsUse) {
  plexa_test::TempDir dir;
  OpenOptions options;
  options.busyTimeoutMs = 200;
  auto record = BuildRecord::open(dir.file("cache"), kTarget, options);
  ASSERT_TRUE(record->record(entryFor("/p/a.prg", 1, 0)));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(record->file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(record->invalidate("/p/a.prg")) << "another writer holds the lock past the timeout";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(record->usable());
  EXPECT_NE(record->problem().find("cannot mark a compile as started"), std::string::npos)
      << record->problem();
  EXPECT_FALSE(record->lookup("/p/a.prg").has_value())
      << "no skip after a write that may be missing";
  EXPECT_FALSE(BuildRecord::none("no cache folder")->usable());
}

// --- several writers --------------------------------------------------------

TEST(BuildRecordWriters, ThreadsOnOneObjectAndOnTwo) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  auto shared = BuildRecord::open(folder, kTarget);
  auto second = BuildRecord::open(folder, kTarget);
  ASSERT_TRUE(shared->usable() && second->usable());
  constexpr int kPerThread = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    BuildRecord* r = t == 3 ? second.get() : shared.get();
    threads.emplace_back([r, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string path = "/p/t" + std::to_string(t) + "_" + std::to_string(i) + ".prg";
        EXPECT_TRUE(r->record(entryFor(path, 3, 1)));
        EXPECT_TRUE(r->lookup(path).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto all = shared->loadAll();
  EXPECT_EQ(all.size(), 4u * kPerThread);
  for (const auto& [path, e] : all)
    EXPECT_EQ(e.dependencies, entryFor(path, 3, 1).dependencies) << path;
  EXPECT_EQ(integrity(shared->file()), "ok");
}

// What a run read at its start still stands unless another program (another
// connection) changed that very entry: its own writes and another's writes of
// other entries leave it standing, another's new compile of it or a cleared
// entry do not.
TEST(BuildRecordWriters, AnEntryReadAtTheStartStandsUntilAnotherWritesIt) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  OpenOptions everyTime;
  everyTime.versionIntervalMs = 0;
  auto mine = BuildRecord::open(folder, kTarget, everyTime);
  auto other = BuildRecord::open(folder, kTarget);
  ASSERT_TRUE(mine->usable() && other->usable());
  ASSERT_TRUE(mine->record(entryFor("/p/a.prg", 1, 0)));
  ASSERT_TRUE(mine->record(entryFor("/p/b.prg", 1, 0)));
  std::int64_t version = -1;
  const auto loaded = mine->loadAll(&version);
  ASSERT_GE(version, 0);
  const SourceEntry& a = loaded.at("/p/a.prg");

  ASSERT_TRUE(mine->record(entryFor("/p/c.prg", 1, 0)));
  EXPECT_TRUE(mine->unchangedSince(a, version)) << "its own write";
  ASSERT_TRUE(other->record(entryFor("/p/b.prg", 2, 0)));
  EXPECT_TRUE(mine->unchangedSince(a, version)) << "another's write of another entry";

  SourceEntry recompiled = entryFor("/p/a.prg", 1, 0);
  recompiled.keyDigest = sha256Hex("other bytes");
  ASSERT_TRUE(other->record(recompiled));
  EXPECT_FALSE(mine->unchangedSince(a, version)) << "another's compile of it";

  ASSERT_TRUE(other->record(a));
  EXPECT_TRUE(mine->unchangedSince(a, version)) << "the same compile again";
  ASSERT_TRUE(other->invalidate("/p/a.prg"));
  EXPECT_FALSE(mine->unchangedSince(a, version)) << "cleared before a send";
  EXPECT_FALSE(BuildRecord::none("off")->unchangedSince(a, version));
}

// A child that opens the record itself and records `count` entries named
// after `tag`, writing one byte to `report` after each commit.
pid_t recordInChild(const std::string& folder, const std::string& tag, int count, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto record = BuildRecord::open(folder, kTarget);
  if (!record->usable()) {
    std::fprintf(stderr, "child %s: %s\n", tag.c_str(), record->problem().c_str());
    ::_exit(2);
  }
  for (int i = 0; count < 0 || i < count; ++i) {
    if (!record->record(entryFor("/p/" + tag + std::to_string(i) + ".prg", 3, 1))) ::_exit(3);
    if (report >= 0 && ::write(report, "x", 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BuildRecordWriters, ProcessesFromAnEmptyFolder) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  // They make the record at the same moment and write at once.
  std::vector<pid_t> children;
  for (const char* tag : {"a", "b", "c"}) children.push_back(recordInChild(folder, tag, 100, -1));
  for (pid_t child : children)
    EXPECT_EQ(waitChild(child), 0) << "2: no usable record, 3: a write failed";
  auto record = BuildRecord::open(folder, kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  EXPECT_EQ(record->loadAll().size(), 300u);
  EXPECT_EQ(integrity(record->file()), "ok");
}

TEST(BuildRecordWriters, AKilledWriterLeavesWhatItCommitted) {
  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = recordInChild(folder, "k", -1, pipeFds[1]);
  ::close(pipeFds[1]);
  // Kill it once it reported 40 commits (bounded: the child records forever).
  int reported = 0;
  char byte;
  while (reported < 40 && ::read(pipeFds[0], &byte, 1) == 1) ++reported;
  ::kill(child, SIGKILL);
  while (::read(pipeFds[0], &byte, 1) == 1) ++reported;
  ::close(pipeFds[0]);
  EXPECT_EQ(waitChild(child), -1);
  ASSERT_GE(reported, 40);

  auto record = BuildRecord::open(folder, kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  EXPECT_EQ(record->problem(), "");
  const auto all = record->loadAll();
  // Every reported commit is there; at most the one in flight beyond them.
  EXPECT_GE(all.size(), static_cast<std::size_t>(reported));
  EXPECT_LE(all.size(), static_cast<std::size_t>(reported) + 1);
  for (int i = 0; i < reported; ++i)
    EXPECT_EQ(all.count("/p/k" + std::to_string(i) + ".prg"), 1u) << i;
  for (const auto& [path, e] : all) {
    EXPECT_EQ(e.dependencies.size(), 3u) << path << ": a half-written entry";
    EXPECT_EQ(e.messages.size(), 1u) << path;
  }
  EXPECT_EQ(countRows(record->file(), "SELECT count(*) FROM dependencies"),
            static_cast<long long>(3 * all.size()));
  EXPECT_EQ(integrity(record->file()), "ok");
}

// The readers of an include file: the sources whose resolved scan read it,
// whatever the spelling of the path; an absent candidate at the same path, or
// an entry whose scan was not resolved, is no reader.
TEST(BuildRecordReaders, TheSourcesThatReadAnInclude) {
  plexa_test::TempDir dir;
  auto record = BuildRecord::open(dir.file("cache"), kTarget);
  ASSERT_TRUE(record->usable()) << record->problem();
  FileSignature present;
  present.present = true;
  present.contentHash = sha256Hex("x");
  const FileSignature absent;
  const auto entry = [&](const std::string& path, std::vector<Dependency> includes,
                         bool known = true) {
    SourceEntry e = entryFor(path, 0, 0);
    e.dependenciesKnown = known;
    e.dependencies.push_back({path, present});
    for (auto& d : includes) e.dependencies.push_back(std::move(d));
    ASSERT_TRUE(record->record(e));
  };
  entry("/p/b.prw", {{"/p/inc/plexa.ch", present}});
  entry("/p/a.prw", {{"/p/sub/../inc/plexa.ch", present}, {"/p/inc/other.ch", present}});
  entry("/p/c.prw", {{"/p/inc/plexa.ch", absent}, {"/lib/plexa.ch", present}});
  entry("/p/d.prw", {{"/p/inc/plexa.ch", present}}, false);
  entry("/p/inc/plexa.ch", {});  // the include's own entry reads nothing
  {
    // Stored below the project's root /q, as a run with a root stores them:
    // the reader is named by its absolute path, never by its program key.
    SourceEntry e = entryFor("src/e.prw", 0, 0);
    e.key = "E.PRW";
    e.compiledFrom = "/q/src/e.prw";
    e.dependencies.push_back({"src/e.prw", present});
    e.dependencies.push_back({"inc/plexa.ch", present});
    ASSERT_TRUE(record->record(e));
  }

  struct Case {
    std::string include;
    std::vector<std::string> readers;
  };
  const std::vector<Case> cases = {
      {"/p/inc/plexa.ch", {"/p/a.prw", "/p/b.prw"}},
      {"/p/./inc//plexa.ch", {"/p/a.prw", "/p/b.prw"}},
      {"/p/inc/other.ch", {"/p/a.prw"}},
      {"/lib/plexa.ch", {"/p/c.prw"}},
      {"/p/inc/PLEXA.CH", {}},
      {"/p/inc/unknown.ch", {}},
      {"/q/inc/plexa.ch", {"/q/src/e.prw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    EXPECT_EQ(record->readersOf(c.include), c.readers);
  }
  EXPECT_TRUE(BuildRecord::none("no record")->readersOf("/p/inc/plexa.ch").empty());
}

}  // namespace

// One recorded signature against the file as it is, where only one of size,
// times or bytes differs: the comparison must see each alone.
TEST(FileSignatures, EachPartOfASignatureIsCompared) {
  plexa_test::TempDir dir;
  const std::string file = dir.file("leaf.ch");
  plexa_test::writeFile(file, "#define B 2\n");
  ageFile(file);
  std::string text, why;
  FileSignature now;
  ASSERT_TRUE(readSigned(file, text, now, why)) << why;
  ASSERT_FALSE(now.racy) << "written an hour ago";
  struct Case {
    const char* what;
    std::function<void(FileSignature&)> recorded;  // how the record differs from now
    SignatureState state;
  };
  const std::string otherBytes = sha256Hex("#define B 3\n");
  const Case cases[] = {
      {"as recorded", [](FileSignature&) {}, SignatureState::kSame},
      {"another change time, other bytes",
       [&](FileSignature& s) {
         s.ctimeNs -= 1;
         s.contentHash = otherBytes;
       },
       SignatureState::kChanged},
      {"another change time, the same bytes", [](FileSignature& s) { s.ctimeNs -= 1; },
       SignatureState::kSameContent},
      {"another modification time, other bytes",
       [&](FileSignature& s) {
         s.mtimeNs -= 1;
         s.contentHash = otherBytes;
       },
       SignatureState::kChanged},
      {"racy, size and times alike, other bytes",
       [&](FileSignature& s) {
         s.racy = true;
         s.contentHash = otherBytes;
       },
       SignatureState::kChanged},
      {"racy, the same bytes", [](FileSignature& s) { s.racy = true; },
       SignatureState::kSameContent},
      {"another size", [](FileSignature& s) { s.size += 1; }, SignatureState::kChanged},
      {"recorded absent", [](FileSignature& s) { s = absentSignature(); },
       SignatureState::kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSignature recorded = now;
    c.recorded(recorded);
    FileSignature current;
    EXPECT_EQ(checkSignature(file, recorded, &current), c.state);
    StatCache cache;
    EXPECT_EQ(checkSignature(file, recorded, &current, &cache), c.state) << "through the cache";
  }
}

// Every input of the settings digest counts, the order of the include
// folders (the search order) among them.
TEST(SettingsDigest, EveryFieldAndTheFolderOrderCount) {
  CompileSettings base;
  base.name = "a.prw";
  base.includeFolders = {"/p/inc1", "/p/inc2"};
  base.preprocessorArguments = {"-DX", "preprocessor library: /lib/libsrcprep.so 1 2 3 abc"};
  base.clientVersion = "1.0";
  struct Case {
    const char* what;
    std::function<void(CompileSettings&)> change;
  };
  const Case cases[] = {
      {"include folders in the other order",
       [](CompileSettings& s) { std::swap(s.includeFolders[0], s.includeFolders[1]); }},
      {"one include folder less", [](CompileSettings& s) { s.includeFolders.pop_back(); }},
      {"another preprocessor library",
       [](CompileSettings& s) {
         s.preprocessorArguments[1] = "preprocessor library: /lib/libsrcprep.so 1 2 3 abd";
       }},
      {"another name", [](CompileSettings& s) { s.name = "A.PRW"; }},
      {"another client", [](CompileSettings& s) { s.clientVersion = "1.1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileSettings changed = base;
    c.change(changed);
    EXPECT_NE(settingsDigest(changed), settingsDigest(base));
  }
}

// A record whose tables are gone passes SQLite's quick check; reading it
// must end its use with the reason, never give an empty, usable record.
TEST(BuildRecordFile, ARecordWithoutItsTableIsUnusable) {
  for (const char* table : {"sources", "dependencies", "messages"}) {
    SCOPED_TRACE(table);
    plexa_test::TempDir dir;
    const std::string folder = dir.file("cache");
    {
      auto record = BuildRecord::open(folder, kTarget);
      ASSERT_TRUE(record->record(entryFor("/p/a.prg", 2, 1)));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/" + recordFileName(kTarget)).c_str(), &db), SQLITE_OK);
    const std::string drop = std::string("DROP TABLE ") + table;
    ASSERT_EQ(sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto record = BuildRecord::open(folder, kTarget);
    EXPECT_TRUE(record->loadAll().empty());
    EXPECT_FALSE(record->usable());
    EXPECT_NE(record->problem().find(table), std::string::npos) << record->problem();
  }
}

// One record for a target however its names are spelled, as the server
// tells targets apart; one entry per program name in any letter case.
TEST(BuildRecordFile, TheTargetAndTheNameAsTheServerKeysThem) {
  EXPECT_EQ(recordFileName({"AppServer.Example", "07890", "ENV3"}),
            recordFileName({"appserver.example", "7890", "env3"}));
  EXPECT_NE(recordFileName({"appserver.example", "7890", "env3"}),
            recordFileName({"appserver.example", "7891", "env3"}));
  EXPECT_EQ(programKey("Customer.prw"), programKey("CUSTOMER.PRW"));
  EXPECT_NE(programKey("Customer.prw"), programKey("Customer.prx"));

  plexa_test::TempDir dir;
  const std::string folder = dir.file("cache");
  {
    auto upper = BuildRecord::open(folder, {"host", "1", "ENV3"});
    SourceEntry e = entryFor("/p/a.prg", 1, 0);
    e.key = programKey("A.PRG");
    ASSERT_TRUE(upper->record(e));
  }
  auto lower = BuildRecord::open(folder, {"HOST", "1", "env3"});
  ASSERT_TRUE(lower->usable()) << lower->problem();
  EXPECT_TRUE(lower->lookup(programKey("a.prg")).has_value());
}
