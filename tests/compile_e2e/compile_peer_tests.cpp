// plexac against the scriptable peer: which files travel, in which requests
// and order, and how failures end the task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "message_ids.h"
#include "test_peer.h"

using compile_e2e::ClientRun;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;
using korvo::devserver::BodyReader;
using korvo::devserver::BodyWriter;
using korvo::devserver::Bytes;
using korvo::devserver::TestPeer;
using plexa_test::writeFile;
namespace fs = std::filesystem;

namespace {

using namespace plexa_test::ids;

struct SentFile {
  std::string name;
  std::string content;
};

class PeerCompile : public ::testing::Test {
 protected:
  std::string dir(const std::string& rel) {
    fs::create_directories(tmp.file(rel));
    return tmp.file(rel);
  }
  ClientRun run(const std::vector<std::string>& task) {
    return runClient(peer.port(), tmp.path(), task);
  }

  // Ids of the requests after the login (which ends with the first build end).
  std::vector<std::uint16_t> taskRequestIds() {
    std::vector<std::uint16_t> ids;
    for (const auto& f : peer.requests()) ids.push_back(f.id);
    auto loginEnd = std::find(ids.begin(), ids.end(), kEndBuild);
    if (loginEnd == ids.end()) return ids;
    return std::vector<std::uint16_t>(loginEnd + 1, ids.end());
  }
  std::vector<SentFile> sent(std::uint16_t id) {
    std::vector<SentFile> out;
    for (const auto& f : peer.requests()) {
      if (f.id != id) continue;
      BodyReader r(f.body);
      SentFile s;
      s.name = r.string();
      r.float64();
      r.uint32();
      s.content = r.bufferText();
      out.push_back(s);
    }
    return out;
  }
  std::multiset<std::string> sentNames(std::uint16_t id) {
    std::multiset<std::string> names;
    for (const auto& s : sent(id)) names.insert(s.name);
    return names;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  TestPeer peer;
};

}  // namespace

TEST_F(PeerCompile, FolderUnderTheDefaultExpression) {
  const std::string proj = dir("proj");
  dir("proj/sub");
  dir("proj/img");
  writeFile(proj + "/Main.PRW", "#define ONE 1\nreturn ONE\n");
  writeFile(proj + "/sub/Deep.prw", "return 2\n");
  writeFile(proj + "/old.prw.bak", "old");
  writeFile(proj + "/skip.ppx", "not selected");
  writeFile(proj + "/img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));

  const ClientRun r = run({"--compileFolder", proj});
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_TRUE(r.report.empty()) << r.reportText;

  EXPECT_EQ(sentNames(kCompile), (std::multiset<std::string>{"Main.PRW", "Deep.prw"}));
  EXPECT_EQ(sentNames(kSaveRes), (std::multiset<std::string>{"old.prw.bak", "logo.png"}));
  for (const auto& s : sent(kCompile)) {
    if (s.name == "Main.PRW") {
      EXPECT_EQ(s.content, "\nreturn 1\n\r\n");
    }
  }
  for (const auto& s : sent(kSaveRes)) {
    if (s.name == "logo.png") {
      EXPECT_EQ(s.content, std::string("\x89PNG\r\n\x1a\n\0\1", 10));
    }
  }

  // Build start, every source, then every resource, then the build end.
  const auto ids = taskRequestIds();
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.front(), kStartBuild);
  EXPECT_EQ(ids.back(), kEndBuild);
  EXPECT_EQ(std::vector<std::uint16_t>(ids.begin() + 1, ids.end() - 1),
            (std::vector<std::uint16_t>{kCompile, kCompile, kSaveRes, kSaveRes}));

  // The run's private folder goes with the run; the shared parent stays.
  const fs::path root = fs::path(tmp.path()) / "PlexaMultiThread";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  EXPECT_TRUE(fs::is_empty(root)) << root;
}

TEST_F(PeerCompile, SameFileNameInTwoFoldersKeepsBothTexts) {
  const std::string proj = dir("proj");
  for (int i = 0; i < 6; ++i) {
    const std::string sub = dir("proj/m" + std::to_string(i));
    writeFile(sub + "/Same.prw", "return " + std::to_string(i) + "\n");
  }
  const ClientRun r = run({"--compileFolder", proj});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  std::set<std::string> contents;
  for (const auto& s : sent(kCompile)) contents.insert(s.content);
  EXPECT_EQ(contents.size(), 6u);
  EXPECT_EQ(contents.count("return 3\n\r\n"), 1u);
}

// While the server holds the third compile request, the workers' folders hold
// the outputs of sources still on their way, and nothing of the sources the
// server has already seen: a source's file goes once its text is read.
TEST_F(PeerCompile, WorkerFoldersHoldNoFileOfAFinishedSource) {
  const std::string proj = dir("proj");
  for (int i = 0; i < 16; ++i)
    writeFile(proj + "/S" + std::to_string(100 + i) + ".prw", "return 1\n");
  const Bytes compiled = BodyWriter().byte(1).int32(0).string("").int32(0).bytes();
  peer.on(kCompile).reply(compiled);
  peer.on(kCompile).reply(compiled);
  peer.on(kCompile).holdUntilReleased().reply(compiled);
  // Whatever the checks below find, the server lets the compile end.
  struct Release {
    TestPeer& peer;
    ~Release() { peer.releaseHeld(); }
  } release{peer};

  auto running = std::async(std::launch::async, [&] { return run({"--compileFolder", proj}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent(kCompile).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<SentFile> seen = sent(kCompile);
  ASSERT_GE(seen.size(), 3u);

  std::set<std::string> waiting;  // the stems not sent yet
  for (int i = 0; i < 16; ++i) waiting.insert("S" + std::to_string(100 + i));
  for (std::size_t i = 0; i < 3; ++i) waiting.erase(fs::path(seen[i].name).stem().string());

  // Output names: <run number>.<stem>.<ppx_|erx_><extension>. The workers
  // preprocess the others while the server holds the third request, until
  // the test lets it go.
  const fs::path root = fs::path(tmp.path()) / "PlexaMultiThread";
  const auto stemsOnDisk = [&] {
    std::multiset<std::string> stems;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      if (!fs::is_regular_file(it->path())) continue;
      const std::string name = it->path().filename().string();
      const std::size_t first = name.find('.'), last = name.rfind('.');
      stems.insert(first == last ? name : name.substr(first + 1, last - first - 1));
    }
    return stems;
  };
  std::multiset<std::string> onDisk = stemsOnDisk();
  while (onDisk.size() < waiting.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    onDisk = stemsOnDisk();
  }
  EXPECT_EQ(onDisk, std::multiset<std::string>(waiting.begin(), waiting.end()));
  peer.releaseHeld();

  const ClientRun r = running.get();
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(sent(kCompile).size(), 16u);
  EXPECT_TRUE(fs::is_empty(root)) << root;
}

TEST_F(PeerCompile, ListFileWithRepeatedPathAndCarriageReturns) {
  const std::string proj = dir("proj");
  writeFile(proj + "/A.prw", "return 'a'\n");
  writeFile(proj + "/B.prw", "return 'b'\n");
  writeFile(proj + "/C.prw", "return 'c'\n");
  const std::string list = tmp.file("list.txt");
  writeFile(list, proj + "/A.prw\n" + proj + "/A.prw\n" + proj + "/B.prw\r\n" + proj + "/C.prw");

  const ClientRun r = run({"--compileFiles", list});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  // A carriage return before the line feed is not part of the path.
  EXPECT_EQ(sentNames(kCompile), (std::multiset<std::string>{"A.prw", "A.prw", "B.prw", "C.prw"}));
  EXPECT_TRUE(sentNames(kSaveRes).empty());
  EXPECT_EQ(r.reportText, "{\"msgs\":[]}");
}

TEST_F(PeerCompile, ListFileThatCannotBeOpened) {
  const std::string list = tmp.file("missing-list.txt");
  const ClientRun r = run({"--compileFiles", list});
  // Like a folder that does not exist, the run fails; the build is still closed.
  EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
  EXPECT_EQ(taskRequestIds(), (std::vector<std::uint16_t>{kStartBuild, kEndBuild}));
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  const auto& msgs = r.report.at("NOSOURCE");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(
      msgs[0],
      MessageCompile(-1, 0, 0, "Can't open the list file " + list + ": No such file or directory"));
}

TEST_F(PeerCompile, EmptyFolderOpensAndClosesTheBuild) {
  const ClientRun r = run({"--compileFolder", dir("empty")});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(taskRequestIds(), (std::vector<std::uint16_t>{kStartBuild, kEndBuild}));
  EXPECT_EQ(r.reportText, "{\"msgs\":[]}");
}

TEST_F(PeerCompile, FailedPreprocessingIsReportedAndOthersGoOn) {
  const std::string proj = dir("proj");
  writeFile(proj + "/Good.prw", "return 1\n");
  writeFile(proj + "/Bad.prw", "// needs a missing file\n#include \"nothere.ch\"\n");
  writeFile(proj + "/Other.prw", "#ifdef X\n#endif\nreturn 2\n");
  const ClientRun r = run({"--compileFolder", proj});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(sentNames(kCompile), (std::multiset<std::string>{"Good.prw", "Other.prw"}));
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  ASSERT_EQ(r.report.size(), 1u) << r.reportText;
  EXPECT_EQ(r.report.at(proj + "/Bad.prw"),
            (std::vector<MessageCompile>{{2, 1, 0, "Cannot open include file \"nothere.ch\""}}));
}

TEST_F(PeerCompile, ServerAnswersBecomeWarningsAndErrors) {
  const std::string proj = dir("proj");
  writeFile(proj + "/W.prw", "return 1\n");
  const std::string answer = "W.PRW(3) first warning\r\nW.PRW(9) second \"quoted\" \\ warning";
  peer.on(kCompile).reply(BodyWriter().byte(1).int32(0).string(answer).int32(0));
  const ClientRun r = run({"--compileFolder", proj});
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.at(proj + "/W.prw"),
            (std::vector<MessageCompile>{{3, 1, 1, "first warning"},
                                         {9, 1, 1, "second \"quoted\" \\ warning"}}));

  peer.on(kCompile).reply(
      BodyWriter().byte(0).int32(0).string("W.PRW(4) IF block is not closed\n").int32(0));
  const ClientRun failed = run({"--compileFolder", proj});
  ASSERT_TRUE(failed.reportParsed) << failed.result.out;
  EXPECT_EQ(failed.report.at(proj + "/W.prw"),
            (std::vector<MessageCompile>{{4, 1, 0, "IF block is not closed"}}));
  EXPECT_EQ(failed.result.exitCode, 0);
}

TEST_F(PeerCompile, ConnectionClosedMidCompile) {
  const std::string proj = dir("proj");
  for (const char* name : {"A.prw", "B.prw", "C.prw", "D.prw"})
    writeFile(proj + "/" + name, "return 1\n");
  writeFile(proj + "/r.png", "png");
  peer.on(kCompile).closeConnection();
  const ClientRun r = run({"--compileFolder", proj});
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
  EXPECT_EQ(r.beforeReport, "Connection closed by the server\n") << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  const auto& msgs = r.report.at("NOSOURCE");
  ASSERT_EQ(msgs.size(), 1u) << r.reportText;
  EXPECT_EQ(
      msgs[0].message.rfind("The connection to the server broke while compiling " + proj + "/", 0),
      0u)
      << msgs[0].message;
  EXPECT_TRUE(sentNames(kSaveRes).empty());
}

TEST_F(PeerCompile, UnusableFolderOrExpressionEndsInOrder) {
  struct Case {
    std::vector<std::string> task;
    std::string messageStart;
  };
  const std::string missing = tmp.file("nothere");
  const std::string aFile = tmp.file("a-file.prw");
  writeFile(aFile, "return 1\n");
  const std::vector<Case> cases = {
      {{"--compileFolder", missing}, "Folder " + missing + " does not exist"},
      {{"--compileFolder", aFile}, "Folder " + aFile + " does not exist or is not a folder."},
      {{"--compileFolder", tmp.path(), "--folderRegex", "(prw"}, "Invalid regular expression (prw"},
  };
  for (const Case& c : cases) {
    TestPeer own;
    const ClientRun r = runClient(own.port(), tmp.path(), c.task);
    EXPECT_EQ(r.result.exitCode, 255) << r.result.out;
    ASSERT_TRUE(r.reportParsed) << r.result.out;
    const auto& msgs = r.report.at("NOSOURCE");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].message.rfind(c.messageStart, 0), 0u) << msgs[0].message;
    std::vector<std::uint16_t> ids;
    for (const auto& f : own.requests()) ids.push_back(f.id);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.back(), kEndBuild);
    EXPECT_EQ(ids[ids.size() - 2], kStartBuild);
  }
}

