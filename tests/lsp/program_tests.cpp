// The plexac-lsp program itself: nothing but frames on standard output, the
// exit status of the lifecycle, and broken input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_listener.h"
#include "lsp_channel.h"
#include "lsp_framing.h"
#include "lsp_process.h"
#include "plexa_version.h"
#include "test_support.h"

using nlohmann::json;

namespace {

struct ServerRun {
  int status = -1;  // exit status, -1 when killed
  std::string out, err;
};

// Runs plexac-lsp with `input` on standard input (closed after it) and
// collects both outputs; killed after 30 s.
ServerRun runServer(const std::string& input, const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& env = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The build record of a session goes to the run's own folder.
    if (env.count("TMPDIR") != 0 && env.count("PLEXAC_CACHE_DIR") == 0)
      setenv("PLEXAC_CACHE_DIR", (env.at("TMPDIR") + "/cache").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(PLEXAC_LSP_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PLEXAC_LSP_BIN, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  ServerRun run;
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    if (written < input.size()) fds.push_back({in[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), 200) < 0) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) {
          written = input.size();
        } else {
          written += static_cast<std::size_t>(n);
        }
        if (written == input.size()) close(in[1]);
        continue;
      }
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        (p.fd == out[0] ? outOpen : errOpen) = false;
      } else {
        (p.fd == out[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (input.empty() && written == 0) {
      close(in[1]);
      written = 1;
    }
  }
  if (written < input.size()) close(in[1]);
  if (outOpen || errOpen) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(err[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string frame(const json& message) { return korvo::lsp::encodeFrame(message.dump()); }

// Splits standard output into messages; fails the test on any byte that is not part of a frame.
std::vector<json> messagesOf(const std::string& out) {
  korvo::lsp::FrameReader reader;
  reader.feed(out.data(), out.size());
  std::vector<json> messages;
  std::string body, why;
  for (;;) {
    const auto r = reader.next(&body, &why);
    if (r != korvo::lsp::FrameReader::Result::Frame) {
      EXPECT_EQ(r, korvo::lsp::FrameReader::Result::NeedMore) << why;
      break;
    }
    messages.push_back(json::parse(body));
  }
  EXPECT_EQ(reader.pending(), 0u) << "bytes outside frames on standard output";
  return messages;
}

const json kInitialize = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "initialize"},
                          {"params",
                           {{"processId", nullptr},
                            {"rootUri", nullptr},
                            {"capabilities", json::object()},
                            {"initializationOptions",
                             {{"server", "127.0.0.1"},
                              {"port", "1"},
                              {"environment", "DEV"},
                              {"passwordEmpty", true}}}}}};

// The responses on standard output by their id as JSON text ("1", "null").
std::map<std::string, json> responsesOf(const std::string& out) {
  std::map<std::string, json> answers;
  for (const auto& m : messagesOf(out)) {
    if (m.contains("id")) answers[m["id"].dump()] = m;
  }
  return answers;
}

TEST(Program, LifecycleOnStandardInputAndOutput) {
  plexa_test::TempDir dir;
  const ServerRun run =
      runServer(frame(kInitialize) + frame({{"jsonrpc", "2.0"}, {"method", "initialized"}}) +
                    "Content-Length: 5\r\n\r\n{bad}" +
                    frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "textDocument/rename"}}) +
                    frame({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "shutdown"}}) +
                    frame({{"jsonrpc", "2.0"}, {"method", "exit"}}),
                {"--stdio"}, {{"TMPDIR", dir.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, json> answers = responsesOf(run.out);
  EXPECT_TRUE(answers["1"]["result"].contains("capabilities"));
  EXPECT_EQ(answers["null"]["error"]["code"], -32700);
  EXPECT_EQ(answers["2"]["error"]["code"], -32601);
  EXPECT_EQ(answers["3"]["result"], nullptr);
}

TEST(Program, DeeplyNestedMessageIsRefusedAndTheServerGoesOn) {
  plexa_test::TempDir dir;
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  const ServerRun run =
      runServer(frame(kInitialize) + korvo::lsp::encodeFrame(deep) +
                    frame({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "shutdown"}}) +
                    frame({{"jsonrpc", "2.0"}, {"method", "exit"}}),
                {"--stdio"}, {{"TMPDIR", dir.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, json> answers = responsesOf(run.out);
  EXPECT_EQ(answers["null"]["error"]["code"], -32700);
  EXPECT_EQ(answers["3"]["result"], nullptr);
}

TEST(Program, ExitStatusWithoutShutdownOrAtTheEndOfInput) {
  plexa_test::TempDir dir;
  const std::map<std::string, std::string> env{{"TMPDIR", dir.path()}};
  EXPECT_EQ(runServer(frame(kInitialize) + frame({{"jsonrpc", "2.0"}, {"method", "exit"}}), {}, env)
                .status,
            1);
  EXPECT_EQ(runServer(frame(kInitialize), {}, env).status, 1);  // the client went away
  EXPECT_EQ(
      runServer(frame(kInitialize) + frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}}),
                {}, env)
          .status,
      0);
}

TEST(Program, BrokenFramingEndsWithAReasonOnStandardError) {
  const ServerRun run = runServer(frame(kInitialize) + "Content-Lenght: 2\r\n\r\n{}");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("without Content-Length"), std::string::npos) << run.err;
  EXPECT_EQ(messagesOf(run.out).size(), 1u);
}

