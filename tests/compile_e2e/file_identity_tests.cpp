// What an incremental run knows of a file is the file the preprocessor and
// the server read, against plexa-devserver (its log and its RPO are the
// truth of what was sent and held): a name switched by a link to another
// file of the same size and the same times, an include folder given through
// "link/..", a cache folder that others share, and a FIFO where a file was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "message_ids.h"
#include "test_peer.h"

namespace fs = std::filesystem;
using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using korvo::basic::MessageCompile;
using Names = std::multiset<std::string>;

namespace {

// Writes a file, making the folders above it.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  plexa_test::writeFile(path, text);
}

// The names the server compiled or stored since `seen` bytes of its log.
Names sentIn(const std::string& log) {
  static const std::regex line(R"(\] (?:compile|resource) (\S+) (?:ok|failed))");
  Names out;
  std::istringstream in(log);
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_search(text, m, line)) out.insert(m[1]);
  return out;
}

// An RPO entry by a file name (the RPO keeps names in its own case).
template <class Map>
typename Map::mapped_type byName(const Map& rpo, const std::string& name) {
  for (const auto& [key, value] : rpo)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

// Gives every file below `root` (links followed) the same modification time,
// an hour back: then size and times of two files of the same size are alike,
// and a check that trusts them runs its stat-only path. The change times are
// set by the kernel; the files are touched together until they agree too, as
// far as the clock lets them (the identity must tell the files apart even
// then). True when the change times of `alike` agree.
bool sameTimesBelow(const std::string& root, const std::vector<std::string>& alike) {
  struct timespec when {};
  ::clock_gettime(CLOCK_REALTIME, &when);
  when.tv_sec -= 3600;
  when.tv_nsec = 0;
  const struct timespec times[2] = {when, when};
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path().string());
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto& f : files) ::utimensat(AT_FDCWD, f.c_str(), times, 0);
    std::set<std::pair<long, long>> ctimes;
    for (const auto& f : alike) {
      struct stat info {};
      ::stat(f.c_str(), &info);
      ctimes.insert({info.st_ctim.tv_sec, info.st_ctim.tv_nsec});
    }
    if (ctimes.size() <= 1) return true;
  }
  return false;
}

// Points the link `link` at `target` in one step, as a release switch does.
void relink(const std::string& link, const std::string& target) {
  const std::string next = link + ".next";
  fs::create_symlink(target, next);
  fs::rename(next, link);
}

std::string source(const std::string& name) {
  return "#include \"common.ch\"\n\nUser Function " + name + "()\nReturn MARK\n";
}

std::string include(const std::string& mark) { return "#define MARK \"" + mark + "\"\n"; }

struct Outcome {
  ClientRun client;
  Names sent;
  std::vector<std::string> warnings;           // "plexac: warning: ..." lines
  std::map<std::string, std::string> reasons;  // --explain, by path
};

class FileIdentity : public ::testing::Test {
 protected:
  // plexac --incremental --explain on `task`, with the fixture's cache folder
  // unless `env` names another.
  Outcome run(const std::vector<std::string>& task,
              const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> runEnv = {{"PLEXAC_CACHE_DIR", tmp.file("cache")},
                                                 {"PLEXAC_INCREMENTAL", ""},
                                                 {"PLEXAC_PROGRESS", ""}};
    for (const auto& [k, v] : env) runEnv[k] = v;
    std::vector<std::string> args = task;
    args.insert(args.end(), {"--incremental", "--explain"});
    Outcome r;
    r.client = compile_e2e::runClient(server.port(), tmp.path(), args, "builder", "secret",
                                      "127.0.0.1", runEnv);
    EXPECT_FALSE(r.client.result.timedOut);
    const std::string log = server.log();
    r.sent = sentIn(log.substr(logSeen));
    logSeen = log.size();
    std::istringstream err(r.client.result.err);
    std::string line;
    const std::string explain = "plexac explain: ";
    while (std::getline(err, line)) {
      if (line.rfind("plexac: warning: ", 0) == 0) r.warnings.push_back(line);
      if (line.rfind(explain, 0) != 0) continue;
      const std::size_t colon = line.find(": ", explain.size());
      if (colon != std::string::npos)
        r.reasons[line.substr(explain.size(), colon - explain.size())] = line.substr(colon + 2);
    }
    return r;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  DevServer server{tmp.file("server")};
  std::size_t logSeen = 0;
};

#define EXPECT_CLEAN(r)                                                           \
  do {                                                                            \
    EXPECT_EQ((r).client.result.exitCode, 0) << (r).client.result.out;            \
    EXPECT_TRUE((r).client.reportParsed) << (r).client.result.out;                \
    EXPECT_EQ((r).client.report.size(), 0u) << (r).client.reportText;             \
    EXPECT_EQ((r).warnings, std::vector<std::string>{}) << (r).client.result.err; \
  } while (false)

}  // namespace

