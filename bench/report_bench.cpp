// plexac-report on plexac's output holding a large report (100 MB by
// default): one run per output format, each timed, with its CPU time and its
// peak resident memory, the output thrown away.
//
//   report_bench [megabytes=100]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// plexac's output: banners, one report line of about `bytes` bytes, End.
// Files of 200 messages each, one error in ten, texts of 60 to 140 characters, some with
// escaped backslashes.
std::size_t writeInput(const std::string& path, std::size_t bytes, std::size_t& messages) {
  std::ofstream out(path, std::ios::binary);
  out << "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n{\"msgs\":[";
  std::size_t written = 0;
  messages = 0;
  std::string entry;
  for (int file = 0; written < bytes; ++file) {
    entry = file ? "," : "";
    entry += "{\"Key\":\"/home/build/project/src/module" + std::to_string(file % 97) + "/Program" +
             std::to_string(file) + ".prw\",\"Value\":[";
    for (int i = 0; i < 200; ++i) {
      const bool error = i % 10 == 0;
      if (i) entry += ',';
      entry += "{\"Line\":" + std::to_string(i * 7 + 1) +
               ",\"Column\":1,\"Type\":" + (error ? "0" : "1") + ",\"Message\":\"";
      entry += error ? "NEXT closes a IF block opened in line " + std::to_string(i * 7)
                     : "variable cUnused" + std::to_string(i) + " is declared but not used";
      const std::size_t pad = static_cast<std::size_t>(10 + (file * 31 + i * 17) % 40);
      for (std::size_t k = 0; k < pad; ++k)
        entry += i % 3 ? " x" : "\\\\";  // or escaped backslashes
      entry += "\"}";
      ++messages;
    }
    entry += "]}";
    out << entry;
    written += entry.size();
  }
  out << "]}\n\nEnd\n";
  return written;
}

struct Run {
  double wall = 0, cpu = 0;
  long peakKiB = 0;
  int status = -1;
};

Run runReport(const std::vector<std::string>& args, const std::string& stdinPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (!stdinPath.empty()) dup2(open(stdinPath.c_str(), O_RDONLY), 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
          usage.ru_stime.tv_usec / 1e6;
  r.peakKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  char dir[] = "/tmp/report_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string input = std::string(dir) + "/plexac.out";
  std::size_t messages = 0;
  const std::size_t bytes = writeInput(input, megabytes * 1000 * 1000, messages);
  std::printf("report: %.1f MB, %zu messages\n\n", bytes / 1e6, messages);
  std::printf("%-22s %9s %9s %10s %11s %7s\n", "format", "wall s", "CPU s", "MB/s", "peak MiB",
              "status");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool viaStdin;
  };
  const Case cases[] = {
      {"gcc", {"--format", "gcc", input}, false},
      {"gcc (standard input)", {"--format", "gcc"}, true},
      {"github", {"--format", "github", input}, false},
      {"sarif", {"--format", "sarif", input}, false},
      {"junit", {"--format", "junit", input}, false},
      {"summary", {"--format", "summary", input}, false},
  };
  bool ok = true;
  for (const auto& c : cases) {
    std::vector<std::string> args = {PLEXAC_REPORT_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Run r = runReport(args, c.viaStdin ? input : "");
    std::printf("%-22s %9.2f %9.2f %10.1f %11.1f %7d\n", c.name, r.wall, r.cpu,
                bytes / 1e6 / r.wall, r.peakKiB / 1024.0, r.status);
    ok = ok && r.status == 1;  // the report has errors
  }
  std::remove(input.c_str());
  rmdir(dir);
  return ok ? 0 : 1;
}
