// The password goes only to a server the user chose. A cloned project whose
// .plexac names a server (or its port) gets no connection and no byte while
// the user has not trusted that server; once `plexac --trust-server` has, the
// login reaches it. A server named on the command line or in the environment,
// and a login without a password, need no trust.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "message_ids.h"
#include "test_peer.h"
#include "test_support.h"

using korvo::devserver::BodyReader;
using korvo::devserver::TestPeer;

namespace {

using namespace plexa_test::ids;

// A clone: its .plexac names the server, the port or both, and one source.
std::string cloneProject(const plexa_test::TempDir& tmp, const std::string& settings) {
  const std::string project = tmp.file("clone");
  std::filesystem::create_directories(project + "/src");
  plexa_test::writeFile(project + "/.plexac", settings + "environment = E\n");
  plexa_test::writeFile(project + "/src/Main.prw", "return 1\n");
  return project;
}

// The user's environment: a password, a configuration folder of the test's
// own and nothing else that names a server.
std::map<std::string, std::string> userEnvironment(const plexa_test::TempDir& tmp) {
  return {{"TMPDIR", tmp.path()},        {"XDG_CONFIG_HOME", tmp.file("config")},
          {"HOME", tmp.file("home")},    {"PLEXAC_PASSWORD", "s3cret-pass"},
          {"PLEXAC_SERVER", ""},         {"PLEXAC_PORT", ""},
          {"PLEXAC_ENVIRONMENT", ""},    {"PLEXAC_USER", ""},
          {"PLEXAC_BUILD", ""},          {"PLEXAC_INCLUDE", ""},
          {"PLEXAC_PROGRESS", ""},       {"PLEXAC_TRUSTED_SERVERS", ""},
          {"PLEXAC_TRUSTED_FOLDERS", ""}};
}

plexa_test::ProcessResult runIn(const std::string& folder, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{PLEXAC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return plexa_test::runProcess(argv, env, std::chrono::seconds(120), folder);
}

// The password field of the first login the peer received.
std::optional<std::string> loginPassword(const TestPeer& peer) {
  const auto login = peer.waitForFrame(kLogin, std::chrono::seconds(10));
  if (!login) return std::nullopt;
  BodyReader body(login->body);
  body.string();  // environment
  body.string();  // user
  return body.string();
}

std::string refusal(const std::string& project, const std::string& what, const std::string& name,
                    const plexa_test::TempDir& tmp) {
  return "The project file " + project + "/.plexac chooses " + what + name +
         ", which is not among your trusted servers (" + tmp.file("config") +
         "/plexac/trusted-servers or PLEXAC_TRUSTED_SERVERS); the password is not sent there and "
         "nothing connects. If you trust it, run: plexac --trust-server " +
         name + "\n";
}

}  // namespace

TEST(TrustedServer, ProjectServerThatIsNotTrustedGetsNothing) {
  struct Case {
    const char* name;
    bool serverInFile;  // else --server 127.0.0.1 on the command line
    std::vector<std::string> passwordArgs;
    std::map<std::string, std::string> env;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"server and port from .plexac, PLEXAC_PASSWORD", true, {}, {}, "the server "},
      {"server and port from .plexac, --password",
       true,
       {"--password", "s3cret-pass"},
       {{"PLEXAC_PASSWORD", ""}},
       "the server "},
      {"port from .plexac, server on the command line", false, {}, {}, "the port of the server "},
      {"another port of the host is trusted",
       true,
       {},
       {{"PLEXAC_TRUSTED_SERVERS", "127.0.0.1:1"}},
       "the server "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plexa_test::TempDir tmp;
    plexa_test::LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    const std::string project = cloneProject(
        tmp, (c.serverInFile ? "server = 127.0.0.1\n" : "") + std::string("port = ") + port + "\n");
    std::map<std::string, std::string> env = userEnvironment(tmp);
    for (const auto& [k, v] : c.env) env[k] = v;
    std::vector<std::string> args{"--compileFolder", project + "/src"};
    if (!c.serverInFile) args.insert(args.end(), {"--server", "127.0.0.1"});
    args.insert(args.end(), c.passwordArgs.begin(), c.passwordArgs.end());
    const plexa_test::ProcessResult r = runIn(project, args, env);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find(refusal(project, c.what, "127.0.0.1:" + port, tmp)), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    // plexac has ended: a connection it made would be waiting in the queue.
    std::string received;
    EXPECT_FALSE(listener.accept(std::chrono::milliseconds(0), &received)) << received;
  }
}

TEST(TrustedServer, TrustServerThenTheLoginReachesIt) {
  plexa_test::TempDir tmp;
  TestPeer peer;
  const std::string name = "127.0.0.1:" + std::to_string(peer.port());
  const std::string project =
      cloneProject(tmp, "server = 127.0.0.1\nport = " + std::to_string(peer.port()) + "\n");
  const std::map<std::string, std::string> env = userEnvironment(tmp);

  const plexa_test::ProcessResult refused = runIn(project, {"--compileFolder", "src"}, env);
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_EQ(peer.connections(), 0u);

  const std::string file = tmp.file("config") + "/plexac/trusted-servers";
  const plexa_test::ProcessResult trust = runIn(tmp.path(), {"--trust-server", name}, env);
  EXPECT_EQ(trust.exitCode, 0) << trust.out;
  EXPECT_NE(trust.out.find("\nAdded " + name + " to " + file + ".\n"), std::string::npos)
      << trust.out;
  EXPECT_EQ(plexa_test::readFile(file), name + "\n");
  const plexa_test::ProcessResult again = runIn(tmp.path(), {"--trust-server", name}, env);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find(name + " is already in " + file + "; nothing changed."),
            std::string::npos)
      << again.out;
  EXPECT_EQ(plexa_test::readFile(file), name + "\n");