// A name that a link switches to another file of the same size, with the
// same modification time (and, as far as the clock lets the test make it,
// the same change time): an include, an include folder and a source. The
// run after the switch sends the source with the new text and the new file's
// own checksum; the run after that sends nothing.
TEST_F(FileIdentity, ALinkSwitchedToASameSizedFileWithEqualTimesIsSeen) {
  struct Case {
    const char* what;
    // Lays out the project below `root`; returns the task and the pair of
    // files whose times are made alike.
    std::function<std::vector<std::string>(const std::string& root)> layout;
    std::function<void(const std::string& root)> flip;
    std::vector<std::string> alike;  // below root
    bool sourceSwitched;             // the source's own file is another one
  };
  const std::vector<Case> cases = {
      {"an include file",
       [](const std::string& root) {
         // Both versions inside the include folder: an include is read only
         // from the project's folders.
         put(root + "/include/v1/common.ch", include("alpha"));
         put(root + "/include/v2/common.ch", include("omega"));
         fs::create_symlink(root + "/include/v1/common.ch", root + "/include/common.ch");
         put(root + "/src/A.prw", source("A"));
         return std::vector<std::string>{"--compileFolder", root + "/src", "--include",
                                         root + "/include"};
       },
       [](const std::string& root) {
         relink(root + "/include/common.ch", root + "/include/v2/common.ch");
       },
       {"include/v1/common.ch", "include/v2/common.ch"},
       false},
      {"an include folder",
       [](const std::string& root) {
         put(root + "/inc1/common.ch", include("alpha"));
         put(root + "/inc2/common.ch", include("omega"));
         fs::create_symlink(root + "/inc1", root + "/include");
         put(root + "/src/A.prw", source("A"));
         return std::vector<std::string>{"--compileFolder", root + "/src", "--include",
                                         root + "/include"};
       },
       [](const std::string& root) { relink(root + "/include", root + "/inc2"); },
       {"inc1/common.ch", "inc2/common.ch"},
       false},
      {"a source",
       [](const std::string& root) {
         put(root + "/include/common.ch", include("alpha"));
         put(root + "/v1/A.prw", "User Function A()\nReturn \"alpha\" // one\n");
         put(root + "/v2/A.prw", "User Function A()\nReturn \"omega\" // two\n");
         fs::create_directories(root + "/src");
         fs::create_symlink(root + "/v1/A.prw", root + "/src/A.prw");
         put(root + "/list.txt", root + "/src/A.prw\n");
         return std::vector<std::string>{"--compileFiles", root + "/list.txt", "--include",
                                         root + "/include"};
       },
       [](const std::string& root) { relink(root + "/src/A.prw", root + "/v2/A.prw"); },
       {"v1/A.prw", "v2/A.prw"},
       true},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string root = tmp.file("project" + std::to_string(k));
    const std::vector<std::string> task = c.layout(root);
    std::vector<std::string> alike;
    for (const auto& a : c.alike) alike.push_back(root + "/" + a);
    ASSERT_EQ(fs::file_size(alike[0]), fs::file_size(alike[1]));
    if (!sameTimesBelow(root, alike))
      std::cout << "[ note ] the change times of " << c.what
                << " differ; the switch is checked all the same\n";

    const Outcome first = run(task);
    EXPECT_CLEAN(first);
    EXPECT_EQ(first.sent, Names{"A.prw"});
    EXPECT_NE(byName(server.rpo(), "A.prw").find("\"alpha\""), std::string::npos);
    const std::uint32_t firstChecksum = byName(server.rpoChecksums(), "A.prw");
    EXPECT_EQ(run(task).sent, Names{}) << "nothing moved yet";

    c.flip(root);
    const Outcome second = run(task);
    EXPECT_CLEAN(second);
    EXPECT_EQ(second.sent, Names{"A.prw"}) << second.client.result.err;
    const std::string held = byName(server.rpo(), "A.prw");
    EXPECT_NE(held.find("\"omega\""), std::string::npos) << held;
    EXPECT_EQ(held.find("\"alpha\""), std::string::npos) << held;
    // The checksum is the source file's own: another one for another file.
    EXPECT_EQ(byName(server.rpoChecksums(), "A.prw") != firstChecksum, c.sourceSwitched);

    const Outcome third = run(task);
    EXPECT_CLEAN(third);
    EXPECT_EQ(third.sent, Names{});
  }
}

