// The real client against a scripted server that asks for more than the task
// handed to it: files outside the task's folders, links, devices, endless
// handles, downloads that never finish or do not fit, a reply that dribbles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client_run.h"
#include "message_ids.h"
#include "test_peer.h"
#include "test_support.h"
#include "tmpfs_mount.h"

using namespace korvo::devserver;
using patch_e2e::ClientFolder;
using patch_e2e::ClientRun;
namespace fs = std::filesystem;

namespace {

using namespace plexa_test::ids;

// Sent in answer to the client's ini read in SetUp; its [ENV] section is the environment every run
// names.
const char* const kIni =
    "[ENV]\nRpoDB=top\nRpoLanguage=portuguese\nRpoVersion=120\n[general]\nservertype=plexa\n";
const char* const kPatchName = "tttp120.ptm";
// Bound on waiting for the peer to see the client's connections close.
constexpr auto kWait = std::chrono::seconds(10);

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The letters a to w repeat, so 25 bytes give a through w, then "ab".
std::string patchBytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Each test scripts the peer, runs the real client against it, and inspects peer.answers() and the
// client's report text. SetUp answers the ini and temporary-folder requests for every test, and
// places Main.prw inside the project and keep.txt outside it; keep.txt is the file the server must
// not reach.
class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.autoReply(kIniRead, BodyWriter().byte(1).string(kIni));
    peer.autoReply(kTmpDir, BodyWriter().string("T"));
    fs::create_directories(project());
    fs::create_directories(outside());
    fs::create_directories(out());
    plexa_test::writeFile(project() + "/Main.prw", "return 1\n");
    plexa_test::writeFile(precious(), "precious bytes");
  }

  std::string project() const { return folder.file("proj"); }
  std::string outside() const { return folder.file("outside"); }
  std::string precious() const { return outside() + "/keep.txt"; }
  std::string out() const { return folder.file("out") + "/"; }
  // The path the client downloads the patch to, inside its temporary folder.
  std::string download() const { return folder.clientTmp() + kPatchName; }

  // Waits for the peer to see every connection closed, so that answers() is complete before the
  // checks; a run that never connects skips the wait.
  ClientRun run(const std::vector<std::string>& options) {
    ClientRun r = folder.run(peer.port(), "ENV", options);
    if (peer.connections() > 0) {
      EXPECT_TRUE(peer.waitForClosedConnections(peer.connections(), kWait));
    }
    return r;
  }
  ClientRun compile() { return run({"--compileFolder", project()}); }
  ClientRun buildPatch() { return run({"--masterDir", "M", "--destPath", out()}); }

  static std::string refusal(const std::string& what, const std::string& path) {
    return "The server asked to " + what + " " + path +
           ", outside the folders of this task; refused.";
  }
  // The first int32 of an answer: the handle for an open or create, -1 when refused, and for a
  // write the number of bytes written.
  static int32_t handleOf(const Frame& answer) {
    BodyReader r(answer.body);
    return r.int32();
  }
  std::vector<std::string> outFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out()))
      names.push_back(e.path().filename().string());
    return names;
  }

  ClientFolder folder;
  TestPeer peer;
};

// ------------------------------------------------------------ compile

TEST_F(ServerFiles, CompileRefusesEveryRequestOutsideTheTaskAndCarriesOn) {
  // Starts inside the project but leads out through "..". The expected refusal names it by its
  // resolved path, which is why precious() appears twice for create.
  const std::string through = project() + "/../outside/keep.txt";
  peer.on(kCompile)
      .serverRequest(fileCreateRequest("l:" + precious()))
      .serverRequest(fileCreateRequest("l:" + through))
      .serverRequest(fileOpenRequest("l:" + precious()))
      .serverRequest(includeRequest("../../../../../../../../../../.." + precious()))
      .serverRequest(fileOpenRequest("l:" + project() + "/Main.prw"))
      .reply(TestPeer::standardReplies().at(kCompile));

  const ClientRun r = compile();

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 5u);
  // Refusals use no handle, which is why the one allowed open later gets handle 1.
  EXPECT_EQ(handleOf(answers[0]), -1);
  EXPECT_EQ(handleOf(answers[1]), -1);
  EXPECT_EQ(handleOf(answers[2]), -1);
  BodyReader include(answers[3].body);
  EXPECT_EQ(include.bufferText(), "");
  EXPECT_EQ(include.string(), "Failed to open include file");
  EXPECT_EQ(include.byte(), 0);
  // A file of the compiled folder is still served.
  EXPECT_EQ(handleOf(answers[4]), 1);

  // Type 0 marks an error in the report's JSON, as in the reporter cases.
  for (const std::string& text :
       {refusal("create", precious()), refusal("create", precious()), refusal("open", precious()),
        "The server asked for the include file ../../../../../../../../../../.." + precious() +
            ", outside the include folders of this task; refused."})
    EXPECT_NE(r.task.find("\"Type\":0,\"Message\":\"" + text + "\""), std::string::npos)
        << text << "\n"
        << r.task;
  EXPECT_EQ(plexa_test::readFile(precious()), "precious bytes");
}

