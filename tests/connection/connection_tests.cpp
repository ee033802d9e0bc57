// The connection against the scriptable peer on loopback: preamble, greeting,
// login, the request-and-reply cycle with server requests, faults, close.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "korvo_connection_manager.h"
#include "message_ids.h"
#include "patch_transfer.h"
#include "sealing.h"
#include "state.h"
#include "test_peer.h"
#include "test_support.h"

namespace {

using namespace plexa_test::ids;

using korvo::basic::MessageCompile;
using korvo::basic::State;
using korvo::devserver::BodyReader;
using korvo::devserver::BodyWriter;
using korvo::devserver::Bytes;
using korvo::devserver::Frame;
using korvo::devserver::hexBytes;
using korvo::devserver::TestPeer;
using korvo::lib_base::fileCopy;
using korvo::lib_base::getTemporaryServerDir;
using korvo::lib_base::KorvoConnectionManager;
using korvo::lib_base::sendPatchToClientTemp;
using namespace std::chrono_literals;

// Ends the process when a test blocks far longer than any case needs: every
// client call below blocks on the socket without a time-out of its own.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "test blocked for more than %lds\n",
                         static_cast<long>(limit.count()));
            std::_Exit(2);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<State>();
    store_->init();
  }
  void TearDown() override { store_.reset(); }

  korvo::compile::EnvironmentInfo environment(std::uint16_t port) const {
    korvo::compile::EnvironmentInfo env;
    env.server = "127.0.0.1";
    env.port = std::to_string(port);
    env.serverVersion = "131227A";
    env.environment = "ENV01";
    env.user = "admin";
    env.passwordCipher = korvo::sealText("secret", korvo::passwordPassPhrase());
    return env;
  }

  static std::vector<MessageCompile> records(KorvoConnectionManager& c) {
    return c.getCollector().get("NOSOURCE");
  }

  static bool isSystemError(const std::function<void()>& call, int value,
                            const boost::system::error_category& category) {
    try {
      call();
    } catch (const boost::system::system_error& e) {
      return e.code().value() == value && e.code().category() == category;
    }
    return false;
  }

  plexa_test::TempDir dir_;
  plexa_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  Watchdog watchdog_{std::chrono::seconds(60)};

  std::unique_ptr<State> store_;
};

// ------------------------------------------------------------ preamble

struct PreambleCase {
  const char* name;
  const char* serverVersion;
  int connectionType;
  const char* timestamp;
};

class PreambleTest : public ConnectionTest, public ::testing::WithParamInterface<PreambleCase> {};

TEST_P(PreambleTest, CarriesTheTimestampOfTheBuild) {
  const PreambleCase& c = GetParam();
  TestPeer peer;
  auto env = environment(peer.port());
  env.serverVersion = c.serverVersion;
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  connection.setConnectionType(c.connectionType);
  EXPECT_EQ(connection.getTimeStamp(), c.timestamp);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(peer.waitForConnections(1, 10s));
  // The preamble is recorded before the greeting goes out, so it is there now.
  const auto preambles = peer.preambles();
  ASSERT_EQ(preambles.size(), 1u);
  EXPECT_TRUE(preambles[0].valid) << preambles[0].problem;
  EXPECT_EQ(preambles[0].raw.size(), 134u);
  EXPECT_EQ(preambles[0].magic, "--VOLKANDRIX-B");
  EXPECT_EQ(preambles[0].connectionType, c.connectionType);
  EXPECT_EQ(preambles[0].timestamp, c.timestamp);
  EXPECT_EQ(connection.getConnectionStatus(), 0);
  EXPECT_EQ(connection.getCollector().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, PreambleTest,
    ::testing::Values(PreambleCase{"Build131227A", "131227A", 3, "20131227104539"},
                      PreambleCase{"Build170117A", "170117A", 3, "20170117104539"},
                      PreambleCase{"UnknownBuild", "999999Z", 3, "20131227104539"},
                      PreambleCase{"EmptyBuild", "", 3, "20131227104539"},
                      PreambleCase{"TestCaseConnection", "170117A", 5, "20170117104539"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ greeting

struct GreetingCase {
  const char* name;
  Bytes greeting;
  int status;
  const char* record;
};

class GreetingTest : public ConnectionTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingTest, RefusedConnectionIsRecordedWithItsReason) {
  const GreetingCase& c = GetParam();
  TestPeer::Options options;
  options.greeting = c.greeting;
  TestPeer peer(options);
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  EXPECT_FALSE(connection.startAndCheckAdmin());
  EXPECT_EQ(connection.getConnectionStatus(), c.status);
  const auto recs = records(connection);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], MessageCompile(1, 0, 0, c.record));
  EXPECT_TRUE(peer.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GreetingTest,
    ::testing::Values(GreetingCase{"ShortGreeting", korvo::devserver::makeGreeting(0, 17), 1,
                                   "Can't connect to server:"},
                      GreetingCase{"Disabled", korvo::devserver::makeGreeting(2), 2,
                                   "Can't connect to server:connections disabled."},
                      GreetingCase{"VersionMismatch", korvo::devserver::makeGreeting(3), 3,
                                   "Can't connect to server:check serverVersion settings."},
                      GreetingCase{"NoReasonText", korvo::devserver::makeGreeting(7), 7,
                                   "Can't connect to server:"},
                      GreetingCase{"DebugDisabled", korvo::devserver::makeGreeting(10), 10,
                                   "Can't connect to server:debug connection disabled."},
                      GreetingCase{"NegativeStatusByte", korvo::devserver::makeGreeting(0xFF, 30),
                                   -1, "Can't connect to server:"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ connection failures

TEST_F(ConnectionTest, UnresolvableHostIsRecorded) {
  auto env = environment(1);
  env.server = "no-such-host.invalid";
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  EXPECT_FALSE(connection.startAndCheckAdmin());
  const auto recs = records(connection);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].line, -1);
  EXPECT_EQ(recs[0].message.rfind("resolve: ", 0), 0u) << recs[0].message;
  EXPECT_EQ(recs[1], MessageCompile(1, 0, 0, "Can't connect to server:"));
}

TEST_F(ConnectionTest, RefusedPortIsRecorded) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  KorvoConnectionManager connection(environment(port));
  connection.setStateStore(store_.get());
  EXPECT_FALSE(connection.start());
  const auto recs = records(connection);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], MessageCompile(-1, 0, 0, "Connection refused"));
}

