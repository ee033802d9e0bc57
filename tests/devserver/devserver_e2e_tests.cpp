// plexa-devserver driven over loopback: the real binary, started on port 0
// with a config in a fresh folder, and requests built frame by frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "devserver_client.h"
#include "patch_file.h"
#include "plexa_version.h"
#include "server_request_frames.h"

using namespace devserver_test;
using korvo::devserver::BodyReader;
using korvo::devserver::BodyWriter;
namespace kd = korvo::devserver;
namespace fs = std::filesystem;

namespace {

// One fixed date, sent as a float64 in every start-build and source body.
constexpr double kDate = 45000.5;

// The field order is environment, user, password, matching what the server reads.
Bytes loginBody(const std::string& env, const std::string& user, const std::string& password) {
  return BodyWriter().string(env).string(user).string(password);
}
// Type 1 is the default; the patch tests open builds with type 3.
Bytes startBuildBody(const std::string& env, int type = 1, int flag = 0) {
  return BodyWriter().string(env).float64(kDate).int32(type).int32(flag);
}
// The checksum is what IsCompiled later compares. For example, a source sent with 80003 matches
// 80003 and not 80004.
Bytes sourceBody(const std::string& name, const std::string& text, std::uint32_t checksum) {
  return BodyWriter().string(name).float64(kDate).uint32(checksum).buffer(text);
}
// The body holds the environment, the function name, a count of 4, then four parameters, each
// tagged 'C' before its string. The third parameter is the test case name.
Bytes execBody(const std::string& env, const std::string& test) {
  BodyWriter w;
  w.string(env).string("FWExecUTCase").int32(4);
  for (const std::string& p : {std::string(), std::string("99"), test, std::string()})
    w.byte('C').string(p);
  return w;
}

struct CompileReply {
  bool ok;
  std::string answer;
};
// Reads a compile reply: a flag, an int32 it skips, the answer text and another int32. atEnd makes
// any extra field in the reply fail the test.
CompileReply compileReply(const Bytes& body) {
  BodyReader r(body);
  CompileReply c;
  c.ok = r.flag();
  r.int32();
  c.answer = r.string();
  r.int32();
  EXPECT_TRUE(r.atEnd());
  return c;
}

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    config = writeConfig(dir);
    server = std::make_unique<RunningServer>(config);
  }
  // The connection is opened on first use and reused after that. The restart test resets `client_`
  // to drop it.
  WireClient& client() {
    if (!client_) client_ = std::make_unique<WireClient>(server->port());
    return *client_;
  }
  void openBuild(WireClient& c, const std::string& env, int type = 1) {
    // The first byte of a start-build reply is 1 when the build opened.
    ASSERT_EQ(c.request(kStartBuild, startBuildBody(env, type)).at(0), 1);
  }
  bool compiled(WireClient& c, const std::string& name, std::uint32_t checksum) {
    const Bytes b = c.request(kIsCompiled, BodyWriter().string(name).uint32(checksum));
    // The reply is one byte, 1 when a source with that name and checksum was compiled.
    EXPECT_EQ(b.size(), 1u);
    return b.at(0) == 1;
  }
  // By default the server's data folder is `data` inside the test folder.
  std::string dataFile(const std::string& rel) const { return dir.path() + "/data/" + rel; }

  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmp{"TMPDIR", dir.path()};
  std::string config;
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<WireClient> client_;
};

