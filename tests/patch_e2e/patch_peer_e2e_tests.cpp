// The patch and test-case tasks of the real client against the scriptable
// peer: what goes on the wire, what the client prints, and its exit status.
#include <gtest/gtest.h>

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

using namespace korvo::devserver;
using patch_e2e::ClientFolder;
using patch_e2e::ClientRun;
using patch_e2e::singleEntryJson;

namespace {

using namespace plexa_test::ids;

// The INI the peer hands out: environment ENV, patches named tttp120.ptm.
const char* const kIni =
    "[ENV]\nRpoDB=top\nRpoLanguage=portuguese\nRpoVersion=120\n[general]\nservertype=plexa\n";
// The name under which the peer's fetch creates the patch in the client's TMPDIR, and under which
// the client copies it to the output folder.
const char* const kPatchName = "tttp120.ptm";

// How long run() waits for the client's connections to close before checking recorded frames.
constexpr auto kWait = std::chrono::seconds(10);

// Deterministic filler. Because % binds tighter than +, each byte is seed + (i * 7) % 251, wrapped
// into a char. With seed 'a', byte 1 is 'h', and byte 36 is 'b' since 252 % 251 is 1.
std::string patchBytes(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class PatchPeerTest : public ::testing::Test {
 protected:
  // Every test starts with automatic answers to the INI read (status 1 and kIni) and to the
  // temporary-directory request ("T"). The "T" later shows up as "\\T" and "T\\p.ptm" in the
  // client's request bodies.
  void SetUp() override {
    peer.autoReply(kIniRead, BodyWriter().byte(1).string(kIni));
    peer.autoReply(kTmpDir, BodyWriter().string("T"));
  }

  // The recorded frames are complete only after a connection closes, so the wait covers every
  // connection the peer saw. It is skipped when the client never connected.
  ClientRun run(const std::vector<std::string>& options) {
    ClientRun r = folder.run(peer.port(), "ENV", options);
    // Every frame the client sent is recorded once its connection has ended.
    if (peer.connections() > 0) {
      EXPECT_TRUE(peer.waitForClosedConnections(peer.connections(), kWait));
    }
    return r;
  }

  // The fetch: the peer creates the patch in the client directory, writes it and closes it.
  void scriptFetch(const std::string& content, int handle = 1) {
    // While answering kSendPatch, the peer asks the client to create the patch in its TMPDIR (with
    // an "l:" prefix), write content under the given handle and close it. Only then does it reply
    // with status 1.
    peer.on(kSendPatch)
        .serverRequest(fileCreateRequest("l:" + folder.clientTmp() + kPatchName))
        .serverRequest(fileWriteRequest(handle, toBytes(content)))
        .serverRequest(fileCloseRequest(handle))
        .reply(BodyWriter().byte(1));
  }

  // Message ids of the frames the client sent, in the order the peer recorded them.
  std::vector<std::uint16_t> requestIds() const {
    std::vector<std::uint16_t> ids;
    for (const auto& f : peer.requests()) ids.push_back(f.id);
    return ids;
  }
  bool sent(std::uint16_t id) const {
    const auto ids = requestIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Returns the first request with that id. If there is none, it records a failure and returns an
  // empty Frame, so the caller's reader sees an empty body.
  Frame request(std::uint16_t id) const {
    for (const auto& f : peer.requests())
      if (f.id == id) return f;
    ADD_FAILURE() << "no request " << std::hex << id;
    return Frame{};
  }
  // True when the client's last frame is the close notice (an empty answer).
  bool closedWithNotice() const {
    // The close notice is a frame the client sends on its own, with the answer id and an empty
    // body, and it must come last.
    const auto all = peer.received();
    return !all.empty() && !all.back().answer && all.back().frame.id == kAnswer &&
           all.back().frame.body.empty();
  }

  // Declared before folder, so the peer outlives the folder, whose destruction removes the
  // client's files.
  TestPeer peer;
  ClientFolder folder;
};

// Requests of a first run: login and compile-parameter read, then the task.
const std::vector<std::uint16_t> kLoginIds = {kLogin, kStartBuild, kGetCompPars, kEndBuild};

// kLoginIds followed by the task's ids. For example, withLogin({kTmpDir}) gives login, startBuild,
// getCompPars, endBuild, tmpDir.
std::vector<std::uint16_t> withLogin(std::vector<std::uint16_t> task) {
  std::vector<std::uint16_t> all = kLoginIds;
  all.insert(all.end(), task.begin(), task.end());
  return all;
}

// ------------------------------------------------------------------- build

TEST_F(PatchPeerTest, BuildByListSendsEveryLineAndCopiesTheFetchedPatch) {
  // The 40000-byte patch takes a real write through the fetch. The fetch comes after the build's
  // endBuild. A list ending in CR LF gives three names, the last one empty.
  const std::string list = folder.file("list.txt");
  plexa_test::writeFile(list, "A.PRW\r\nB.PRW\r\n");
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  const std::string content = patchBytes(40000, 'a');
  scriptFetch(content);

  const ClientRun r = run({"--originBuildPatch", list, "--destPath", out});

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "Patch successful built! It's saved in:" + out);
  EXPECT_EQ(plexa_test::readFile(out + kPatchName), content);
  EXPECT_EQ(requestIds(),
            withLogin({kIniRead, kTmpDir, kStartBuild, kGenPatch, kEndBuild, kSendPatch}));

  // The list build sends an empty master path, the server directory "\\T", the value 3, the label
  // and then the name count with every name.
  const Frame gen = request(kGenPatch);
  BodyReader g(gen.body);
  EXPECT_EQ(g.string(), "");
  EXPECT_EQ(g.string(), "\\T");
  EXPECT_EQ(g.int32(), 3);
  EXPECT_EQ(g.string(), "rpo_label");
  EXPECT_EQ(g.int32(), 3);  // the final CR LF gives an empty third name
  EXPECT_EQ(g.string(), "A.PRW");
  EXPECT_EQ(g.string(), "B.PRW");
  EXPECT_EQ(g.string(), "");
  EXPECT_TRUE(g.atEnd());

  // The fetch names the environment, the server directory, and the client's TMPDIR with an "L:"
  // prefix as the place to create the patch.
  const Frame fetch = request(kSendPatch);
  BodyReader f(fetch.body);
  EXPECT_EQ(f.string(), "ENV");
  EXPECT_EQ(f.string(), "\\T");
  EXPECT_EQ(f.string(), "L:" + folder.clientTmp());
  EXPECT_EQ(f.int32(), 3);
  EXPECT_TRUE(f.atEnd());

  // The patch build opens its own build bracket with type 3.
  const auto frames = peer.requests();
  // Index 6 is the task's own startBuild: the four login-phase ids fill 0 to 3, kIniRead is 4 and
  // kTmpDir is 5. Its floating value is read but not checked.
  BodyReader sb(frames[6].body);
  EXPECT_EQ(sb.string(), "ENV");
  sb.float64();
  EXPECT_EQ(sb.int32(), 3);
  EXPECT_EQ(sb.int32(), 0);
  EXPECT_TRUE(closedWithNotice());
}

// A diff build sends the master path exactly as given, backslashes included, and a name count of 0
// with no names after it.
TEST_F(PatchPeerTest, BuildAgainstMasterRpoSendsTheMasterPathAndNoNames) {
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  scriptFetch("diff");

  const ClientRun r = run({"--masterDir", "\\master\\rpo", "--destPath", out});

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "Patch successful built! It's saved in:" + out);
  EXPECT_EQ(plexa_test::readFile(out + kPatchName), "diff");
  const Frame gFrame = request(kGenPatch);
  BodyReader g(gFrame.body);
  EXPECT_EQ(g.string(), "\\master\\rpo");
  EXPECT_EQ(g.string(), "\\T");
  EXPECT_EQ(g.int32(), 3);
  EXPECT_EQ(g.string(), "rpo_label");
  EXPECT_EQ(g.int32(), 0);
  EXPECT_TRUE(g.atEnd());
}

// The output folder is joined to the patch name exactly as given.
struct JoinCase {
  const char* name;
  const char* destSuffix;
  const char* finalFile;
};
// Prints the folder suffix, which is what the case varies.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.destSuffix; }
class PatchOutputJoinTest : public PatchPeerTest, public ::testing::WithParamInterface<JoinCase> {};

// The client adds no separator. "/out" gives "/outtttp120.ptm" in the test root, not a file inside
// "out", even though "out" exists.
TEST_P(PatchOutputJoinTest, FinalFileIsTheFolderTextFollowedByThePatchName) {
  std::filesystem::create_directories(folder.file("out"));
  const std::string dest = folder.root() + GetParam().destSuffix;
  scriptFetch("patch");
  const ClientRun r = run({"--masterDir", "M", "--destPath", dest});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "Patch successful built! It's saved in:" + dest);
  EXPECT_EQ(plexa_test::readFile(folder.root() + GetParam().finalFile), "patch");
}