  const plexa_test::ProcessResult r = runIn(project, {"--compileFolder", "src"}, env);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(loginPassword(peer), "s3cret-pass");
}

TEST(TrustedServer, InvalidTrustServerIsAnOptionError) {
  plexa_test::TempDir tmp;
  const plexa_test::ProcessResult r =
      runIn(tmp.path(), {"--trust-server", "build.example.com"}, userEnvironment(tmp));
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("Invalid --trust-server value: \"build.example.com\" is not host:port: the "
                       "port is missing.\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config")));
}

// What the user chose needs no trust, and a login without a password sends
// no secret: each reaches its server all the same.
TEST(TrustedServer, UserChosenServerOrNoPasswordNeedsNoTrust) {
  enum class Choice { kCommandLine, kEnvironment, kProjectFile };
  struct Case {
    const char* name;
    Choice server;
    std::vector<std::string> args;
    bool trustedByVariable;
    std::string password;  // what the login carries
  };
  const std::vector<Case> cases = {
      {"--server and --port", Choice::kCommandLine, {}, false, "s3cret-pass"},
      {"PLEXAC_SERVER and PLEXAC_PORT", Choice::kEnvironment, {}, false, "s3cret-pass"},
      {"--passwordEmpty", Choice::kProjectFile, {"--passwordEmpty"}, false, ""},
      {"listed in PLEXAC_TRUSTED_SERVERS", Choice::kProjectFile, {}, true, "s3cret-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plexa_test::TempDir tmp;
    TestPeer peer;
    plexa_test::LoopbackListener decoy;
    const std::string peerPort = std::to_string(peer.port());
    // The clone names the peer, or a server of its own that the user's choice overrides.
    const bool fromFile = c.server == Choice::kProjectFile;
    const std::string project = cloneProject(
        tmp, "server = 127.0.0.1\nport = " + (fromFile ? peerPort : std::to_string(decoy.port())) +
                 "\n");
    std::map<std::string, std::string> env = userEnvironment(tmp);
    std::vector<std::string> args{"--compileFolder", "src"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.server == Choice::kCommandLine)
      args.insert(args.end(), {"--server", "127.0.0.1", "--port", peerPort});
    if (c.server == Choice::kEnvironment) {
      env["PLEXAC_SERVER"] = "127.0.0.1";
      env["PLEXAC_PORT"] = peerPort;
    }
    if (c.trustedByVariable) env["PLEXAC_TRUSTED_SERVERS"] = "build:1, 127.0.0.1:" + peerPort;
    const plexa_test::ProcessResult r = runIn(project, args, env);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("trusted servers"), std::string::npos) << r.out;
    EXPECT_EQ(loginPassword(peer), c.password);
    EXPECT_FALSE(decoy.accept(std::chrono::milliseconds(0), nullptr));
  }
}