// ------------------------------------------------------------------ login

struct LoginCase {
  const char* name;
  Bytes reply;
  bool admitted;
  std::vector<MessageCompile> records;  // what the collector holds afterwards
};

class LoginTest : public ConnectionTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, AdministratorCheck) {
  const LoginCase& c = GetParam();
  TestPeer peer;
  peer.on(kLogin).reply(c.reply);
  peer.autoReply(kGetCompPars, BodyWriter().byte(1).string("-a -b"));
  const auto env = environment(peer.port());
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  EXPECT_EQ(connection.startAndCheckAdmin(), c.admitted);

  EXPECT_EQ(records(connection), c.records);

  // The login request carries the environment, the user and the plain password.
  auto login = peer.waitForFrame(kLogin, 10s);
  ASSERT_TRUE(login);
  BodyReader body(login->body);
  EXPECT_EQ(body.string(), "ENV01");
  EXPECT_EQ(body.string(), "admin");
  EXPECT_EQ(body.string(), "secret");
  EXPECT_TRUE(body.atEnd());

  State* state = store_.get();
  if (c.admitted) {
    // The compile parameters are read inside a build and the login is recorded.
    ASSERT_TRUE(peer.waitForFrame(kEndBuild, 10s));
    std::vector<std::uint16_t> ids;
    for (const Frame& f : peer.requests()) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{kLogin, kStartBuild, kGetCompPars, kEndBuild}));
    ASSERT_TRUE(state->hasEnviroment(env.server, env.port, env.environment, env.passwordCipher));
    EXPECT_EQ(state->getLastState()->getSrcprepParams(), "-a -b");
    EXPECT_TRUE(connection.isConnected());
  } else {
    // A refused login closes the connection: close notice, state saved.
    auto notice = peer.waitForFrame(kAnswer, 10s);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->body.empty());
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(state->size(), 0u);
    EXPECT_TRUE(plexa_test::fileExists(dir_.file("state_c.bin")));
  }
  EXPECT_TRUE(peer.unexpected().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LoginTest,
    ::testing::Values(
        LoginCase{"Accepted", hexBytes("01 07 30 00"), true, {}},
        // The fixed text, then the reason in words.
        LoginCase{"NotAdministrator",
                  hexBytes("01 07 31 00"),
                  false,
                  {{1, 0, 0, "Can't connect to server with this user:admin"},
                   {-1, 0, 0,
                    "The server refused the user name or password of admin for environment "
                    "ENV01."}}},
        LoginCase{"Refused",
                  BodyWriter().byte(0).string("wrong password"),
                  false,
                  {{-1, 0, 0,
                    "The server refused the login of admin to environment ENV01: wrong password"}}},
        LoginCase{"RefusedWithoutReason",
                  BodyWriter().byte(0).string(""),
                  false,
                  {{-1, 0, 0,
                    "The server refused the login of admin to environment ENV01 (no reason "
                    "given)."}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, StoredLoginSkipsEveryRequest) {
  TestPeer peer;
  const auto env = environment(peer.port());
  store_.get()->addState(env.server, env.port, env.environment, "-p", env.passwordCipher);
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.startAndCheckAdmin());
  EXPECT_EQ(store_.get()->getLastState()->getSrcprepParams(), "-p");
  connection.close();
  // The close notice is the first and only frame the peer sees.
  ASSERT_TRUE(peer.waitForClosedConnections(1, 10s));
  const auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, kAnswer);
}

TEST_F(ConnectionTest, UnreadablePasswordSendsNoLogin) {
  TestPeer peer;
  auto env = environment(peer.port());
  env.passwordCipher = "bm90IGEgc2VhbGVkIHBhc3N3b3Jk=";
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  EXPECT_FALSE(connection.startAndCheckAdmin());
  const auto recs = records(connection);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], MessageCompile(-1, 0, 0, "Invalid passwordCipher"));
  ASSERT_TRUE(peer.waitForClosedConnections(1, 10s));
  EXPECT_TRUE(peer.requests().empty());
}