TEST(Program, HelpVersionAndUnknownOptions) {
  const auto help = plexa_test::runProcess({PLEXAC_LSP_BIN, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--stdio"), std::string::npos);
  const auto version = plexa_test::runProcess({PLEXAC_LSP_BIN, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "plexac-lsp " PLEXA_VERSION "\n");
  const auto bad = plexa_test::runProcess({PLEXAC_LSP_BIN, "--tcp"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("unknown option '--tcp'"), std::string::npos);
  EXPECT_EQ(bad.out, "");
}

// A project file that others can change is ignored with its warning on
// standard error and, for the user of the editor, in a message.
TEST(Program, IgnoredProjectFileIsAWarningOnStandardErrorAndToTheClient) {
  plexa_test::TempDir dir;
  const std::string file = dir.file(".plexac");
  plexa_test::writeFile(file, "server = planted\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  json initialize = kInitialize;
  initialize["params"]["rootUri"] = "file://" + dir.path();
  const ServerRun run =
      runServer(frame(initialize) + frame({{"jsonrpc", "2.0"}, {"method", "initialized"}}) +
                    frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}}) +
                    frame({{"jsonrpc", "2.0"}, {"method", "exit"}}),
                {}, {{"TMPDIR", dir.path()}, {"PLEXAC_TRUSTED_FOLDERS", ""}});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string warning = "Ignoring the project file " + file + ": others can write it.";
  EXPECT_NE(run.err.find("plexac-lsp: warning: " + warning + "\n"), std::string::npos) << run.err;
  bool shown = false;
  for (const auto& m : messagesOf(run.out)) {
    if (m.value("method", "") == "window/showMessage" && m["params"]["type"] == 2) {
      EXPECT_EQ(m["params"]["message"], "plexac-lsp: " + warning);
      shown = true;
    }
  }
  EXPECT_TRUE(shown) << run.out;
}

TEST(Program, InvalidTimeoutIsAUsageError) {
  const auto r = plexa_test::runProcess({PLEXAC_LSP_BIN}, {{"PLEXAC_TIMEOUT", "soon"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "plexac-lsp: Invalid PLEXAC_TIMEOUT \"soon\": a whole number of seconds from 1 to "
            "86400 is expected.\n");
  EXPECT_EQ(r.out, "");
}

// What else writes to descriptor 1 after the take-over (a library, printf)
// ends up on standard error; the protocol's descriptor still reaches the
// original standard output.
TEST(Program, StandardOutputIsTakenOverForTheProtocol) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    std::string why;
    const korvo::fd::Fd channel = korvo::lsp::takeStandardOutputForProtocol(&why);
    if (!channel) _exit(3);
    if (fcntl(channel.get(), F_GETFD) != FD_CLOEXEC) _exit(4);
    std::printf("library noise\n");
    std::fflush(stdout);
    if (write(1, "raw noise\n", 10) != 10) _exit(5);
    korvo::lsp::FdMessageSink sink(channel.get());
    sink.send({{"jsonrpc", "2.0"}, {"method", "x"}});
    _exit(sink.healthy() ? 0 : 6);
  }
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  const std::string stdoutText = drain(out[0]);
  const std::string stderrText = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdoutText, korvo::lsp::encodeFrame(R"({"jsonrpc":"2.0","method":"x"})"));
  EXPECT_EQ(stderrText, "library noise\nraw noise\n");
}

}  // namespace