INSTANTIATE_TEST_SUITE_P(Folders, PatchOutputJoinTest,
                         ::testing::Values(JoinCase{"TrailingSlash", "/out/", "/out/tttp120.ptm"},
                                           JoinCase{"NoSlash", "/out", "/outtttp120.ptm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatchPeerTest, ListBuildIntoMissingFolderMakesNoConnection) {
  const std::string list = folder.file("list.txt");
  plexa_test::writeFile(list, "A.PRW\n");
  const std::string dest = folder.file("missing") + "/";

  const ClientRun r = run({"--originBuildPatch", list, "--destPath", dest});

  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.task, singleEntryJson(1, "Build Patch Failed - Can't access path:" + dest));
  EXPECT_EQ(peer.connections(), 0u);
}

// A diff build does not check the folder beforehand. It generates and fetches, then fails only
// when copying: one entry on line -1 that names the target file. The fetched copy stays in the
// client's TMPDIR, and the connection still ends with the close notice.
TEST_F(PatchPeerTest, DiffBuildIntoMissingFolderFailsInTheFinalCopy) {
  const std::string dest = folder.file("missing") + "/";
  scriptFetch("patch");

  const ClientRun r = run({"--masterDir", "M", "--destPath", dest});

  EXPECT_EQ(r.exitCode, 255);
  const std::string prefix =
      "{\"msgs\":[{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":-1,\"Column\":0,\"Type\":0,"
      "\"Message\":\"";
  EXPECT_EQ(r.task.compare(0, prefix.size(), prefix), 0) << r.task;
  EXPECT_NE(r.task.find(dest + kPatchName), std::string::npos) << r.task;
  EXPECT_EQ(r.task.find("},{"), std::string::npos) << "more than one entry: " << r.task;
  EXPECT_TRUE(sent(kGenPatch));
  EXPECT_TRUE(sent(kSendPatch));
  EXPECT_EQ(plexa_test::readFile(folder.clientTmp() + kPatchName), "patch");
  EXPECT_TRUE(closedWithNotice());
}

// The peer holds two fetch scripts, and the two runs use them in turn. The second copy must not
// replace the existing file: it fails on line -1 naming that file, and the first content stays in
// the output folder.
TEST_F(PatchPeerTest, SecondBuildIntoTheSameFolderKeepsTheFirstPatch) {
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  scriptFetch("first");
  scriptFetch("second");

  const ClientRun first = run({"--masterDir", "M", "--destPath", out});
  ASSERT_EQ(first.exitCode, 0) << first.raw;
  const ClientRun second = run({"--masterDir", "M", "--destPath", out});

  EXPECT_EQ(second.exitCode, 255);
  EXPECT_NE(second.task.find("\"Line\":-1"), std::string::npos) << second.task;
  EXPECT_NE(second.task.find(out + kPatchName), std::string::npos) << second.task;
  EXPECT_EQ(plexa_test::readFile(out + kPatchName), "first");
  // The second run did fetch its own patch into the client directory.
  EXPECT_EQ(plexa_test::readFile(folder.clientTmp() + kPatchName), "second");
}

// A refused generation or fetch: one entry, the build closed, no copy.
struct RefusalCase {
  // The request the peer refuses, its reply body, the expected report message, and whether the
  // fetch is still sent.
  const char* name;
  std::uint16_t id;
  Bytes reply;
  const char* message;
  bool fetchSent;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class PatchRefusalTest : public PatchPeerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Whatever is refused, the request right after kGenPatch must be kEndBuild. This is the same place
// it has in a successful build, so the refusal does not leave the build open. No patch reaches the
// output folder.
TEST_P(PatchRefusalTest, ReportsTheServerTextAndFails) {
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  peer.on(GetParam().id).reply(GetParam().reply);

  const ClientRun r = run({"--masterDir", "M", "--destPath", out});

  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.task, singleEntryJson(1, GetParam().message));
  EXPECT_EQ(sent(kSendPatch), GetParam().fetchSent);
  auto ids = requestIds();
  auto gen = std::find(ids.begin(), ids.end(), kGenPatch);
  ASSERT_NE(gen, ids.end());
  ASSERT_NE(gen + 1, ids.end());
  EXPECT_EQ(*(gen + 1), kEndBuild);
  EXPECT_FALSE(plexa_test::fileExists(out + kPatchName));
  EXPECT_TRUE(closedWithNotice());
}

// A refused generation carries the text "E" and stops before the fetch. A refused fetch has only a
// zero status byte, so the message ends right after "Build Patch Failed:".
INSTANTIATE_TEST_SUITE_P(
    Refusals, PatchRefusalTest,
    ::testing::Values(
        RefusalCase{"Generation", kGenPatch, BodyWriter().byte(0).int32(7).string("E").int32(0),
                    "Build Patch Failed:E", false},
        RefusalCase{"Fetch", kSendPatch, BodyWriter().byte(0), "Build Patch Failed:", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PatchPeerTest, StaleLocalCopyIsRemovedBeforeTheGeneration) {
  // A leftover patch from an earlier run sits where the fetch will create the new one.
  plexa_test::writeFile(folder.clientTmp() + kPatchName, "stale");
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  // While generating, the peer tries to open the client's copy: it must be gone.
  peer.on(kGenPatch)
      .serverRequest(fileOpenRequest("l:" + folder.clientTmp() + kPatchName))
      .reply(BodyWriter().byte(1));
  scriptFetch("fresh");

  const ClientRun r = run({"--masterDir", "M", "--destPath", out});

  EXPECT_EQ(r.exitCode, 0) << r.raw;
  const auto answers = peer.answers();
  ASSERT_FALSE(answers.empty());
  BodyReader open(answers.front().body);
  EXPECT_EQ(open.int32(), -1);
  EXPECT_EQ(plexa_test::readFile(out + kPatchName), "fresh");
}

TEST_F(PatchPeerTest, StaleLocalCopyThatCannotBeRemovedFailsBeforeTheGeneration) {
  // A non-empty folder of the patch name cannot be removed as a file.
  const std::string stale = folder.clientTmp() + kPatchName;
  // A non-empty folder of the patch name cannot be removed as a file.
  std::filesystem::create_directories(stale + "/inner");
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);

  // The report names the stale path on line -1. Generation is never asked for, and the last two
  // requests are the startBuild and endBuild of the task's own build.
  const ClientRun r = run({"--masterDir", "M", "--destPath", out});

  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.task.find("\"Line\":-1"), std::string::npos) << r.task;
  EXPECT_NE(r.task.find(stale), std::string::npos) << r.task;
  EXPECT_FALSE(sent(kGenPatch));
  const auto ids = requestIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], kStartBuild);
  EXPECT_EQ(ids.back(), kEndBuild);
  EXPECT_TRUE(closedWithNotice());
}

