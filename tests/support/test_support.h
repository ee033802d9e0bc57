#pragma once
// Shared helpers for unit and end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace plexa_test {

// A fresh folder below the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object (restores the old value).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

struct ProcessResult {
  int exitCode = -1;  // exit status, or -1 when killed or timed out
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program to its end (killed after the timeout). env entries override
// the inherited environment; an empty value removes the variable.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120),
                         const std::string& cwd = "");

// A program running in the background, its standard output readable line by
// line. Its standard error goes to `errFile` (appended) when one is named,
// else nowhere.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
               const std::string& errFile = "");
  ~ChildProcess();  // stops the program (SIGTERM, then SIGKILL)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Next line of standard output without its line end; false on end or timeout.
  bool readLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends SIGTERM and waits; returns the exit status (-1 when killed by a signal).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string pending_;
  bool exited_ = false;
  int status_ = -1;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Whether the run is CI's (CI=true), where no test may be left out.
bool underCi();

}  // namespace plexa_test

// Leaves out a test that needs what this machine does not give it (root for a
// mount or a second user): shown as skipped by CTest, with the reason. Under
// CI, where it must run, the test fails instead.
#define PLEXA_SKIP_OR_FAIL_IN_CI(why)                              \
  do {                                                             \
    if (plexa_test::underCi()) FAIL() << "CI=true, and " << (why); \
    GTEST_SKIP() << (why);                                         \
  } while (false)
