#pragma once
// One run of a program as a child of a benchmark, measured: wall time, CPU
// time (user + system, from the rusage of the finished child) and peak
// resident memory; and the plexac folder compile the compile benchmarks run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Measure {
  int status = -1;  // exit status; -1 when the child ended by a signal
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
};

struct Invocation {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::filesystem::path workDir;
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
  std::string stdoutPath = "/dev/null";
  std::string stderrPath;  // empty: the benchmark's own
};

inline Measure runMeasured(const Invocation& invocation) {
  std::vector<std::string> args = invocation.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(invocation.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    if (!invocation.stderrPath.empty()) {
      const int err = ::open(invocation.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    }
    for (const auto& [name, value] : invocation.environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(invocation.workDir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  m.peakMiB = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  return m;
}

#ifdef PLEXAC_BIN
// The command line of the benchmarks' folder compile: plexac against the
// emulator's ENVIRONMENT as its account builder, PROJECT/src with the include
// folder PROJECT/include.
inline std::vector<std::string> compileFolderCommand(int port,
                                                     const std::filesystem::path& project) {
  return {PLEXAC_BIN,
          "--server",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--enviroment",
          "ENVIRONMENT",
          "--user",
          "builder",
          "--password",
          "secret",
          "--compileFolder",
          (project / "src").string(),
          "--include",
          (project / "include").string()};
}
#endif

}  // namespace bench