// The third reply byte is '0' (0x30) for an accepted login and '1' for a refused one. The
// environment and account names match without regard to letter case, and the builder account is
// limited to ENV.
TEST_F(DevServer, LoginAnswers) {
  const struct {
    const char* env;
    const char* user;
    const char* password;
    Bytes reply;
  } cases[] = {
      {"ENV", "admin", "", kd::hexBytes("01 07 30 00")},
      {"ENV", "Admin", "", kd::hexBytes("01 07 30 00")},  // account names ignore letter case
      {"env", "builder", "pw", kd::hexBytes("01 07 30 00")},
      {"ENV", "builder", "wrong", kd::hexBytes("01 07 31 00")},
      {"MASTER", "builder", "pw", kd::hexBytes("01 07 31 00")},  // account limited to ENV
      {"ENV", "admin", "x", kd::hexBytes("01 07 31 00")},
      {"ENV", "nobody", "", kd::hexBytes("01 07 31 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client().request(kLogin, loginBody(c.env, c.user, c.password)), c.reply)
        << c.env << " " << c.user;
  }
  // An unknown environment gets a different reply: status byte 0 and an error text, with nothing
  // after it.
  const Bytes rBody = client().request(kLogin, loginBody("NOPE", "admin", ""));
  BodyReader r(rBody);
  EXPECT_EQ(r.byte(), 0);
  EXPECT_EQ(r.string(), "Environment NOPE not found");
  EXPECT_TRUE(r.atEnd());
}

// The ini text must carry ENV's settings without exposing stored password hashes or account names.
TEST_F(DevServer, IniCompileParametersAndTemporaryDirectory) {
  const Bytes iniBody = client().request(kIniRead, {});
  BodyReader ini(iniBody);
  EXPECT_EQ(ini.byte(), 1);
  const std::string text = ini.string();
  EXPECT_NE(text.find("[ENV]\nRpoDB=top\nRpoLanguage=portuguese\nRpoVersion=120\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[general]"), std::string::npos);
  EXPECT_EQ(text.find("pbkdf2"), std::string::npos);
  EXPECT_EQ(text.find("builder"), std::string::npos);

  // No environment chosen yet: no parameters.
  EXPECT_EQ(client().request(kGetCompPars, {}), kd::hexBytes("00 00"));
  // The login picks the environment. Only after it do the compile parameters come back with status
  // 1.
  ASSERT_EQ(client().request(kLogin, loginBody("ENV", "admin", "")).at(2), '0');
  const Bytes parsBody = client().request(kGetCompPars, {});
  BodyReader pars(parsBody);
  EXPECT_EQ(pars.byte(), 1);
  EXPECT_EQ(pars.string(), "-DPLEXA_SERVER -DTOP");

  // The temporary folder comes back as a backslash path relative to the data folder. The server
  // also creates that folder on disk.
  const Bytes tmpDirBody = client().request(kTmpDir, BodyWriter().string("ENV"));
  BodyReader tmpDir(tmpDirBody);
  EXPECT_EQ(tmpDir.string(), "tmp\\ENV");
  EXPECT_TRUE(fs::is_directory(dataFile("tmp/ENV")));
}

TEST_F(DevServer, BuildsBracketCompilesAndUnknownEnvironmentIsRefused) {
  // A refused start-build carries a status, a text and two int32 fields, all of which must be read
  // before atEnd holds.
  const Bytes refusedBody = client().request(kStartBuild, startBuildBody("NOPE"));
  BodyReader refused(refusedBody);
  EXPECT_EQ(refused.byte(), 0);
  EXPECT_EQ(refused.string(), "Environment NOPE not found");
  refused.int32();
  refused.int32();
  EXPECT_TRUE(refused.atEnd());

  const CompileReply outside =
      compileReply(client().request(kCompile, sourceBody("A.PRW", "Return\n", 1)));
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.answer, "A.PRW(0) no build is open");

  EXPECT_EQ(client().request(kStartBuild, startBuildBody("ENV")),
            kd::hexBytes("01 00 00000000 00000000"));
  // EndBuild has an empty reply. After it, compiles fail again, so compiles are accepted only
  // between the two requests.
  EXPECT_EQ(client().request(kEndBuild, {0}), Bytes{});
  EXPECT_FALSE(compileReply(client().request(kCompile, sourceBody("A.PRW", "Return\n", 1))).ok);
}

TEST_F(DevServer, CompileWarningsErrorsAndIsCompiled) {
  WireClient& c = client();
  openBuild(c, "ENV");
  const CompileReply warned = compileReply(c.request(
      kCompile,
      sourceBody(
          "A.PRW",
          "User Function A()\nLocal cUnused\nReturn \"0123456789012345678901234567890123456789\"\n",
          80003)));
  EXPECT_TRUE(warned.ok);
  // Several warnings are joined by CRLF in one answer, and the compile still counts as successful.
  EXPECT_EQ(warned.answer,
            "A.PRW(2) variable cUnused is declared but not used\r\nA.PRW(3) line is longer than 40 "
            "characters");

  const CompileReply failed =
      compileReply(c.request(kCompile, sourceBody("B.PRW", "Function B()\nIf .T.\nReturn\n", 5)));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.answer, "B.PRW(2) IF block is not closed");

  // A resource with binary bytes is saved like a source. It is then reported as compiled under its
  // checksum.
  const Bytes resBody =
      c.request(kSaveRes, sourceBody("logo.png", std::string("\x89PNG\r\n", 6), 9));
  BodyReader res(resBody);
  EXPECT_EQ(res.byte(), 1);
  EXPECT_EQ(res.string(), "");

  // Names match without regard to letter case, but the checksum must be exact. The source that
  // failed to compile is not recorded.
  EXPECT_TRUE(compiled(c, "A.PRW", 80003));
  EXPECT_TRUE(compiled(c, "a.prw", 80003));
  EXPECT_FALSE(compiled(c, "A.PRW", 80004));
  EXPECT_FALSE(compiled(c, "B.PRW", 5));
  EXPECT_TRUE(compiled(c, "logo.png", 9));
}