struct Login4GLCase {
  const char* name;
  Bytes reply;
  bool admitted;
  const char* recordPrefix;  // empty: none
};

class Login4GLTest : public ConnectionTest, public ::testing::WithParamInterface<Login4GLCase> {};

TEST_P(Login4GLTest, AcceptsOnlyA4GLServer) {
  const Login4GLCase& c = GetParam();
  TestPeer peer;
  peer.on(kIniRead).reply(c.reply);
  auto env = environment(peer.port());
  env.is4gl = true;
  KorvoConnectionManager connection(env);
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());
  // Only the INI is asked for: no password check.
  EXPECT_EQ(connection.loginAdmin(), c.admitted);
  const auto recs = records(connection);
  if (*c.recordPrefix) {
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].line, -1);
    EXPECT_EQ(recs[0].message.rfind(c.recordPrefix, 0), 0u) << recs[0].message;
  } else {
    EXPECT_TRUE(recs.empty());
  }
  for (const Frame& f : peer.requests()) EXPECT_EQ(f.id, kIniRead);
}

INSTANTIATE_TEST_SUITE_P(
    Inis, Login4GLTest,
    ::testing::Values(
        Login4GLCase{
            "FourGLServer",
            BodyWriter().byte(1).string("[ENV01]\nRpoDB=\nRpoLanguage=english\nRpoVersion=12\n"
                                        "[general]\nservertype=4gl\n"),
            true, ""},
        Login4GLCase{
            "PlexaServer",
            BodyWriter().byte(1).string("[ENV01]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12\n"
                                        "[general]\nmaxstringsize=10\n"),
            false, "This appsrv ins't 4GL server."},
        Login4GLCase{"MissingSection", BodyWriter().byte(1).string("[other]\nx=1\n"), false,
                     "This appsrv ins't 4GL server."},
        Login4GLCase{"UnparsableIni", BodyWriter().byte(1).string("[ENV01\nx=1\n"), false,
                     "Ocorreu um erro a fazer a leitura do ini do appserver:"},
        Login4GLCase{"IniRefused", BodyWriter().byte(0), false,
                     "The server refused to send its configuration (no reason given)."}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- request-and-reply cycle

struct FrameSizeCase {
  const char* name;
  std::size_t pieceSize;
  std::size_t frameSize;
  std::size_t segment;  // 0: one write
};

class FrameSizeTest : public ConnectionTest, public ::testing::WithParamInterface<FrameSizeCase> {};

// The reply is a directory name filling the frame exactly; a second request
// follows to show that the first left no byte behind.
TEST_P(FrameSizeTest, ReplyIsDecodedWhole) {
  const FrameSizeCase& c = GetParam();
  const std::string dir(c.frameSize - 18 - 1, 'd');
  TestPeer peer;
  auto& exchange = peer.on(kTmpDir).reply(BodyWriter().string(dir));
  if (c.segment != 0) exchange.split(c.segment);
  peer.on(kTmpDir).reply(BodyWriter().string("second"));
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  if (c.pieceSize != 0) connection.setReceivePieceSize(c.pieceSize);
  ASSERT_TRUE(connection.start());
  EXPECT_EQ(getTemporaryServerDir(connection, "ENV01"), dir);
  EXPECT_EQ(getTemporaryServerDir(connection, "ENV01"), "second");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSizeTest,
    ::testing::Values(FrameSizeCase{"SplitInTwoSegments", 512, 300, 200},
                      FrameSizeCase{"Exactly512", 512, 512, 0},
                      FrameSizeCase{"Frame2000", 512, 2000, 0},
                      FrameSizeCase{"Frame2000InSmallSegments", 512, 2000, 100},
                      FrameSizeCase{"LargeFrame", 512, 200000, 0},
                      FrameSizeCase{"DefaultPieceSplit", 0, 300, 200},
                      FrameSizeCase{"DefaultPieceExactly512", 0, 512, 0},
                      FrameSizeCase{"DefaultPieceLargeFrame", 0, 200000, 0},
                      FrameSizeCase{"DefaultPieceLargeFrameSegments", 0, 70000, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ServerRequestsAreAnsweredInOrderBeforeTheReply) {
  TestPeer peer;
  peer.on(kTmpDir)
      .serverRequest(korvo::devserver::dbgIdleRequest(7))
      .serverRequest(korvo::devserver::dbgSetInfoRequest(42))
      .serverRequest(korvo::devserver::fileOpenRequest(dir_.file("missing.prw")))
      .reply(BodyWriter().string("C:\\tmp"));
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());
  EXPECT_EQ(getTemporaryServerDir(connection, "ENV01"), "C:\\tmp");

  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 3u);
  for (const Frame& a : answers) EXPECT_EQ(a.id, kAnswer);
  // An answer keeps the component of the request it answers.
  EXPECT_EQ(answers[0].component, 7);
  EXPECT_EQ(answers[0].body, hexBytes("30"));
  EXPECT_EQ(answers[1].component, 1);
  EXPECT_EQ(answers[1].body, hexBytes("01"));
  EXPECT_EQ(answers[2].body, hexBytes("FF FF FF FF"));
  EXPECT_TRUE(peer.errors().empty());
}

struct FaultCase {
  const char* name;
  std::function<void(korvo::devserver::Exchange&)> script;
  int value;  // generic category
};

class FaultTest : public ConnectionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, WaitingRequestRaisesSystemError) {
  const FaultCase& c = GetParam();
  TestPeer peer;
  c.script(peer.on(kTmpDir));
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());
  EXPECT_TRUE(isSystemError([&] { getTemporaryServerDir(connection, "ENV01"); }, c.value,
                            boost::system::generic_category()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"ServerCloses", [](auto& e) { e.closeConnection(); }, 95},
        FaultCase{"ServerClosesMidFrame",
                  [](auto& e) {
                    const Bytes whole = korvo::devserver::encodeFrame(1, kAnswer, Bytes(600, 'x'));
                    e.raw(Bytes(whole.begin(), whole.begin() + 300)).closeConnection();
                  },
                  95},
        FaultCase{
            "ServerClosesAfterServerRequestAnswered",
            [](auto& e) { e.serverRequest(korvo::devserver::dbgIdleRequest()).closeConnection(); },
            95},
        FaultCase{"OversizedLength",
                  [](auto& e) { e.raw(korvo::devserver::frameHeaderOnly(0x7FFFFFF0u)); },
                  static_cast<int>(boost::system::errc::bad_message)},
        FaultCase{"UnknownId",
                  [](auto& e) {
                    e.notice(Frame{1, 0x1234, {}}).reply(Bytes{});
                  },
                  static_cast<int>(boost::system::errc::bad_message)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, RequestsBeforeConnectingOrAfterCloseRaiseNotConnected) {
  TestPeer peer;
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  const int notConnected = static_cast<int>(boost::system::errc::not_connected);
  EXPECT_TRUE(isSystemError([&] { getTemporaryServerDir(connection, "ENV01"); }, notConnected,
                            boost::system::system_category()));
  ASSERT_TRUE(connection.start());
  connection.close();
  EXPECT_TRUE(isSystemError([&] { getTemporaryServerDir(connection, "ENV01"); }, notConnected,
                            boost::system::system_category()));
}

TEST_F(ConnectionTest, CloseSendsTheNoticeAndSavesTheState) {
  TestPeer peer;
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());
  ASSERT_FALSE(plexa_test::fileExists(dir_.file("state_c.bin")));
  connection.close();
  EXPECT_FALSE(connection.isConnected());
  EXPECT_TRUE(plexa_test::fileExists(dir_.file("state_c.bin")));
  ASSERT_TRUE(peer.waitForClosedConnections(1, 10s));
  const auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(korvo::devserver::encodeFrame(frames[0]),
            hexBytes("00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 C1 6E"));
  EXPECT_TRUE(peer.errors().empty());
}

// ------------------------------------------------------ request wrappers

TEST_F(ConnectionTest, WrappersSendClientPathsAndReturnReplies) {
  TestPeer peer;
  peer.on(kSendPatch).reply(hexBytes("01"));
  peer.on(kFileCopy).reply(hexBytes("00"));
  peer.on(kStartBuild).reply(BodyWriter().byte(0).string("build refused").int32(0).int32(0));
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());

  EXPECT_TRUE(sendPatchToClientTemp(connection, "ENV01", 3, "\\srv\\out", "/Tmp/Out.PTM"));
  EXPECT_FALSE(fileCopy(connection, "ignored", "/home/U/p.ptm", "\\srv\\p.ptm", true));
  EXPECT_FALSE(connection.startBuild(1, 0, "ENV01"));

  auto patch = peer.waitForFrame(kSendPatch, 10s);
  ASSERT_TRUE(patch);
  BodyReader p(patch->body);
  EXPECT_EQ(p.string(), "ENV01");
  EXPECT_EQ(p.string(), "\\srv\\out");
  EXPECT_EQ(p.string(), "L:/tmp/out.ptm");
  EXPECT_EQ(p.int32(), 3);

  auto copy = peer.waitForFrame(kFileCopy, 10s);
  ASSERT_TRUE(copy);
  BodyReader f(copy->body);
  EXPECT_EQ(f.string(), "L:/home/U/p.ptm");
  EXPECT_EQ(f.string(), "\\srv\\p.ptm");
  EXPECT_EQ(f.byte(), 1);

  const auto recs = records(connection);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], MessageCompile(1, 0, 0, "build refused"));
}