namespace {

// The environment of an editor whose user keeps a password in PLEXAC_PASSWORD
// and the configuration of the test's own, nothing else naming a server.
std::map<std::string, std::string> editorEnvironment(const plexa_test::TempDir& dir) {
  return {{"TMPDIR", dir.path()},
          {"XDG_CONFIG_HOME", dir.file("config")},
          {"PLEXAC_PASSWORD", "s3cret-pass"},
          {"PLEXAC_SERVER", ""},
          {"PLEXAC_PORT", ""},
          {"PLEXAC_ENVIRONMENT", ""},
          {"PLEXAC_TRUSTED_SERVERS", ""},
          {"PLEXAC_TRUSTED_FOLDERS", ""}};
}

// A clone whose .plexac names the listener.
std::string cloneNaming(const plexa_test::TempDir& dir, std::uint16_t port) {
  const std::string file = dir.file(".plexac");
  plexa_test::writeFile(
      file, "server = 127.0.0.1\nport = " + std::to_string(port) + "\nenvironment = E\n");
  return file;
}

}  // namespace

// A server that the workspace's project file names, and that the user has not
// trusted, is one message to the editor, and nothing connects to it.
TEST(Program, UntrustedProjectServerIsOneMessageAndNoConnection) {
  plexa_test::TempDir dir;
  plexa_test::LoopbackListener listener;
  const std::string file = cloneNaming(dir, listener.port());
  json initialize = kInitialize;
  initialize["params"]["rootUri"] = "file://" + dir.path();
  initialize["params"]["initializationOptions"] = json::object();
  const ServerRun run =
      runServer(frame(initialize) + frame({{"jsonrpc", "2.0"}, {"method", "initialized"}}) +
                    frame({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}}) +
                    frame({{"jsonrpc", "2.0"}, {"method", "exit"}}),
                {}, editorEnvironment(dir));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string name = "127.0.0.1:" + std::to_string(listener.port());
  std::vector<std::string> errors;
  for (const auto& m : messagesOf(run.out)) {
    if (m.value("method", "") == "window/showMessage" && m["params"]["type"] == 1)
      errors.push_back(m["params"]["message"]);
  }
  EXPECT_EQ(errors,
            std::vector<std::string>{
                "plexac-lsp cannot compile: The project file " + file + " chooses the server " +
                name + ", which is not among your trusted servers (" + dir.file("config") +
                "/plexac/trusted-servers or PLEXAC_TRUSTED_SERVERS); the password is not "
                "sent there and nothing connects. If you trust it, run: plexac "
                "--trust-server " +
                name});
  std::string received;
  EXPECT_FALSE(listener.accept(std::chrono::milliseconds(0), &received)) << received;
}

// Listed in the user's trusted-servers file, the same server is connected to.
TEST(Program, TrustedProjectServerIsConnectedTo) {
  plexa_test::TempDir dir;
  plexa_test::LoopbackListener listener;
  cloneNaming(dir, listener.port());
  std::filesystem::create_directories(dir.file("config/plexac"));
  plexa_test::writeFile(dir.file("config/plexac/trusted-servers"),
                        "# mine\n127.0.0.1:" + std::to_string(listener.port()) + "\n");
  std::vector<std::unique_ptr<plexa_test::ScopedEnv>> env;
  for (const auto& [name, value] : editorEnvironment(dir))
    env.push_back(std::make_unique<plexa_test::ScopedEnv>(name, value));
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, dir.path());
  lsp.initialize(dir.path(), json::object());
  std::string received;
  EXPECT_TRUE(listener.accept(std::chrono::seconds(30), &received));
  EXPECT_FALSE(received.empty());
  lsp.finish();
}