TEST_F(DevServer, FourGlCompileFetchesIncludesFromTheClient) {
  plexa_test::writeFile(dir.file("defs.4gh"), "FUNCTION helper()\nEND FUNCTION\n");
  WireClient& c = client();
  openBuild(c, "ENV");
  // ClientFiles answers the server's file requests from the test folder and records each request
  // id in `seen`. Here the only request is one GetInclude.
  ClientFiles files(dir.path());
  const Bytes okBody =
      c.request(kCompile4gl, sourceBody("m.4gl", "#include \"defs.4gh\"\nMAIN\nEND MAIN\n", 1),
                std::ref(files));
  BodyReader ok(okBody);
  EXPECT_EQ(ok.byte(), 1);
  EXPECT_EQ(ok.string(), "");
  EXPECT_EQ(files.seen, (std::vector<std::uint16_t>{kd::kIdGetInclude}));

  // A missing include fails the compile with the include's line number. The file is then not
  // recorded as compiled.
  const Bytes missingBody =
      c.request(kCompile4gl, sourceBody("n.4gl", "MAIN\nINCLUDE \"gone.4gh\"\nEND MAIN\n", 1),
                std::ref(files));
  BodyReader missing(missingBody);
  EXPECT_EQ(missing.byte(), 0);
  EXPECT_EQ(missing.string(), "n.4gl(2) include file \"gone.4gh\" not found");
  EXPECT_FALSE(compiled(c, "n.4gl", 1));
}

