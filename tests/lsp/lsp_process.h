#pragma once
// plexac-lsp (or another language server) as a child process on two pipes,
// for the tests and the benchmark that drive it message by message. Its
// standard error goes to /dev/null; TMPDIR is set for it, and PLEXAC_CACHE_DIR
// (its build record) below TMPDIR unless the caller's environment has one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "lsp_framing.h"

namespace plexa_test {

class LspProcess {
 public:
  LspProcess(const std::string& program, const std::string& tmpDir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::setenv("TMPDIR", tmpDir.c_str(), 1);
      // Its build record stays in the test's folder unless the test names one.
      ::setenv("PLEXAC_CACHE_DIR", (tmpDir + "/cache").c_str(), 0);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // An end of input ends a language server; one that does not is killed.
  ~LspProcess() {
    if (!ended_) finish(std::chrono::seconds(5));
    ::close(from_);
  }
  LspProcess(const LspProcess&) = delete;
  LspProcess& operator=(const LspProcess&) = delete;
  pid_t pid() const { return pid_; }

  void send(const nlohmann::json& message) { sendBody(message.dump()); }
  // A body sent as it is, framed.
  void sendBody(const std::string& body) {
    const std::string frame = korvo::lsp::encodeFrame(body);
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::write(to_, frame.data() + done, frame.size() - done);
      if (n <= 0) throw std::runtime_error("the language server stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next message that `match` accepts; others are dropped. An error shown
  // to the user (window/showMessage of type 1) means that no more will come:
  // it throws, as do the end of the output and `limit` without a match.
  template <typename Match>
  nlohmann::json waitFor(Match match, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string body, why;
      const auto r = reader_.next(&body, &why);
      if (r == korvo::lsp::FrameReader::Result::Error)
        throw std::runtime_error("bad frame: " + why);
      if (r == korvo::lsp::FrameReader::Result::Frame) {
        nlohmann::json m = nlohmann::json::parse(body);
        if (match(m)) return m;
        if (m.value("method", "") == "window/showMessage" && m["params"]["type"] == 1)
          throw std::runtime_error("the language server says: " +
                                   m["params"]["message"].get<std::string>());
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) throw std::runtime_error("no such message from the language server in time");
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the language server ended");
      reader_.feed(buf, static_cast<std::size_t>(n));
    }
  }

  // The client's side of a session, for the tests that drive a whole one.
  // initialize with the project folder and the options, then initialized;
  // the answer to initialize.
  nlohmann::json initialize(const std::string& projectFolder,
                            const nlohmann::json& initializationOptions) {
    send({{"jsonrpc", "2.0"},
          {"id", "initialize"},
          {"method", "initialize"},
          {"params",
           {{"processId", nullptr},
            {"rootUri", korvo::lsp::uriFromPath(projectFolder)},
            {"capabilities", nlohmann::json::object()},
            {"initializationOptions", initializationOptions}}}});
    nlohmann::json answer = response("initialize");
    send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", nlohmann::json::object()}});
    return answer;
  }
  // The answer to the request `id`.
  nlohmann::json response(const nlohmann::json& id,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return waitFor(
        [&id](const nlohmann::json& m) {
          return !m.contains("method") && m.value("id", nlohmann::json()) == id;
        },
        limit);
  }
  // The next diagnostics published for the file.
  nlohmann::json diagnostics(const std::string& file) {
    const std::string uri = korvo::lsp::uriFromPath(file);
    return waitFor([&uri](const nlohmann::json& m) {
      return m.value("method", "") == "textDocument/publishDiagnostics" &&
             m["params"]["uri"] == uri;
    })["params"]["diagnostics"];
  }
  // Saves the file (didSave) and returns the diagnostics published for it.
  nlohmann::json save(const std::string& file) {
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didSave"},
          {"params", {{"textDocument", {{"uri", korvo::lsp::uriFromPath(file)}}}}}});
    return diagnostics(file);
  }
  // shutdown, then exit: the exit status.
  int shutdown() {
    send({{"jsonrpc", "2.0"}, {"id", "shutdown"}, {"method", "shutdown"}});
    response("shutdown");
    send({{"jsonrpc", "2.0"}, {"method", "exit"}});
    return finish();
  }

  // Closes its standard input and waits for its end: the exit status, or -1
  // when it had to be killed after `limit` or ended by a signal.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ended_ = false;
  korvo::lsp::FrameReader reader_;
};

}  // namespace plexa_test