struct DefragCase {
  const char* name;
  int failAt;  // 0 none, 1 login refused, 2 build refused, 3 defragmentation refused
  int exitCode;
  std::vector<MessageCompile> messages;
  std::vector<std::uint16_t> taskIds;  // requests after the login's build end
};

void PrintTo(const DefragCase& c, std::ostream* os) { *os << c.name; }

class PeerDefrag : public PeerCompile, public ::testing::WithParamInterface<DefragCase> {};

TEST_P(PeerDefrag, Outcome) {
  const DefragCase& c = GetParam();
  if (c.failAt == 1) peer.on(kLogin).reply(BodyWriter().byte(1).byte(7).string("1"));
  if (c.failAt == 2) {
    peer.on(kStartBuild).reply(BodyWriter().byte(1).string("").int32(0).int32(0));
    peer.on(kStartBuild).reply(BodyWriter().byte(0).string("build locked").int32(0).int32(0));
  }
  if (c.failAt == 3) peer.on(kDefragRpo).reply(BodyWriter().byte(0).string("disk full"));

  const ClientRun r = run({"--defrag"});
  EXPECT_EQ(r.result.exitCode, c.exitCode) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  const auto it = r.report.find("NOSOURCE");
  EXPECT_EQ(it == r.report.end() ? std::vector<MessageCompile>{} : it->second, c.messages);
  if (c.failAt == 1) {
    std::vector<std::uint16_t> ids;
    for (const auto& f : peer.requests()) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{kLogin}));
  } else {
    EXPECT_EQ(taskRequestIds(), c.taskIds);
  }
  if (c.failAt == 0) {
    const auto frame = peer.waitForFrame(kDefragRpo, std::chrono::seconds(1));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->body, (korvo::devserver::Bytes{0x30}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerDefrag,
    ::testing::Values(
        DefragCase{"Success", 0, 0, {}, {kStartBuild, kDefragRpo, kEndBuild}},
        DefragCase{"LoginRefused",
                   1,
                   255,
                   {{1, 0, 0, "Can't connect to server with this user:builder"},
                    {-1, 0, 0,
                     "The server refused the user name or password of builder for environment "
                     "ENVIRONMENT."}},
                   {}},
        DefragCase{"BuildRefused",
                   2,
                   255,
                   {{1, 0, 0, "build locked"},
                    {-1, 0, 0, "Can't connect to server with this user:builder"}},
                   {kStartBuild}},
        DefragCase{"ServerRefused",
                   3,
                   255,
                   {{-1, 0, 0, "Erro to try defrag RPO, see de appserver console.:disk full"}},
                   {kStartBuild, kDefragRpo, kEndBuild}}),
    [](const auto& info) { return std::string(info.param.name); });
