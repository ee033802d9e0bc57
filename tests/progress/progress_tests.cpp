// The status line's text, the summary, and the choice between terminal and setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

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
}

TEST(Progress, LastUpdateAndSummaryReachTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    korvo::progress::ProgressLine line(fds[1]);
    line.update(1, 2, false, "a.prw");
    line.update(2, 2, true, "b.prw");  // the last one is never dropped
    line.finish({2, 0, 0, 0, 1.0});
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  EXPECT_EQ(text,
            "\r\x1b[K[1/2+] a.prw\r\x1b[K[2/2] b.prw\r\x1b[K2 sources compiled, 0 skipped as "
            "unchanged, 0 errors, 0 warnings in 1.0 s\n");
}

// What an interrupted run leaves on the screen: the status line removed, and
// nothing of the progress after it.
TEST(Progress, StopClearsTheLineAndSilencesTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    korvo::progress::ProgressLine line(fds[1]);
    line.update(2, 2, true, "a.prw");
    line.stop();
    line.update(2, 2, true, "b.prw");
    line.finish({2, 0, 0, 0, 1.0});
    line.stop();
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  EXPECT_EQ(text, "\r\x1b[K[2/2] a.prw\r\x1b[K");
}

}  // namespace
