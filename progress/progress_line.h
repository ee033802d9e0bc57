#pragma once
// The status line of a compilation on a terminal: "[done/total] path",
// rewritten in place, and one summary line at the end. It writes to the
// descriptor it is given and to nothing else.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvo::progress {

// Whether to show progress: the setting (PLEXAC_PROGRESS) "0" or "1" forces it
// off or on; otherwise it is shown only on a terminal.
bool progressWanted(const std::optional<std::string>& setting, bool onTerminal);

struct Summary {
  std::size_t compiled = 0;  // sources sent to the server
  std::size_t skipped = 0;   // sources the server already had unchanged
  std::size_t errors = 0;
  std::size_t warnings = 0;
  double seconds = 0;
  // An incremental compile counts the files it skipped as up to date instead.
  bool incremental = false;
  std::size_t upToDate = 0;
};

// "[done/total] path"; while the total is still growing, "[done/total+] path".
// The path is shortened at its start to keep the line within `width`
// characters (0: no limit).
std::string statusText(std::size_t done, std::size_t total, bool totalKnown,
                       const std::string& path, std::size_t width);
// "3 sources compiled, 0 skipped as unchanged, 1 error, 2 warnings in 4.2 s";
// incremental: "2 sources compiled, 4998 up to date, 0 errors, 1 warning in 0.8 s"
std::string summaryText(const Summary& summary);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Updates closer together than this are dropped (a frame of the terminal).
  static constexpr std::chrono::milliseconds kMinInterval{50};

  // `fd` stays open for the life of the object and is not closed by it;
  // `clock` gives the time of each update (the steady clock by default).
  explicit ProgressLine(int fd, Clock clock = std::chrono::steady_clock::now);

  // Rewrites the status line; updates closer together than a frame of the
  // terminal are dropped, except the last one (done == total, total known).
  // Safe to call from several threads.
  void update(std::size_t done, std::size_t total, bool totalKnown, const std::string& path);
  // Removes the status line, so that other output starts on a clean line.
  void clear();
  // Writes a line of its own above the status line (which the next update
  // shows again); dropped once stopped.
  void note(const std::string& line);
  // Removes the status line and writes the summary line.
  void finish(const Summary& summary);
  // Removes the status line for good: later updates and summaries are
  // dropped, so that a last message of the program starts on a clean line.
  void stop();

 private:
  void write(const std::string& text);
  std::size_t terminalWidth() const;

  const int fd_;
  const Clock clock_;
  std::mutex mutex_;
  bool shown_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace korvo::progress