TEST_F(DevServer, PatchIsGeneratedFetchedUploadedValidatedAndApplied) {
  WireClient& c = client();
  // Type 3 is the build type under which this test generates and applies patches.
  openBuild(c, "ENV", 3);
  ASSERT_TRUE(
      compileReply(c.request(kCompile, sourceBody("A.PRW", "Function A()\nReturn\n", 11))).ok);
  ASSERT_TRUE(
      compileReply(c.request(kCompile, sourceBody("B.PRW", "Function B()\nReturn\n", 12))).ok);
  // Larger than two of the server's 1 MiB write pieces: several writes reach the client.
  const std::string big(2 * 1024 * 1024 + 40000, 'x');
  ASSERT_EQ(c.request(kSaveRes, sourceBody("big.bin", big, 13)).at(0), 1);

  BodyWriter gen;
  // The first string is empty here, while the diff below names MASTER there. The last int32 is
  // followed by three name strings, the trailing empty one included.
  gen.string("").string("\\tmp\\ENV").int32(3).string("rpo_label").int32(3);
  gen.string("A.PRW").string("big.bin").string("");
  ASSERT_EQ(c.request(kGenPatch, gen), Bytes{1});
  c.request(kEndBuild, {0});

  // Download into a client folder.
  const std::string clientDir = dir.path() + "/client/";
  fs::create_directories(clientDir);
  ClientFiles files;
  // The destination is the client folder, given with the "L:" prefix. The server sends it through
  // create, write and close requests.
  ASSERT_EQ(
      c.request(kSendPatch,
                BodyWriter().string("ENV").string("\\tmp\\ENV").string("L:" + clientDir).int32(3),
                std::ref(files)),
      Bytes{1});
  // At least four requests are expected: a create, three or more writes for the 2 MiB+ object, and
  // a close.
  ASSERT_GE(files.seen.size(), 4u);
  EXPECT_EQ(files.seen.front(), kd::kIdFileCreate);
  EXPECT_EQ(files.seen.back(), kd::kIdFileClose);
  EXPECT_GE(std::count(files.seen.begin(), files.seen.end(), kd::kIdFileWrite), 3);
  const std::string local = clientDir + "tttp120.ptm";
  // Only the two named objects are in the patch, in the order they were listed. B.PRW was compiled
  // but not named.
  const kd::PatchContent patch = kd::decodePatch(plexa_test::readFile(local));
  ASSERT_EQ(patch.objects.size(), 2u);
  EXPECT_EQ(patch.objects[0].name, "A.PRW");
  EXPECT_EQ(patch.objects[1].content, big);

  // Upload into MASTER's temporary folder, validate and apply there.
  ClientFiles upload;
  // Here the server reads the client's file: an open, then a seek, and a close at the end. The
  // copy must arrive byte for byte.
  ASSERT_EQ(c.request(kFileCopy,
                      BodyWriter().string("L:" + local).string("tmp\\MASTER\\tttp120.ptm").byte(0),
                      std::ref(upload)),
            Bytes{1});
  EXPECT_EQ(upload.seen.front(), kd::kIdFileOpen);
  EXPECT_EQ(upload.seen.at(1), kd::kIdFileSeek);
  EXPECT_EQ(upload.seen.back(), kd::kIdFileClose);
  EXPECT_EQ(plexa_test::readFile(dataFile("tmp/MASTER/tttp120.ptm")), plexa_test::readFile(local));

  // The validity reply carries an empty error text, as the client-classes test checks through
  // `errorText`.
  EXPECT_EQ(
      c.request(kValidPatch, BodyWriter().string("MASTER").string("tmp\\MASTER\\tttp120.ptm")),
      kd::hexBytes("00 00"));
  // Applying needs an open build on the target environment.
  openBuild(c, "MASTER", 3);
  EXPECT_EQ(c.request(kApplyPatch,
                      BodyWriter().string("MASTER").string("tmp\\MASTER\\tttp120.ptm").byte(0)),
            Bytes{1});
  c.request(kEndBuild, {0});

  // The test-case function finds what the patch brought.
  const Bytes passedBody = c.request(kExecFunc, execBody("MASTER", "A"));
  BodyReader passed(passedBody);
  EXPECT_EQ(passed.byte(), 1);
  EXPECT_EQ(passed.byte(), 'C');
  EXPECT_EQ(passed.string(), "OK");
  const Bytes failedTestBody = c.request(kExecFunc, execBody("MASTER", "B"));
  BodyReader failedTest(failedTestBody);
  EXPECT_EQ(failedTest.byte(), 1);
  EXPECT_EQ(failedTest.byte(), 'C');
  EXPECT_EQ(failedTest.string(), "FAIL: test case B not found in the RPO of MASTER");

  // Difference against MASTER: only B.PRW is missing there.
  openBuild(c, "ENV", 3);
  ASSERT_EQ(
      c.request(
          kGenPatch,
          BodyWriter().string("MASTER").string("\\tmp\\ENV").int32(3).string("rpo_label").int32(0)),
      Bytes{1});
  const kd::PatchContent diff =
      kd::decodePatch(plexa_test::readFile(dataFile("tmp/ENV/tttp120.ptm")));
  ASSERT_EQ(diff.objects.size(), 1u);
  EXPECT_EQ(diff.objects[0].name, "B.PRW");
}