TEST_F(ServerFiles, HandleTableStopsAt256OpenFilesWithOneReportError) {
  auto& exchange = peer.on(kCompile);
  // 1200 opens without a close: answers 0 to 255 get handles 1 to 256 and all later ones -1, yet
  // the report names the limit only once.
  for (int i = 0; i < 1200; ++i)
    exchange.serverRequest(fileOpenRequest("l:" + project() + "/Main.prw"));
  exchange.reply(TestPeer::standardReplies().at(kCompile));

  const ClientRun r = compile();

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 1200u);
  EXPECT_EQ(handleOf(answers[255]), 256);
  EXPECT_EQ(handleOf(answers[256]), -1);
  EXPECT_EQ(handleOf(answers[1199]), -1);
  const std::string text = "with 256 files of this task already open; refused.";
  const std::size_t first = r.task.find(text);
  ASSERT_NE(first, std::string::npos) << r.task;
  EXPECT_EQ(r.task.find(text, first + 1), std::string::npos) << "reported more than once";
}

TEST_F(ServerFiles, FloodOfRefusalsListsTheFirstHundredAndCountsTheRest) {
  constexpr int kRequests = 20000;
  auto& exchange = peer.on(kCompile);
  for (int i = 0; i < kRequests; ++i)
    exchange.serverRequest(fileOpenRequest("l:" + outside() + "/f" + std::to_string(i)));
  exchange.reply(TestPeer::standardReplies().at(kCompile));

  const ClientRun r = compile();

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(peer.answers().size(), static_cast<std::size_t>(kRequests));
  // The first ones exactly as each refusal is reported, in order.
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string text =
        "\"Type\":0,\"Message\":\"" + refusal("open", outside() + "/f" + std::to_string(i)) + "\"";
    const std::size_t found = r.task.find(text, at);
    ASSERT_NE(found, std::string::npos) << i << "\n" << r.task.substr(0, 2000);
    at = found + text.size();
  }
  // The comma that follows a path in the refusal text keeps f1000 to f1099 from matching, so only
  // f100 itself is sought.
  EXPECT_EQ(r.task.find(outside() + "/f100,"), std::string::npos) << "listed past the bound";
  // 20000 refusals less the 100 listed gives 19900.
  const std::string rest =
      "\"Type\":0,\"Message\":\"19900 more of the server's file requests "
      "were refused; the report lists the first 100.\"";
  EXPECT_NE(r.task.find(rest, at), std::string::npos) << r.task.substr(at, 2000);
  EXPECT_EQ(r.task.find("more of the server's file requests", r.task.find(rest) + rest.size()),
            std::string::npos)
      << "the count is one line";
  // Keeps the report under 100 KB: 100 listed refusals plus one count line.
  EXPECT_LT(r.task.size(), 100000u);
}

