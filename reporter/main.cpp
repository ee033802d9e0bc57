// plexac-report: reads plexac's output (or a bare report), writes its messages
// in a format for CI systems, editors or people, and exits with 1 when they
// fail the build, 2 when there is no usable report. After "--" it runs plexac
// itself, passes plexac's text through to standard error and fails too when
// plexac failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fd.h"
#include "report_convert.h"

// The environment handed to posix_spawnp, so plexac runs with plexac-report's own environment.
extern char** environ;

namespace po = boost::program_options;
using namespace korvo::reporter;

namespace {

// Returned for a wrong command line, unreadable input, a missing or malformed report, an output
// that cannot be written, and a plexac that could not be started.
constexpr int kExitUnusable = 2;

// Used as the caption of the visible options, so --help prints this text followed by the option
// list.
const char* kUsage =
    "Usage: plexac-report [OPTION]... [FILE]\n"
    "       plexac-report [OPTION]... -- PLEXAC [ARGUMENT]...\n"
    "Reads plexac's standard output (or a bare report) from FILE, or from standard\n"
    "input when FILE is missing or \"-\", and writes the report's messages. After \"--\",\n"
    "runs PLEXAC with its arguments, passes its text through to standard error and\n"
    "converts its report.\n"
    "\n"
    "Exit status: 0 no errors, 1 at least one error (or warnings, see --fail-on and\n"
    "--max-warnings; or plexac, run after \"--\", failed), 2 no report, a malformed\n"
    "report or a wrong command line.\n"
    "\n"
    "Options";

// Returns kExitUnusable so that each check in main can end with return usageError(...).
int usageError(const std::string& what) {
  std::cerr << "plexac-report: " << what << "\nTry 'plexac-report --help'.\n";
  return kExitUnusable;
}

// plexac's output through a pipe, read as it arrives: each
// read hands over what one read() returned, so that text passed through shows
// up when plexac writes it rather than 64 KiB later.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  // Called when the get area is empty: one read() of up to 4096 bytes refills it, while end of
  // input or an error ends the stream, with the error's errno kept for error().
  int_type underflow() override {
    const ssize_t n = readSome(buffer_, sizeof buffer_);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }
  // A bulk read gets what is already buffered or, when nothing is buffered, what one read() puts
  // straight into s, instead of waiting until count bytes have arrived; 0 marks end of input or an
  // error.
  std::streamsize xsgetn(char* s, std::streamsize count) override {
    if (count <= 0) return 0;
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize n = std::min(buffered, count);
      std::memcpy(s, gptr(), static_cast<std::size_t>(n));
      // n is at most the 4096 buffered bytes, so the int cast for gbump cannot overflow.
      gbump(static_cast<int>(n));
      return n;
    }
    const ssize_t n = readSome(s, static_cast<std::size_t>(count));
    return n > 0 ? n : 0;
  }

 private:
  // An interrupted read() is retried so that a signal is not taken for the end of the output;
  // other failures set error_ and return -1, and 0 means the pipe reached its end.
  ssize_t readSome(char* into, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, into, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      return n;
    }
  }

  int fd_;
  int error_ = 0;
  char buffer_[4096];
};

// plexac run with its standard output into a pipe; its standard input and
// error are plexac-report's own.
struct Child {
  // -1 when plexac was not started.
  pid_t pid = -1;
  korvo::fd::Fd output;  // the pipe's reading end
  int error = 0;         // errno when it could not be started
};

Child startChild(const std::vector<std::string>& command) {
  Child child;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of plexac; only the copy that dup2 places on its standard
  // output survives exec, since that copy does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    child.error = errno;
    return child;
  }
  korvo::fd::Fd reading(fds[0]);
  korvo::fd::Fd writing(fds[1]);
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers; the strings stay owned by command, which outlives the
  // call, and the list ends with the null pointer that exec requires.
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
  // posix_spawnp searches PATH for the program and reports failure through its return value, not
  // errno, so rc itself is the error number.
  const int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the writing end is closed at once, so reads see end of input when
  // plexac's standard output closes instead of waiting on this process's own copy.
  writing.close();
  if (rc != 0) {
    // After a failed spawn the pid is not relied on; -1 is what main tests.
    child.pid = -1;
    child.error = rc;
    return child;
  }
  child.output = std::move(reading);
  return child;
}