TEST_F(DevServer, PatchFailuresAreReportedInTheReplies) {
  WireClient& c = client();
  openBuild(c, "ENV", 3);
  // A name absent from the RPO gives status 0, an int32, the message and a final int32.
  const Bytes missingBody = c.request(kGenPatch, BodyWriter()
                                                     .string("")
                                                     .string("\\tmp\\ENV")
                                                     .int32(3)
                                                     .string("rpo_label")
                                                     .int32(1)
                                                     .string("NONE.PRW"));
  BodyReader missing(missingBody);
  EXPECT_EQ(missing.byte(), 0);
  missing.int32();
  EXPECT_EQ(missing.string(), "Source NONE.PRW not found in the RPO");
  missing.int32();
  EXPECT_TRUE(missing.atEnd());

  // A destination that climbs out of the data folder with ".." is refused.
  const Bytes escapeBody = c.request(
      kGenPatch,
      BodyWriter().string("").string("\\..\\..\\x").int32(3).string("rpo_label").int32(0));
  BodyReader escape(escapeBody);
  EXPECT_EQ(escape.byte(), 0);

  // A damaged patch on the server is neither valid nor applied.
  fs::create_directories(dataFile("tmp/ENV"));
  kd::PatchContent p;
  p.environment = "ENV";
  p.objects.push_back({"Z.PRW", kd::ObjectKind::Source, 1, kDate, "Function Z()\nReturn\n"});
  std::string bytes = kd::encodePatch(p);
  // Flipping one bit of byte 30 damages the content, so the stored digest no longer matches.
  // Validation and apply both report it, and Z.PRW is not added.
  bytes[30] ^= 0x20;
  plexa_test::writeFile(dataFile("tmp/ENV/bad.ptm"), bytes);
  const Bytes validBody =
      c.request(kValidPatch, BodyWriter().string("ENV").string("tmp\\ENV\\bad.ptm"));
  BodyReader valid(validBody);
  EXPECT_EQ(valid.string(), "patch digest does not match its content");
  const Bytes appliedBody =
      c.request(kApplyPatch, BodyWriter().string("ENV").string("tmp\\ENV\\bad.ptm").byte(0));
  BodyReader applied(appliedBody);
  EXPECT_EQ(applied.byte(), 0);
  applied.int32();
  EXPECT_EQ(applied.string(), "patch digest does not match its content");
  EXPECT_FALSE(compiled(c, "Z.PRW", 1));

  // The client's file cannot be opened; a target outside the data folders is refused before any
  // request.
  ClientFiles files;
  // A client file that cannot be opened makes the copy fail with the single byte 0.
  EXPECT_EQ(
      c.request(
          kFileCopy,
          BodyWriter().string("L:" + dir.path() + "/none.ptm").string("tmp\\ENV\\x.ptm").byte(0),
          std::ref(files)),
      Bytes{0});
  ClientFiles none;
  // These targets are refused before the server sends the client any request, so `none.seen` stays
  // empty.
  EXPECT_EQ(c.request(kFileCopy,
                      BodyWriter().string("L:" + dir.path() + "/x").string("..\\..\\evil").byte(0),
                      std::ref(none)),
            Bytes{0});
  EXPECT_TRUE(none.seen.empty());
  // Only the temporary folder takes uploads: the RPO itself cannot be overwritten.
  EXPECT_EQ(
      c.request(kFileCopy,
                BodyWriter().string("L:" + dir.path() + "/x").string("ENV\\rpo.sqlite").byte(0),
                std::ref(none)),
      Bytes{0});
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(DevServer, DefragmentsOnlyInsideABuild) {
  // Outside a build the reply is status 0 with a reason. Inside one it is the single byte 1.
  const Bytes outsideBody = client().request(kDefragRpo, {'0'});
  BodyReader outside(outsideBody);
  EXPECT_EQ(outside.byte(), 0);
  EXPECT_EQ(outside.string(), "no build is open");
  openBuild(client(), "ENV", 1);
  EXPECT_EQ(client().request(kDefragRpo, {'1'}), Bytes{1});
}

// Each case uses its own raw socket, so only that connection should be closed. The good client
// must still log in afterwards.
TEST_F(DevServer, BadInputClosesOnlyThatConnection) {
  const struct {
    const char* label;
    bool validPreamble;
    Bytes after;
  } cases[] = {
      {"wrong preamble", false, {}},
      {"oversized frame length", true,
       kd::hexBytes("7F FF FF FF AB 21 7F FF FF FF 7F FF FF F5 00 01 81 43")},
      {"wrong signature", true,
       kd::hexBytes("00 00 00 0E AB 22 00 00 00 0E 00 00 00 04 00 01 84 30")},
      {"unknown id", true, kd::hexBytes("00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 12 34")},
      {"truncated body", true,
       kd::hexBytes("00 00 00 0F AB 21 00 00 00 0F 00 00 00 05 00 01 84 46 41")},
  };
  WireClient& good = client();  // stays connected throughout
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
    Bytes pre = preamble();
    // Corrupting the first byte makes the preamble wrong. The cases with a valid preamble read the
    // 18-byte greeting before sending their bad frame.
    if (!c.validPreamble) pre[0] = 'X';
    kd::writeRaw(s, pre);
    if (c.validPreamble) {
      Bytes greeting(18);
      ASSERT_TRUE(readableSoon(s.native_handle())) << c.label;
      boost::asio::read(s, boost::asio::buffer(greeting));
      kd::writeRaw(s, c.after);
    }
    EXPECT_TRUE(closedByServer(s)) << c.label;
    EXPECT_EQ(good.request(kLogin, loginBody("ENV", "admin", "")), kd::hexBytes("01 07 30 00"))
        << c.label;
  }
}

