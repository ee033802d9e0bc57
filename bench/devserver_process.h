#pragma once
// plexa-devserver as a child process of a benchmark, on a free loopback port:
// the example configuration copied into its own folder, which is also its
// working folder; its request log on /dev/null, or in a file when one is
// named; the port read from its "listening on 127.0.0.1:PORT" line. Stopped
// with SIGTERM.
// Needs DEVSERVER_BIN and DEVSERVER_CONFIG from the build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fd.h"

namespace bench {

class DevServerProcess {
 public:
  // extraArgs: options after --config and --port. logPath: the file that
  // receives the log (standard error); empty: /dev/null.
  explicit DevServerProcess(const std::filesystem::path& dir,
                            const std::vector<std::string>& extraArgs = {},
                            const std::string& logPath = "") {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const fs::path config = dir / "devserver.ini";
    fs::copy_file(DEVSERVER_CONFIG, config, fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {DEVSERVER_BIN, "--config", config.string(), "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    korvo::fd::Fd readEnd(fds[0]);
    korvo::fd::Fd writeEnd(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both ends close on exec; only the copies on 1 and 2 stay.
      ::dup2(*writeEnd, 1);
      const korvo::fd::Fd log(
          logPath.empty()
              ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
              : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!log || ::dup2(*log, 2) < 0) ::_exit(126);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execv(DEVSERVER_BIN, argv.data());
      ::_exit(127);
    }
    writeEnd.close();
    // Kept open after the first line, so the server never writes into a closed pipe.
    out_ = ::fdopen(readEnd.release(), "r");
    char line[256];
    while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
      if (std::sscanf(line, "listening on 127.0.0.1:%d", &port_) == 1) break;
    }
    if (port_ == 0) throw std::runtime_error("plexa-devserver did not start");
  }
  ~DevServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_ != nullptr) std::fclose(out_);
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

}  // namespace bench