// ------------------------------------------------------------------- apply

class PatchApplyTest : public PatchPeerTest {
 protected:
  // The base SetUp runs first, so the automatic INI and tmpDir answers are in place. The
  // 40000-byte patch needs more than one read.
  void SetUp() override {
    PatchPeerTest::SetUp();
    patch = folder.file("p.ptm");
    content = patchBytes(40000, 'p');
    plexa_test::writeFile(patch, content);
  }
  // The upload: the peer opens the client's patch file and reads it to its end.
  void scriptUpload(const Bytes& reply) {
    // Two reads of 32768 bytes cover the 40000-byte file: 32768 and then 7232. The reply comes
    // only after the close.
    peer.on(kFileCopy)
        .serverRequest(fileOpenRequest("l:" + patch))
        .serverRequest(fileReadRequest(1, 32768))
        .serverRequest(fileReadRequest(1, 32768))
        .serverRequest(fileCloseRequest(1))
        .reply(reply);
  }
  // The answers the client sent while uploading, in order: the first answers the open and the last
  // answers the close. Each answer in between holds a byte count and that many bytes. Their
  // concatenation must equal the file, for example 32768 and 7232 bytes for 40000.
  std::string uploaded() const {
    std::string bytes;
    const auto answers = peer.answers();
    for (std::size_t i = 1; i + 1 < answers.size(); ++i) {
      BodyReader a(answers[i].body);
      const std::int32_t n = a.int32();
      const std::string chunk = a.bufferText();
      EXPECT_EQ(static_cast<std::size_t>(n), chunk.size());
      bytes += chunk;
    }
    return bytes;
  }