TEST_F(ConnectionTest, CompileParametersNeedAPositiveStatus) {
  TestPeer peer;
  peer.on(kGetCompPars).reply(BodyWriter().byte(1).string("-x -y"));
  peer.on(kGetCompPars).reply(BodyWriter().byte(0).string("-ignored"));
  KorvoConnectionManager connection(environment(peer.port()));
  connection.setStateStore(store_.get());
  ASSERT_TRUE(connection.start());
  EXPECT_EQ(connection.getDbgGetCompPars(), "-x -y");
  EXPECT_EQ(connection.getDbgGetCompPars(), "");
  EXPECT_TRUE(peer.unexpected().empty());
}

}  // namespace

// The refusals of the server's file requests in a task's report: the first
// ones listed, the rest counted on one line; a new task counts afresh.
TEST(RefusalReport, BoundedPerTaskWithOneLineForTheRest) {
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmpdir("TMPDIR", dir.path());
  KorvoConnectionManager connection{korvo::compile::EnvironmentInfo{}};
  const auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(connection.fileService().fileOpen(dir.file("f" + std::to_string(i))), -1);
  };
  const auto refusal = [&](int i) {
    return MessageCompile(-1, 0, 0,
                          "The server asked to open " + dir.file("f" + std::to_string(i)) +
                              ", outside the folders of this task; refused.");
  };
  const std::size_t bound = KorvoConnectionManager::kMaxListedRefusals;

  refuse(static_cast<int>(bound));
  auto listed = connection.getCollector().get("NOSOURCE");
  ASSERT_EQ(listed.size(), bound) << "up to the bound, every refusal is listed";
  EXPECT_EQ(listed.front(), refusal(0));
  EXPECT_EQ(listed.back(), refusal(static_cast<int>(bound) - 1));

  refuse(1);
  listed = connection.getCollector().get("NOSOURCE");
  ASSERT_EQ(listed.size(), bound + 1);
  EXPECT_EQ(listed.back(),
            MessageCompile(-1, 0, 0,
                           "1 more of the server's file requests was refused; the report lists "
                           "the first 100."));

  connection.getCollector().Add("NOSOURCE", MessageCompile(-1, 0, 0, "something else"));
  refuse(2);
  listed = connection.getCollector().get("NOSOURCE");
  ASSERT_EQ(listed.size(), bound + 2) << "the count line is updated in its place";
  EXPECT_EQ(listed[bound],
            MessageCompile(-1, 0, 0,
                           "3 more of the server's file requests were refused; the report lists "
                           "the first 100."));
  EXPECT_EQ(listed.back().message, "something else");

  connection.clearReport();
  refuse(1);
  EXPECT_EQ(connection.getCollector().get("NOSOURCE"), std::vector<MessageCompile>{refusal(0)});
}