TEST_F(DevServer, CloseNoticeEndsTheSession) {
  // The close notice ends the session, and the server then closes the connection.
  client().closeNotice();
  EXPECT_TRUE(client().serverClosed());
}

TEST_F(DevServer, TwoClientsCompileAtOnce) {
  std::atomic<int> failures{0};
  // Each thread compiles 20 distinct names on its own connection. Exceptions are counted as
  // failures too, so a thread that throws still fails the test.
  auto work = [&](const std::string& prefix) {
    try {
      WireClient c(server->port());
      c.request(kStartBuild, startBuildBody("ENV"));
      for (int i = 0; i < 20; ++i) {
        const std::string name = prefix + std::to_string(i) + ".PRW";
        if (!compileReply(c.request(kCompile, sourceBody(name, "Function X()\nReturn\n", 100 + i)))
                 .ok)
          ++failures;
      }
      c.closeNotice();
    } catch (const std::exception&) {
      ++failures;
    }
  };
  std::thread one(work, "ONE"), two(work, "TWO");
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  // A third connection sees all 40 sources, so the compiled records are shared across connections.
  WireClient& c = client();
  c.request(kStartBuild, startBuildBody("ENV"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(compiled(c, "ONE" + std::to_string(i) + ".PRW", 100 + i));
    EXPECT_TRUE(compiled(c, "TWO" + std::to_string(i) + ".PRW", 100 + i));
  }
}

TEST_F(DevServer, RpoSurvivesARestartAndTheServerStopsOnSigterm) {
  openBuild(client(), "ENV");
  ASSERT_TRUE(
      compileReply(client().request(kCompile, sourceBody("KEEP.PRW", "Function K()\nReturn\n", 77)))
          .ok);
  // The test client is dropped, while an idle connection stays open. stop must still return 0.
  client_.reset();
  WireClient idle(server->port());  // an open connection does not hold up the stop
  EXPECT_EQ(server->process().stop(), 0);
  // A new server on the same config and data folder must still find KEEP.PRW with its checksum.
  server = std::make_unique<RunningServer>(config);
  WireClient again(server->port());
  again.request(kStartBuild, startBuildBody("ENV"));
  EXPECT_TRUE(compiled(again, "KEEP.PRW", 77));
}

TEST(DevServerOptions, GreetingStatusIsConfigurable) {
  plexa_test::TempDir dir;
  // The configured status arrives in the greeting, and the server then closes the connection.
  RunningServer server(writeConfig(dir), {"--greeting-status", "10"});
  WireClient c(server.port());
  EXPECT_EQ(c.greetingStatus(), 10);
  EXPECT_TRUE(c.serverClosed());
}

TEST(DevServerOptions, DataFolderOverride) {
  plexa_test::TempDir dir;
  RunningServer server(writeConfig(dir), {"--data", dir.path() + "/alt"});
  WireClient c(server.port());
  // The RPO store is created under the override folder once a build opens. The default data folder
  // is never made.
  ASSERT_EQ(c.request(kStartBuild, startBuildBody("ENV")).at(0), 1);
  EXPECT_TRUE(fs::exists(dir.path() + "/alt/ENV/rpo.sqlite"));
  EXPECT_FALSE(fs::exists(dir.path() + "/data"));
}

TEST(DevServerOptions, RequireLoginRefusesRequestsBeforeALogin) {
  plexa_test::TempDir dir;
  RunningServer server(writeConfig(dir, "requireLogin = 1\n"));
  WireClient early(server.port());
  // Any request before a login closes the connection. A refused login, by contrast, gets its
  // answer and the connection stays open.
  early.sendRaw(kd::encodeFrame(1, kTmpDir, BodyWriter().string("ENV")));
  EXPECT_TRUE(early.serverClosed());

  WireClient c(server.port());
  EXPECT_EQ(c.request(kLogin, loginBody("ENV", "builder", "bad")), kd::hexBytes("01 07 31 00"));
  EXPECT_EQ(c.request(kLogin, loginBody("ENV", "builder", "pw")), kd::hexBytes("01 07 30 00"));
  const Bytes tmpDir = c.request(kTmpDir, BodyWriter().string("ENV"));
  BodyReader r(tmpDir);
  EXPECT_EQ(r.string(), "tmp\\ENV");
}

TEST(DevServerOptions, IdleClientsAreDisconnected) {
  plexa_test::TempDir dir;
  // With a one-second idle limit, a connection that sends nothing after the greeting is closed.
  RunningServer server(writeConfig(dir, "idleTimeoutSeconds = 1\n"));
  WireClient idle(server.port());
  EXPECT_TRUE(idle.serverClosed());
}

TEST(DevServerOptions, ConnectionsWithoutAPreambleAreClosedAndFreeTheirPlaces) {
  plexa_test::TempDir dir;
  constexpr int kPlaces = 3;
  RunningServer server(writeConfig(
      dir, "maxConnections = " + std::to_string(kPlaces) + "\npreambleTimeoutSeconds = 2\n"));
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(server.port()));
  const Bytes pre = preamble();
  // Every place taken: connections that send nothing or only part of a preamble.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  for (int i = 0; i < kPlaces; ++i) {
    idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    idle.back()->connect(at);
    // Odd-numbered connections send only the first 40 preamble bytes, and the others send nothing.
    // All must be closed by the 2 s preamble limit.
    if (i % 2 == 1) kd::writeRaw(*idle.back(), Bytes(pre.begin(), pre.begin() + 40));
  }
  for (int i = 0; i < kPlaces; ++i) EXPECT_TRUE(closedByServer(*idle[i])) << "connection " << i;

  // A real client is served again, also one that sends its preamble in pieces
  // (the time limit is for the whole preamble, not for each piece).
  boost::asio::ip::tcp::socket slow(io);
  slow.connect(at);
  // The preamble arrives in two parts 300 ms apart. Byte 17 of the greeting is 0 when the
  // connection is accepted.
  kd::writeRaw(slow, Bytes(pre.begin(), pre.begin() + 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kd::writeRaw(slow, Bytes(pre.begin() + 60, pre.end()));
  ASSERT_TRUE(readableSoon(slow.native_handle()));
  Bytes greeting(18);
  boost::asio::read(slow, boost::asio::buffer(greeting));
  EXPECT_EQ(greeting[17], 0);

  WireClient c(server.port());
  EXPECT_EQ(c.request(kLogin, loginBody("ENV", "admin", "")), kd::hexBytes("01 07 30 00"));
}

TEST(DevServerOptions, VersionAndHelpNeedNoConfig) {
  const auto version =
      plexa_test::runProcess({DEVSERVER_BIN, "--version"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("plexa-devserver ") + PLEXA_VERSION + "\n");
  const auto help = plexa_test::runProcess({DEVSERVER_BIN, "--help"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

TEST(DevServerOptions, AnUnwritableDataFolderIsAStartUpError) {
  plexa_test::TempDir dir;
  const std::string config = writeConfig(dir);
  plexa_test::writeFile(dir.file("plain-file"), "x");
  // A read-only folder: a read-only file system where one can be mounted (also
  // for root), else a folder without write permission (not for root).
  const std::string readOnly = dir.file("read-only");
  fs::create_directories(readOnly);
  // A tmpfs mounted read-only blocks writes even for root. Without a mount, permissions are
  // dropped instead, but root ignores them, so those cases run only for other users.
  bool mounted =
      ::system(
          ("mount -t tmpfs -o ro,size=64k plexa-test '" + readOnly + "' 2>/dev/null").c_str()) == 0;
  if (!mounted) fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  const bool readOnlyWorks = mounted || ::geteuid() != 0;
  struct Case {
    std::string data;
    std::string folder;  // the folder the message names
    bool run;
  } cases[] = {
      {dir.file("plain-file/data"), dir.file("plain-file/data"), true},
      {readOnly + "/data", readOnly + "/data", readOnlyWorks},
      {readOnly, readOnly, readOnlyWorks},  // exists, but nothing can be made in it
  };
  // Every run must exit with 1, print nothing to stdout and start stderr with the message naming
  // the folder.
  for (const Case& c : cases) {
    if (!c.run) continue;
    const auto r =
        plexa_test::runProcess({DEVSERVER_BIN, "--config", config, "--data", c.data, "--port", "0"},
                               {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 1) << c.data;
    EXPECT_EQ(r.out, "") << c.data;
    EXPECT_EQ(r.err.rfind("plexa-devserver: the data folder " + c.folder + " is not writable: ", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("; give --data with a folder the server may write to\n"),
              std::string::npos)
        << r.err;
  }
  // Unmounting or restoring write permission lets the temporary folder be removed afterwards.
  if (mounted) {
    EXPECT_EQ(::system(("umount '" + readOnly + "'").c_str()), 0);
  } else {
    fs::permissions(readOnly, fs::perms::owner_all);
  }
  if (!readOnlyWorks) GTEST_SKIP() << "no read-only folder for root without a mount";
}

TEST(DevServerOptions, RefusesNonLoopbackAddresses) {
  plexa_test::TempDir dir;
  const auto r = plexa_test::runProcess(
      {DEVSERVER_BIN, "--config", writeConfig(dir), "--listen", "0.0.0.0", "--port", "0"}, {},
      std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("non-loopback"), std::string::npos) << r.err;
}

}  // namespace