  std::string patch;
  std::string content;
};

// The upload happens before startBuild. The server path "T\\p.ptm" is the tmpDir answer, a
// backslash and the local file's base name. Validation and application both name that path for
// environment ENV.
TEST_F(PatchApplyTest, ValidPatchIsUploadedValidatedAndApplied) {
  scriptUpload(BodyWriter().byte(1));

  const ClientRun r = run({"--apply", patch});

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "Patch successful apply!");
  EXPECT_EQ(requestIds(),
            withLogin({kTmpDir, kFileCopy, kStartBuild, kValidPatch, kApplyPatch, kEndBuild}));
  EXPECT_EQ(uploaded(), content);

  const Frame copyFrame = request(kFileCopy);
  BodyReader copy(copyFrame.body);
  EXPECT_EQ(copy.string(), "L:" + patch);
  EXPECT_EQ(copy.string(), "T\\p.ptm");
  EXPECT_EQ(copy.byte(), 0);
  EXPECT_TRUE(copy.atEnd());
  const Frame validFrame = request(kValidPatch);
  BodyReader valid(validFrame.body);
  EXPECT_EQ(valid.string(), "ENV");
  EXPECT_EQ(valid.string(), "T\\p.ptm");
  EXPECT_TRUE(valid.atEnd());
  const Frame applyFrame = request(kApplyPatch);
  BodyReader apply(applyFrame.body);
  EXPECT_EQ(apply.string(), "ENV");
  EXPECT_EQ(apply.string(), "T\\p.ptm");
  EXPECT_EQ(apply.byte(), 0);
  EXPECT_TRUE(apply.atEnd());
  EXPECT_TRUE(closedWithNotice());
}