// An include folder named through a link and "..": the folder is the one the
// kernel reaches (the parent of the link's target), as the preprocessor
// opens it, not the one the text folds to.
TEST_F(FileIdentity, AnIncludeFolderThroughLinkAndDotDotIsTheKernels) {
  const std::string root = tmp.file("project");
  fs::create_directories(root + "/deep/target");
  fs::create_symlink(root + "/deep/target", root + "/link");
  put(root + "/deep/inc/common.ch", include("read"));  // what the kernel reaches
  put(root + "/inc/common.ch", include("folded"));     // what the text says
  put(root + "/src/A.prw", source("A"));
  const std::vector<std::string> task = {"--compileFolder", root + "/src", "--include",
                                         root + "/link/../inc"};
  sameTimesBelow(root, {});

  const Outcome first = run(task);
  EXPECT_CLEAN(first);
  EXPECT_EQ(first.sent, Names{"A.prw"});
  EXPECT_NE(byName(server.rpo(), "A.prw").find("\"read\""), std::string::npos);

  struct Step {
    const char* what;
    std::string file;  // below root, rewritten
    std::string mark;
    Names sent;
    std::string held;  // the RPO's text of A.prw afterwards holds this
  };
  const Step steps[] = {
      {"the file the preprocessor reads changes",
       "deep/inc/common.ch",
       "reread",
       {"A.prw"},
       "\"reread\""},
      {"the file the folded text names changes", "inc/common.ch", "refolded", {}, "\"reread\""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    put(root + "/" + s.file, include(s.mark));
    const Outcome r = run(task);
    EXPECT_CLEAN(r);
    EXPECT_EQ(r.sent, s.sent) << r.client.result.err;
    EXPECT_NE(byName(server.rpo(), "A.prw").find(s.held), std::string::npos);
  }
}

// An existing cache folder that others may reach keeps its mode and owner.
// Where nobody else may rename what is in it, the record goes to a private
// folder of the user's own inside it; a folder the group may write to is
// left alone and the run goes on without a record, saying why once.
TEST_F(FileIdentity, ASharedCacheFolderKeepsItsMode) {
  const std::string root = tmp.file("project");
  put(root + "/include/common.ch", include("alpha"));
  put(root + "/src/A.prw", source("A"));
  put(root + "/src/B.prw", source("B"));
  const std::vector<std::string> task = {"--compileFolder", root + "/src", "--include",
                                         root + "/include"};
  sameTimesBelow(root, {});
  const std::string own = "plexac-" + std::to_string(::geteuid());
  struct Case {
    const char* what;
    mode_t mode;
    bool recorded;  // in cache/plexac-UID
  };
  const Case cases[] = {{"a team's folder, writable by the group", 02775, false},
                        {"readable by all", 0755, true},
                        {"sticky and open to all, like /tmp", 01777, true}};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string cache = tmp.file("shared" + std::to_string(k));
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(cache.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(cache.c_str(), &before), 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      const Outcome r = run(task, {{"PLEXAC_CACHE_DIR", cache}});
      EXPECT_EQ(r.client.result.exitCode, 0) << r.client.result.out;
      EXPECT_EQ(r.client.report.size(), 0u) << r.client.reportText;
      struct stat after {};
      ASSERT_EQ(::stat(cache.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << "the folder's mode is kept";
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      if (c.recorded) {
        EXPECT_EQ(r.warnings, std::vector<std::string>{});
        EXPECT_EQ(r.sent, round == 0 ? (Names{"A.prw", "B.prw"}) : Names{});
        struct stat mine {};
        ASSERT_EQ(::lstat((cache + "/" + own).c_str(), &mine), 0);
        EXPECT_TRUE(S_ISDIR(mine.st_mode));
        EXPECT_EQ(mine.st_mode & 07777, 0700u);
      } else {
        ASSERT_EQ(r.warnings.size(), 1u) << r.client.result.err;
        EXPECT_NE(r.warnings[0].find("the cache folder " + cache +
                                     " is shared with other users (mode 2775)"),
                  std::string::npos)
            << r.warnings[0];
        EXPECT_EQ(r.sent, (Names{"A.prw", "B.prw"})) << "no record: every file is sent";
        EXPECT_TRUE(fs::is_empty(cache)) << "nothing is made in it";
      }
    }
  }
}

// A FIFO in the place of an include, a source and a resource that the last
// run compiled: each is an error under its path, and the run ends by itself
// (no PLEXAC_TIMEOUT).
TEST_F(FileIdentity, AFifoWhereAFileWasIsAnErrorUnderItsPath) {
  const std::string root = tmp.file("project");
  put(root + "/include/common.ch", include("alpha"));
  put(root + "/src/A.prw", source("A"));
  put(root + "/src/B.prw", source("B"));
  put(root + "/src/logo.png", "\x89PNG logo");
  const std::vector<std::string> task = {"--compileFolder", root + "/src", "--include",
                                         root + "/include"};
  sameTimesBelow(root, {});
  const Outcome first = run(task);
  EXPECT_CLEAN(first);
  EXPECT_EQ(first.sent, (Names{"A.prw", "B.prw", "logo.png"}));

  for (const char* file : {"include/common.ch", "src/B.prw", "src/logo.png"}) {
    const std::string path = root + "/" + file;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  const Outcome second = run(task);
  ASSERT_FALSE(second.client.result.timedOut) << "a FIFO was waited on";
  ASSERT_TRUE(second.client.reportParsed) << second.client.result.out;
  struct Expected {
    std::string key;   // the report's key
    std::string text;  // the message holds this
  };
  const Expected expected[] = {
      {root + "/src/A.prw", "Cannot open include file \"common.ch\" (" + root +
                                "/include/common.ch: it is a FIFO, not a regular file)"},
      {root + "/src/B.prw", "Can't read the file: it is a FIFO, not a regular file"},
      {root + "/src/logo.png", "Can't read the file: it is a FIFO, not a regular file"},
  };
  EXPECT_EQ(second.client.report.size(), std::size(expected)) << second.client.reportText;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.key);
    const auto found = second.client.report.find(e.key);
    ASSERT_NE(found, second.client.report.end()) << second.client.reportText;
    ASSERT_EQ(found->second.size(), 1u) << second.client.reportText;
    EXPECT_NE(found->second[0].message.find(e.text), std::string::npos) << found->second[0].message;
    EXPECT_EQ(found->second[0].type, 0) << "an error";
  }
  EXPECT_EQ(second.sent, Names{}) << "nothing of a FIFO reaches the server";
}

// A resource that becomes a FIFO while the run is under way, after its
// checksum was taken and before it is read to be sent: the server holds the
// run at the source's compile while the test swaps it in, so the moment is
// the same on every machine. The run reports it under its path and ends.
TEST(FileIdentityDuringARun, AFifoSwappedInIsAnErrorNotAWait) {
  using namespace plexa_test::ids;
  using korvo::devserver::BodyWriter;
  using korvo::devserver::TestPeer;
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  const std::string root = tmp.file("project");
  const std::string resource = root + "/logo.png";
  put(resource, "\x89PNG logo");
  put(root + "/A.prw", "User Function A()\nReturn .T.\n");
  // The list puts the resource first: its checksum is taken before the
  // source can reach the server.
  put(tmp.file("list.txt"), resource + "\n" + root + "/A.prw\n");

  TestPeer peer;
  peer.on(kCompile).holdUntilReleased().reply(
      BodyWriter().byte(1).int32(0).string("").int32(0).bytes());
  struct Release {
    TestPeer& peer;
    ~Release() { peer.releaseHeld(); }
  } release{peer};

  const std::vector<std::string> argv = compile_e2e::clientArgv(
      peer.port(), {"--compileFiles", tmp.file("list.txt"), "--incremental"});
  auto running = std::async(std::launch::async, [&] {
    return plexa_test::runProcess(argv,
                                  {{"TMPDIR", tmp.path()},
                                   {"PLEXAC_CACHE_DIR", tmp.file("cache")},
                                   {"PLEXAC_PROGRESS", ""},
                                   {"PLEXAC_TIMEOUT", ""}},
                                  std::chrono::seconds(30), tmp.path());
  });
  ASSERT_TRUE(peer.waitForFrame(kCompile, std::chrono::seconds(20)))
      << "the source never reached the server";
  fs::remove(resource);
  ASSERT_EQ(::mkfifo(resource.c_str(), 0600), 0);
  peer.releaseHeld();

  const plexa_test::ProcessResult r = running.get();
  ASSERT_FALSE(r.timedOut) << "the run waited on the FIFO";
  std::map<std::string, std::vector<MessageCompile>> report;
  const std::size_t start = r.out.find("{\"msgs\":[");
  const std::size_t end = r.out.rfind("\nEnd\n");
  ASSERT_TRUE(start != std::string::npos && end != std::string::npos && end > start) << r.out;
  ASSERT_TRUE(compile_e2e::parseReport(r.out.substr(start, end - start), report)) << r.out;
  EXPECT_EQ(report, (std::map<std::string, std::vector<MessageCompile>>{
                        {resource,
                         {MessageCompile(-1, 0, 0,
                                         "Can't read the file: it is a FIFO, not a "
                                         "regular file")}}}))
      << r.out;
  for (const auto& f : peer.requests()) EXPECT_NE(f.id, kSaveRes) << "nothing of the FIFO was sent";
}
