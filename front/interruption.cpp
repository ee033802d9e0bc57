#include "interruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "log.h"
#include "progress_line.h"
#include "run_files.h"

namespace korvo {

namespace {

// Standard output as it was at start: the program points descriptor 1 at
// /dev/null once it has its own channel, and the line must still reach the user.
int originalOutput = STDOUT_FILENO;
std::atomic<korvo::progress::ProgressLine*> statusLineShown{nullptr};

sigset_t interruptionSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void endInterruptedRun(int signalNumber) {
  runfiles::removeAllForExit();
  // The status line goes first (and stays gone): on a terminal it shares the
  // line with what follows.
  if (korvo::progress::ProgressLine* line = statusLineShown.load()) line->stop();
  // Straight to the descriptor: another thread may be in the middle of a
  // stream operation.
  const std::string line = std::string(interruptionText(signalNumber)) + "\n";
  ssize_t ignored = ::write(originalOutput, line.data(), line.size());
  (void)ignored;
  logError(interruptionText(signalNumber));
  ::_exit(128 + signalNumber);
}

}  // namespace

const char* interruptionText(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "The run was interrupted (SIGINT).";
    case SIGTERM:
      return "The run was interrupted (SIGTERM).";
    case SIGHUP:
      return "The run was interrupted (SIGHUP).";
    default:
      return "The run was interrupted.";
  }
}

void clearOnInterruption(korvo::progress::ProgressLine* statusLine) {
  statusLineShown.store(statusLine);
}

void handleInterruptions() {
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) originalOutput = copy;
  const sigset_t set = interruptionSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int signalNumber = 0;
      if (sigwait(&set, &signalNumber) == 0) endInterruptedRun(signalNumber);
    }
  }).detach();
}

}  // namespace korvo