TEST_F(ServerFiles, OptOutGivesBackTheUnrestrictedService) {
  // With the variable set to unrestricted, the outside file opens as handle 1 and a 100-byte read
  // returns its 14 bytes. The create outside gets handle 2, and a write of 3 bytes answers 3.
  plexa_test::ScopedEnv optOut("PLEXAC_SERVER_FILES", "unrestricted");
  const std::string created = outside() + "/made.txt";
  peer.on(kCompile)
      .serverRequest(fileOpenRequest("l:" + precious()))
      .serverRequest(fileReadRequest(1, 100))
      .serverRequest(fileCreateRequest("l:" + created))
      .serverRequest(fileWriteRequest(2, toBytes("abc")))
      .serverRequest(fileCloseRequest(2))
      .reply(TestPeer::standardReplies().at(kCompile));

  const ClientRun r = compile();

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(handleOf(answers[0]), 1);
  BodyReader read(answers[1].body);
  EXPECT_EQ(read.int32(), 14);
  EXPECT_EQ(read.bufferText(), "precious bytes");
  EXPECT_EQ(handleOf(answers[2]), 2);
  EXPECT_EQ(handleOf(answers[3]), 3);
  EXPECT_EQ(plexa_test::readFile(created), "abc");
  EXPECT_EQ(r.task.find("refused"), std::string::npos) << r.task;
}

TEST_F(ServerFiles, UnknownOptOutValueIsAnErrorAtStartUp) {
  plexa_test::ScopedEnv optOut("PLEXAC_SERVER_FILES", "all");
  // An unknown value stops the run with exit 2 before any connection is made.
  const ClientRun r = run({"--defrag"});
  EXPECT_EQ(r.exitCode, 2);  // an option error
  EXPECT_EQ(r.task,
            "Invalid PLEXAC_SERVER_FILES \"all\": \"unrestricted\" or nothing is expected.\n");
  EXPECT_EQ(peer.connections(), 0u);
}

// ------------------------------------------------------------ downloads

TEST_F(ServerFiles, LinkPlantedInTheTemporaryFolderIsNotFollowed) {
  const std::string planted = folder.clientTmp() + "other.ptm";
  // The link points at keep.txt. Its create is answered -1 and keep.txt keeps its bytes, while the
  // real download still gets handle 1.
  ASSERT_EQ(::symlink(precious().c_str(), planted.c_str()), 0);
  const std::string content = patchBytes(5000);
  peer.on(kSendPatch)
      .serverRequest(fileCreateRequest("l:" + planted))
      .serverRequest(fileCreateRequest("l:" + download()))
      .serverRequest(fileWriteRequest(1, toBytes(content)))
      .serverRequest(fileCloseRequest(1))
      .reply(BodyWriter().byte(1));

  const ClientRun r = buildPatch();

  // The refusal is logged and answered; the patch itself arrives.
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  ASSERT_GE(peer.answers().size(), 2u);
  EXPECT_EQ(handleOf(peer.answers()[0]), -1);
  EXPECT_EQ(plexa_test::readFile(precious()), "precious bytes");
  EXPECT_EQ(plexa_test::readFile(out() + kPatchName), content);
}

struct BrokenDownload {
  const char* name;
  std::vector<Frame> requests;  // the server's requests during the fetch
  const char* reason;
};
void PrintTo(const BrokenDownload& c, std::ostream* os) { *os << c.name; }
class BrokenDownloadTest : public ServerFiles,
                           public ::testing::WithParamInterface<BrokenDownload> {};

// The download is always created first, and each case then breaks it. The build must exit 255,
// report the reason, and leave neither the patch in out() nor the partial file.
TEST_P(BrokenDownloadTest, FailsTheBuildAndLeavesNothingBehind) {
  auto& exchange = peer.on(kSendPatch);
  exchange.serverRequest(fileCreateRequest("l:" + download()));
  for (const Frame& f : GetParam().requests) exchange.serverRequest(f);
  exchange.reply(BodyWriter().byte(1));

  const ClientRun r = buildPatch();

  EXPECT_EQ(r.exitCode, 255) << r.raw;
  EXPECT_EQ(r.task.find("Patch successful built!"), std::string::npos);
  EXPECT_NE(r.task.find("Build Patch Failed: the download of " + download() + " is incomplete (" +
                        GetParam().reason + ")."),
            std::string::npos)
      << r.task;
  EXPECT_TRUE(outFolder().empty());
  EXPECT_FALSE(plexa_test::fileExists(download()));
}

