// The status line's text, the summary, and the choice between terminal and setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "progress_line.h"

namespace {

using korvo::progress::progressWanted;
using korvo::progress::statusText;
using korvo::progress::summaryText;

TEST(Progress, ShownOnATerminalUnlessTheSettingDecides) {
  struct Case {
    std::optional<std::string> setting;
    bool onTerminal;
    bool wanted;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"0", true, false},
      {"1", false, true},         {"yes", false, false},        {"", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progressWanted(c.setting, c.onTerminal), c.wanted)
        << (c.setting ? *c.setting : "unset") << " " << c.onTerminal;
}

TEST(Progress, StatusLineFitsTheTerminal) {
  EXPECT_EQ(statusText(3, 10, true, "src/A.prw", 0), "[3/10] src/A.prw");
  EXPECT_EQ(statusText(3, 10, false, "src/A.prw", 0), "[3/10+] src/A.prw");
  // Shortened at the start, one column left free.
  const std::string line = statusText(1, 2, true, "/a/very/long/path/to/Source.prw", 24);
  EXPECT_EQ(line, "[1/2] .../to/Source.prw");
  EXPECT_LT(line.size(), 24u);
  EXPECT_EQ(statusText(1, 2, true, "short.prw", 80), "[1/2] short.prw");
}

TEST(Progress, SummaryCountsWithTheirNouns) {
  EXPECT_EQ(summaryText({1, 0, 1, 1, 0.04}),
            "1 source compiled, 0 skipped as unchanged, 1 error, 1 warning in 0.0 s");
  EXPECT_EQ(summaryText({120, 3, 2, 0, 11.72}),
            "120 sources compiled, 3 skipped as unchanged, 2 errors, 0 warnings in 11.7 s");
  // An incremental compile counts what it found up to date instead.
  EXPECT_EQ(summaryText({2, 0, 0, 1, 0.84, true, 4998}),
            "2 sources compiled, 4998 up to date, 0 errors, 1 warning in 0.8 s");
}

// What a status line writes while `write` runs on it, read back from a pipe.
template <class Write>
std::string written(korvo::progress::ProgressLine::Clock clock, Write write) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  {
    korvo::progress::ProgressLine line(fds[1], std::move(clock));
    write(line);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  return text;
}

TEST(Progress, LastUpdateAndSummaryReachTheDescriptor) {
  const std::string text = written(std::chrono::steady_clock::now, [](auto& line) {
    line.update(1, 2, false, "a.prw");
    line.update(2, 2, true, "b.prw");  // the last one is never dropped
    line.finish({2, 0, 0, 0, 1.0});
  });
  EXPECT_EQ(text,
            "\r\x1b[K[1/2+] a.prw\r\x1b[K[2/2] b.prw\r\x1b[K2 sources compiled, 0 skipped as "
            "unchanged, 0 errors, 0 warnings in 1.0 s\n");
}

// A note (an --explain line) stands on a line of its own: the status line is
// removed first, and the next update draws it again below the note.
TEST(Progress, NoteTakesALineOfItsOwnAboveTheStatusLine) {
  const std::string text = written(std::chrono::steady_clock::now, [](auto& line) {
    line.note("first");
    line.update(2, 2, true, "a.prw");
    line.note("second");
    line.update(2, 2, true, "b.prw");
    line.stop();
    line.note("dropped");
  });
  EXPECT_EQ(text, "first\n\r\x1b[K[2/2] a.prw\r\x1b[Ksecond\n\r\x1b[K[2/2] b.prw\r\x1b[K");
}

// The rate limit, on a clock the test moves: an update within the interval of
// the last one shown is dropped, one at the interval's end is shown, and the
// last one (the total reached) always is.
TEST(Progress, UpdatesWithinAFrameAreDroppedButNotLaterOnesNorTheLast) {
  using korvo::progress::ProgressLine;
  std::chrono::steady_clock::time_point now{};
  const auto at = [&now](std::chrono::milliseconds t) {
    now = std::chrono::steady_clock::time_point{} + t;
  };
  const std::string text =
      written([&now] { return now; },
              [&](ProgressLine& line) {
                at(std::chrono::milliseconds(1000));
                line.update(1, 5, true, "a");
                at(std::chrono::milliseconds(1000) + ProgressLine::kMinInterval / 2);
                line.update(2, 5, true, "b");  // too soon: dropped
                at(std::chrono::milliseconds(1000) + ProgressLine::kMinInterval);
                line.update(3, 5, true, "c");  // a whole interval later: shown
                at(std::chrono::milliseconds(1000) + ProgressLine::kMinInterval * 3 / 2);
                line.update(4, 5, true, "d");  // too soon after c: dropped
                at(std::chrono::milliseconds(1000) + ProgressLine::kMinInterval * 5 / 2);
                line.update(5, 5, false, "e");  // later, the total still growing: shown
                line.update(5, 5, true, "f");   // at once, but the last: shown
              });
  EXPECT_EQ(text, "\r\x1b[K[1/5] a\r\x1b[K[3/5] c\r\x1b[K[5/5+] e\r\x1b[K[5/5] f");
}

// What an interrupted run leaves on the screen: the status line removed, and
// nothing of the progress after it.
TEST(Progress, StopClearsTheLineAndSilencesTheRest) {
  const std::string text = written(std::chrono::steady_clock::now, [](auto& line) {
    line.update(2, 2, true, "a.prw");
    line.stop();
    line.update(2, 2, true, "b.prw");
    line.finish({2, 0, 0, 0, 1.0});
    line.stop();
  });
  EXPECT_EQ(text, "\r\x1b[K[2/2] a.prw\r\x1b[K");
}

}  // namespace