struct ApplyFailure {
  const char* name;
  std::uint16_t id;
  Bytes reply;
  const char* messagePrefix;
  // When true, the local patch path is appended to messagePrefix to form the expected message.
  bool messageNamesPatch;  // the entry ends with the local patch path
  std::vector<std::uint16_t> taskIds;
};
void PrintTo(const ApplyFailure& c, std::ostream* os) { *os << c.name; }
class PatchApplyFailureTest : public PatchApplyTest,
                              public ::testing::WithParamInterface<ApplyFailure> {};

// For a failed upload, the upload script itself carries the failing reply. Otherwise the upload
// succeeds and only the chosen request is refused.
TEST_P(PatchApplyFailureTest, ReportsOneEntryAndClosesTheBuild) {
  if (GetParam().id == kFileCopy)
    scriptUpload(GetParam().reply);
  else {
    scriptUpload(BodyWriter().byte(1));
    peer.on(GetParam().id).reply(GetParam().reply);
  }

  const ClientRun r = run({"--apply", patch});

  EXPECT_EQ(r.exitCode, 255);
  const std::string message =
      std::string(GetParam().messagePrefix) + (GetParam().messageNamesPatch ? patch : "");
  EXPECT_EQ(r.task, singleEntryJson(1, message));
  EXPECT_EQ(requestIds(), withLogin(GetParam().taskIds));
  EXPECT_TRUE(closedWithNotice());
}