// How the child ended, in words, when it failed; empty when it exited with 0.
std::string waitForChild(pid_t pid, const std::string& name) {
  int status = 0;
  // waitpid is repeated after a signal interrupts it; any other failure becomes the reported
  // outcome.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "waiting for " + name + " failed: " + std::strerror(errno);
  }
  if (WIFEXITED(status)) {
    // Example: with name "plexac", exit code 3 gives "plexac exited with status 3".
    if (WEXITSTATUS(status) == 0) return "";
    return name + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* what = ::strsignal(sig);
    // strsignal's description is appended in parentheses when it returns one.
    return name + " was ended by signal " + std::to_string(sig) +
           (what ? std::string(" (") + what + ")" : "");
  }
  return name + " ended in an unknown way";
}

// Writes a file whole or not at all: into a new file beside it, renamed over it
// once complete.
bool writeWhole(const std::string& path, const std::string& content, std::string& why) {
  // The temporary name adds the process id, e.g. report.sarif.tmp.4242, so it lies in the same
  // directory as path, which keeps the rename below within one file system.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // O_EXCL fails on any file already at that name rather than writing through it; the 0666 mode is
  // reduced by the umask.
  korvo::fd::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    why = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // write() may take fewer bytes than asked or be interrupted, so it is repeated until everything
  // is written or a real error stops it.
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  // errno is captured before close() can change it; close() is still checked because a write error
  // can surface only there.
  const int writeErrno = done < content.size() ? errno : 0;
  const bool closed = fd.close();
  // On failure the temporary file is removed and the file at path is left as it was.
  if (writeErrno != 0 || !closed) {
    why = "cannot write " + path + ": " + std::strerror(writeErrno != 0 ? writeErrno : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // rename replaces path in one step, so a reader sees either the old file or the complete new
  // one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

struct OutputFile {
  Format format;
  std::string path;
};

}  // namespace

int main(int argc, char* argv[]) {
  // C++ streams stop synchronising with C stdio; all output here goes through the C++ streams.
  std::ios::sync_with_stdio(false);

  // Everything after the first "--" is the command to run.
  int optionCount = argc;
  std::vector<std::string> command;
  // Only the first "--" splits the command line; a later one belongs to plexac's arguments.
  // Example: -f github -- plexac -x gives optionCount 3 and command {plexac, -x}.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      optionCount = i;
      command.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  // True even for a trailing "--" with nothing after it, which is rejected below.
  const bool runsPlexac = optionCount < argc;

  std::string formatName, failOn = "error", relativeTo, input = "-";
  std::vector<std::string> outputRequests;
  // -1 when --max-warnings is not given; an explicit negative value is refused below.
  long long maxWarnings = -1;
  po::options_description options(kUsage);
  options.add_options()(
      "format,f", po::value(&formatName)->value_name("FORMAT"),
      "gcc, github, sarif, junit or summary (default: summary on a terminal, else gcc)")(
      "output,o", po::value(&outputRequests)->value_name("FORMAT=FILE"),
      "also write the messages in FORMAT to FILE (repeatable)")(
      "fail-on", po::value(&failOn)->value_name("LEVEL"),
      "error (default) or warning: the lowest message type that fails")(
      "max-warnings", po::value(&maxWarnings)->value_name("N"),
      "also fail when there are more than N warnings")("relative-to",
                                                       po::value(&relativeTo)->value_name("DIR"),
                                                       "show paths below DIR relative to it")(
      "help,h", "print this help and exit")("version,v", "print the version and exit");
  // The FILE operand and the short -V alias are accepted but left out of --help.
  po::options_description hidden;
  hidden.add_options()("input", po::value(&input))(",V", "the version, as -v");
  po::options_description all;
  all.add(options).add(hidden);
  po::positional_options_description positional;
  // At most one positional operand is allowed; a second one is a parse error and so a usage error.
  positional.add("input", 1);

  po::variables_map vm;
  try {
    // Only the arguments before "--" are parsed, so plexac's own options never reach
    // boost::program_options.
    po::store(po::command_line_parser(optionCount, argv).options(all).positional(positional).run(),
              vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return usageError(e.what());
  }
  if (vm.count("help")) {
    std::cout << options << '\n';
    return 0;
  }
  if (vm.count("version") || vm.count("-V")) {
    std::cout << "plexac-report " << PLEXA_VERSION << '\n';
    return 0;
  }

  // Without --format, a terminal gets the summary and a pipe or file gets gcc-style lines.
  Format format = isatty(STDOUT_FILENO) ? Format::Summary : Format::Gcc;
  if (vm.count("format") && !parseFormat(formatName, format))
    return usageError("unknown format '" + formatName + "' (gcc, github, sarif, junit or summary)");
  std::vector<OutputFile> outputs;
  for (const auto& request : outputRequests) {
    const auto eq = request.find('=');
    // The split is at the first '=': "sarif=out/a=b.sarif" gives format sarif and path
    // "out/a=b.sarif", while "sarif=" has an empty path and is refused.
    OutputFile o{Format::Gcc, eq == std::string::npos ? "" : request.substr(eq + 1)};
    if (eq == std::string::npos || o.path.empty() || !parseFormat(request.substr(0, eq), o.format))
      return usageError("--output takes FORMAT=FILE (gcc, github, sarif, junit or summary), not '" +
                        request + "'");
    outputs.push_back(o);
  }
  FailPolicy policy;
  if (failOn == "warning")
    policy.failOnWarning = true;
  else if (failOn != "error")
    return usageError("--fail-on takes error or warning, not '" + failOn + "'");
  if (vm.count("max-warnings") && maxWarnings < 0)
    return usageError("--max-warnings takes a number of 0 or more");
  policy.maxWarnings = maxWarnings;
  if (runsPlexac && command.empty())
    return usageError("\"--\" must be followed by the plexac command to run");
  if (runsPlexac && vm.count("input"))
    return usageError("give either FILE or a command after \"--\", not both");

  RenderOptions renderOptions;
  renderOptions.relativeTo = relativeTo;
  renderOptions.version = PLEXA_VERSION;

  ReadResult result;
  FailureContext failure;
  std::string notStarted;  // why plexac could not be run
  if (runsPlexac) {
    Child child = startChild(command);
    if (child.pid < 0) {
      notStarted = "cannot run " + command[0] + ": " + std::strerror(child.error);
    } else {
      DescriptorBuffer pipe(child.output.get());
      std::istream in(&pipe);
      // Only when plexac is run is readReport given standard error, the destination for plexac's
      // passed-through text.
      result = readReport(in, &std::cerr);
      // The reading end is closed before waiting, so a plexac still writing after the report was
      // read gets a broken pipe instead of blocking forever on a full pipe.
      child.output.close();
      failure.textShown = true;
      failure.runOutcome = waitForChild(child.pid, command[0]);
      // A read error is reported only when plexac itself succeeded, so plexac's own failure is the
      // one shown.
      if (failure.runOutcome.empty() && pipe.error() != 0)
        failure.runOutcome = std::string("reading the output of ") + command[0] +
                             " failed: " + std::strerror(pipe.error());
    }
  } else if (input == "-") {
    result = readReport(std::cin);
  } else {
    struct stat st {};
    // Directories are refused by name here, since opening one as a file stream can succeed on
    // POSIX systems and fail only when reading.
    if (stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::cerr << "plexac-report: error: " << input << " is a directory\n";
      return kExitUnusable;
    }
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::cerr << "plexac-report: error: cannot open " << input << ": " << std::strerror(errno)
                << '\n';
      return kExitUnusable;
    }
    result = readReport(file);
  }

  // Stays 2 unless a report was read.
  int status = kExitUnusable;
  if (!notStarted.empty()) {
    // No report, and plexac's failure told as one.
    std::cerr << "plexac-report: error: " << notStarted << '\n';
    // A plexac that could not be started becomes a report holding that failure, so every format
    // gets a message; the exit status stays 2.
    result.status = ReadStatus::Found;
    addRunFailure(result.report, notStarted);
  } else if (result.status == ReadStatus::Found) {
    // The predicate handed to findNamesOnDisk reports a path as existing when stat succeeds on it,
    // whatever its type.
    findNamesOnDisk(result.report, [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0;
    });
    // The run failure is added before exitStatus, so a failed plexac counts toward the status.
    if (!failure.runOutcome.empty()) addRunFailure(result.report, failure.runOutcome);
    status = exitStatus(result.report, policy);
  }

  // The same conversion for standard output and each --output file; the
  // reason for a missing report goes to standard error once.
  std::ostream noDiag(nullptr);
  // first decides whether renderFailure's diagnostics reach standard error; noDiag has no buffer,
  // so anything written to it is discarded.
  auto convert = [&](Format f, std::ostream& out, bool first) {
    if (result.status == ReadStatus::Found)
      render(result.report, f, renderOptions, out);
    else
      renderFailure(result, f, renderOptions, out, first ? std::cerr : noDiag, failure);
  };
  convert(format, std::cout, true);
  // Flushing before the check lets a failed write to standard output, such as one to a full disk,
  // show in the stream state and turn the status into 2.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "plexac-report: error: cannot write the output\n";
    status = kExitUnusable;
  }
  // Each extra output is rendered into memory first and written whole; one failed file does not
  // stop the others but makes the status 2.
  for (const auto& o : outputs) {
    std::ostringstream text;
    convert(o.format, text, false);
    std::string why;
    if (!writeWhole(o.path, text.str(), why)) {
      std::cerr << "plexac-report: error: " << why << '\n';
      status = kExitUnusable;
    }
  }
  return status;
}