// NeverClosed writes 4096 bytes and stops; WrongHandle writes to handle 1, then to 9, then closes
// 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDownloadTest,
    ::testing::Values(BrokenDownload{"NeverClosed",
                                     {fileWriteRequest(1, toBytes(patchBytes(4096)))},
                                     "the server did not close it"},
                      BrokenDownload{
                          "WrongHandle",
                          {fileWriteRequest(1, toBytes(patchBytes(4096))),
                           fileWriteRequest(9, toBytes(patchBytes(4096))), fileCloseRequest(1)},
                          "the server wrote to handle 9, which is not open for writing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFiles, DownloadThatFindsNoRoomFailsWithTheSystemsReason) {
  // 64 KiB over the client's temporary folder cannot hold three 40000-byte writes (120000 bytes).
  // When mounting fails, the test skips, or fails in CI.
  const plexa_test::TmpfsMount small(folder.clientTmp(), "size=64k,mode=0755");
  if (!small.mounted()) PLEXA_SKIP_OR_FAIL_IN_CI(small.why());
  peer.on(kSendPatch)
      .serverRequest(fileCreateRequest("l:" + download()))
      .serverRequest(fileWriteRequest(1, toBytes(patchBytes(40000))))
      .serverRequest(fileWriteRequest(1, toBytes(patchBytes(40000))))
      .serverRequest(fileWriteRequest(1, toBytes(patchBytes(40000))))
      .serverRequest(fileCloseRequest(1))
      .reply(BodyWriter().byte(1));

  const ClientRun r = buildPatch();

  EXPECT_EQ(r.exitCode, 255) << r.raw;
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 5u);
  int64_t answered = 0;
  // Answers 1 to 3 are the three writes; their counts summed must stay under the 120000 bytes
  // sent.
  for (int i = 1; i <= 3; ++i) answered += handleOf(answers[i]);
  EXPECT_LT(answered, 120000) << "the write answers claim more than the file system took";
  EXPECT_NE(r.task.find("Could not write " + download() + ": No space left on device"),
            std::string::npos)
      << r.task;
  EXPECT_TRUE(outFolder().empty());
}

TEST_F(ServerFiles, DownloadOnAnotherFileSystemIsRenamedIntoPlaceWhole) {
  // The temporary folder becomes its own file system, apart from out(), so the 300000-byte patch
  // must cross file systems and arrive as the only file there.
  const plexa_test::TmpfsMount other(folder.clientTmp(), "size=8m,mode=0755");
  if (!other.mounted()) PLEXA_SKIP_OR_FAIL_IN_CI(other.why());
  const std::string content = patchBytes(300000);
  peer.on(kSendPatch)
      .serverRequest(fileCreateRequest("l:" + download()))
      .serverRequest(fileWriteRequest(1, toBytes(content)))
      .serverRequest(fileCloseRequest(1))
      .reply(BodyWriter().byte(1));

  const ClientRun r = buildPatch();

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.task, "Patch successful built! It's saved in:" + out());
  EXPECT_EQ(plexa_test::readFile(out() + kPatchName), content);
  EXPECT_EQ(outFolder(), std::vector<std::string>{kPatchName});
}

// ------------------------------------------------------------ wait limit

TEST_F(ServerFiles, DribblingReplyEndsAtTheTimeLimit) {
  plexa_test::ScopedEnv limit("PLEXAC_TIMEOUT", "2");
  // The peer sends a frame header built with 1u << 20 and then twelve single bytes, a second
  // apart, far short of the frame.
  auto& exchange = peer.on(kExecFunc).raw(frameHeaderOnly(1u << 20));
  for (int i = 0; i < 12; ++i) exchange.pause(std::chrono::milliseconds(1000)).raw(Bytes{'x'});

  // Twelve one-second pauses would last about 12 s, so ending under 9 s shows the limit is applied
  // to the frame as a whole.
  const auto started = std::chrono::steady_clock::now();
  const ClientRun r = folder.run(peer.port(), "ENV", {"--testcase", "T"});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.exitCode, 255) << r.raw;
  EXPECT_EQ(r.task,
            "No answer from the server within 2 s (PLEXAC_TIMEOUT): Connection timed out\n");
  // Each byte came within the limit; the frame as a whole did not.
  EXPECT_LT(took, std::chrono::seconds(9));
}

}  // namespace