// A refused validation skips applyPatch but still ends the build. A failed upload never starts a
// build, and its message ends with the local path. A refused application ends the build after
// applyPatch.
INSTANTIATE_TEST_SUITE_P(
    Failures, PatchApplyFailureTest,
    ::testing::Values(ApplyFailure{"Invalid",
                                   kValidPatch,
                                   BodyWriter().string("bad patch").string(""),
                                   "Can't validPatch:bad patch",
                                   false,
                                   {kTmpDir, kFileCopy, kStartBuild, kValidPatch, kEndBuild}},
                      ApplyFailure{"UploadFailed",
                                   kFileCopy,
                                   BodyWriter().byte(0),
                                   "Can't copy file to server:",
                                   true,
                                   {kTmpDir, kFileCopy}},
                      ApplyFailure{
                          "Refused",
                          kApplyPatch,
                          BodyWriter().byte(0).int32(1).string("nope").int32(0),
                          "Can't apply patch:nope",
                          false,
                          {kTmpDir, kFileCopy, kStartBuild, kValidPatch, kApplyPatch, kEndBuild}}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- test case

TEST_F(PatchPeerTest, TestCaseAnswerIsPrintedWithoutLineEnd) {
  // The reply is status 1 and then the result string preceded by a 'C' byte.
  peer.on(kExecFunc).reply(BodyWriter().byte(1).byte('C').string("OK"));

  const ClientRun r = run({"--testcase", "MyTest"});

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "OK");
  // The test case runs on a single connection whose preamble carries connection type 5.
  ASSERT_EQ(peer.preambles().size(), 1u);
  EXPECT_EQ(peer.preambles()[0].connectionType, 5);
  const Frame bFrame = request(kExecFunc);
  BodyReader b(bFrame.body);
  // The call names the environment and the function, then four parameters, each preceded by a 'C'
  // byte: "", "99", the case name and "".
  EXPECT_EQ(b.string(), "ENV");
  EXPECT_EQ(b.string(), "FWExecUTCase");
  EXPECT_EQ(b.int32(), 4);
  for (const char* p : {"", "99", "MyTest", ""}) {
    EXPECT_EQ(b.byte(), 'C');
    EXPECT_EQ(b.string(), p);
  }
  EXPECT_TRUE(b.atEnd());
  // No close notice: the client sends no answer-id frame at all.
  for (const auto& f : peer.frames()) EXPECT_NE(f.id, kAnswer);
}

struct SilentCase {
  const char* name;
  std::uint16_t id;
  Bytes reply;
  bool functionCalled;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
class TestCaseSilentTest : public PatchPeerTest,
                           public ::testing::WithParamInterface<SilentCase> {};

TEST_P(TestCaseSilentTest, PrintsNothingAndEndsWithZero) {
  // A refused login and a call answered with status 0 both print nothing and still end with exit
  // status 0. Only the second case calls the function.
  peer.on(GetParam().id).reply(GetParam().reply);
  const ClientRun r = run({"--testcase", "MyTest"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.task, "");
  EXPECT_EQ(sent(kExecFunc), GetParam().functionCalled);
}

// The login refusal is a fixed raw reply body. The status-0 reply's text "boom" must not be
// printed.
INSTANTIATE_TEST_SUITE_P(Cases, TestCaseSilentTest,
                         ::testing::Values(SilentCase{"LoginRefused", kLogin,
                                                      hexBytes("01 07 31 00"), false},
                                           SilentCase{"StatusZero", kExecFunc,
                                                      BodyWriter().byte(0).string("boom"), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- broken and silent servers

TEST_F(PatchPeerTest, FetchCutOffMidwayLeavesNoPartialPatch) {
  const std::string list = folder.file("list.txt");
  plexa_test::writeFile(list, "A.PRW\n");
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  // The peer creates the file and writes 20000 bytes, then drops the connection with no close and
  // no reply.
  peer.on(kSendPatch)
      .serverRequest(fileCreateRequest("l:" + folder.clientTmp() + kPatchName))
      .serverRequest(fileWriteRequest(1, toBytes(patchBytes(20000, 'p'))))
      .closeConnection();

  const ClientRun r = run({"--originBuildPatch", list, "--destPath", out});

  // The run must fail, and the half-written file in TMPDIR must have been removed. Nothing reaches
  // the output folder.
  EXPECT_NE(r.exitCode, 0) << r.raw;
  EXPECT_FALSE(plexa_test::fileExists(folder.clientTmp() + kPatchName))
      << "partial download left behind";
  EXPECT_FALSE(plexa_test::fileExists(out + kPatchName));
}

// PLEXAC_TIMEOUT bounds every wait; the peer answers the login never.
struct TimeoutCase {
  const char* name;
  std::vector<std::string> task;
  // Whether the client prints the one-entry failure report after the timeout line. Only the
  // test-case task does not.
  bool printsReport;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
class SilentServerTest : public PatchPeerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SilentServerTest, TimeoutEndsTheTaskWith255AndAClearText) {
  // PLEXAC_TIMEOUT is set to 1 second, and the login answer is delayed for 60 seconds.
  plexa_test::ScopedEnv limit("PLEXAC_TIMEOUT", "1");
  peer.on(kLogin).pause(std::chrono::seconds(60));
  std::vector<std::string> task = GetParam().task;
  // The placeholder "LIST" is replaced with a real one-line list file, so list tasks get past
  // their local checks.
  for (auto& t : task)
    if (t == "LIST") {
      t = folder.file("list.txt");
      plexa_test::writeFile(t, "A.PRW\n");
    }

  const auto started = std::chrono::steady_clock::now();
  // folder.run is called directly, so no wait for closed connections follows the run.
  const ClientRun r = folder.run(peer.port(), "ENV", task);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.exitCode, 255) << r.raw;
  // Far from the peer's 60 s pause: the limit ended the wait, not the peer.
  EXPECT_LT(took, std::chrono::seconds(30));
  // Every task first prints this line. A task that prints a report then adds one entry on line -1
  // whose message is the same text without its line feed.
  const std::string text =
      "No answer from the server within 1 s (PLEXAC_TIMEOUT): Connection timed out\n";
  ASSERT_EQ(r.task.compare(0, text.size(), text), 0) << r.task;
  // A failed task's report says why.
  if (GetParam().printsReport)
    EXPECT_EQ(r.task.substr(text.size()),
              "{\"msgs\":[{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":-1,\"Column\":0,\"Type\":0,"
              "\"Message\":\"" +
                  text.substr(0, text.size() - 1) + "\"}]}]}");
  else
    EXPECT_EQ(r.task.substr(text.size()), "");
  // The state file records nothing of a login that never finished.
  EXPECT_FALSE(plexa_test::fileExists(folder.clientTmp() + "state_c.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, SilentServerTest,
    ::testing::Values(TimeoutCase{"TestCase", {"--testcase", "T"}, false},
                      TimeoutCase{"Apply", {"--apply", "x.ptm"}, true},
                      TimeoutCase{
                          "BuildByList", {"--originBuildPatch", "LIST", "--destPath", "./"}, true},
                      TimeoutCase{"Defrag", {"--defrag"}, true},
                      TimeoutCase{"CompileFiles", {"--compileFiles", "LIST"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An invalid PLEXAC_TIMEOUT is an option error, exit status 2. The message states the accepted
// range, 1 to 86400 seconds, and the peer is never contacted.
TEST_F(PatchPeerTest, InvalidTimeoutIsRefusedBeforeConnecting) {
  plexa_test::ScopedEnv limit("PLEXAC_TIMEOUT", "soon");
  const ClientRun r = folder.run(peer.port(), "ENV", {"--defrag"});
  EXPECT_EQ(r.exitCode, 2);  // an option error
  EXPECT_EQ(
      r.task,
      "Invalid PLEXAC_TIMEOUT \"soon\": a whole number of seconds from 1 to 86400 is expected.\n");
  EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace
