#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace korvo::progress {

namespace {

// Carriage return, then erase to the end of the line.
const char kClearLine[] = "\r\x1b[K";

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool progressWanted(const std::optional<std::string>& setting, bool onTerminal) {
  if (setting && *setting == "0") return false;
  if (setting && *setting == "1") return true;
  return onTerminal;
}

std::string statusText(std::size_t done, std::size_t total, bool totalKnown,
                       const std::string& path, std::size_t width) {
  const std::string counts =
      "[" + std::to_string(done) + "/" + std::to_string(total) + (totalKnown ? "] " : "+] ");
  std::string shown = path;
  if (width > 0) {
    // One column stays free, so that the cursor never wraps to a new line.
    const std::size_t room = width > counts.size() + 4 ? width - counts.size() - 1 : 3;
    if (shown.size() > room) shown = "..." + shown.substr(shown.size() - (room - 3));
  }
  return counts + shown;
}

std::string summaryText(const Summary& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", s.seconds);
  const std::string skipped = s.incremental ? std::to_string(s.upToDate) + " up to date, "
                                            : std::to_string(s.skipped) + " skipped as unchanged, ";
  return plural(s.compiled, "source", "sources") + " compiled, " + skipped +
         plural(s.errors, "error", "errors") + ", " + plural(s.warnings, "warning", "warnings") +
         " in " + seconds + " s";
}

ProgressLine::ProgressLine(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

void ProgressLine::update(std::size_t done, std::size_t total, bool totalKnown,
                          const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  const auto now = clock_();
  const bool last = totalKnown && done >= total;
  if (!last && shown_ && now - last_ < kMinInterval) return;
  last_ = now;
  shown_ = true;
  write(kClearLine + statusText(done, total, totalKnown, path, terminalWidth()));
}

void ProgressLine::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) write(kClearLine);
  shown_ = false;
}

void ProgressLine::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  write((shown_ ? std::string(kClearLine) : std::string()) + line + "\n");
  shown_ = false;
}

void ProgressLine::finish(const Summary& summary) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  write((shown_ ? std::string(kClearLine) : std::string()) + summaryText(summary) + "\n");
  shown_ = false;
}

void ProgressLine::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) write(kClearLine);
  shown_ = false;
  stopped_ = true;
}

void ProgressLine::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Progress is a courtesy: a descriptor that takes nothing is left alone.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::size_t ProgressLine::terminalWidth() const {
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

}  // namespace korvo::progress
