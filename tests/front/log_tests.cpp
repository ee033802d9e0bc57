// The log file in process: where it goes, the record format, records that span
// lines, and records from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_report.h"
#include "log.h"
#include "log_lines.h"
#include "test_support.h"

namespace {

namespace pt = boost::posix_time;

// The log starts once per process, so every test shares one folder.
class LogFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<plexa_test::TempDir>();
    env = std::make_unique<plexa_test::ScopedEnv>("TMPDIR", dir->path());
    korvo::logInfo("written before the start");  // dropped: the log is not running yet
    startTime = pt::second_clock::local_time();
    korvo::initLogging();
    korvo::initLogging();  // a second start must not add a second sink
  }
  static void TearDownTestSuite() {
    env.reset();
    dir.reset();
  }
  static std::string logPath() { return dir->file("PlexaDebugBridgeC_0.log"); }

  static std::unique_ptr<plexa_test::TempDir> dir;
  static std::unique_ptr<plexa_test::ScopedEnv> env;
  static pt::ptime startTime;
};

std::unique_ptr<plexa_test::TempDir> LogFile::dir;
std::unique_ptr<plexa_test::ScopedEnv> LogFile::env;
pt::ptime LogFile::startTime;

std::size_t countOf(const std::vector<std::string>& v, const std::string& s) {
  std::size_t n = 0;
  for (const auto& x : v) n += x == s;
  return n;
}

TEST_F(LogFile, RecordFormatAndTime) {
  korvo::logInfo("format check record");
  const pt::ptime endTime = pt::second_clock::local_time();

  const auto lines = plexa_test::readLogLines(logPath());
  const plexa_test::LogLine* found = nullptr;
  for (const auto& l : lines) {
    EXPECT_NE(l.message, "written before the start");
    if (l.message == "format check record") found = &l;
  }
  ASSERT_NE(found, nullptr) << plexa_test::readFile(logPath());
  ASSERT_TRUE(found->wellFormed);
  EXPECT_EQ(countOf(plexa_test::logMessages(logPath()), "format check record"), 1u);

  // "dd-mm-YYYY HH:MM:SS" in local time, between the start and now.
  const std::string& ts = found->timeStamp;
  const std::string iso =
      ts.substr(6, 4) + "-" + ts.substr(3, 2) + "-" + ts.substr(0, 2) + " " + ts.substr(11);
  const pt::ptime when = pt::time_from_string(iso);
  EXPECT_LE(startTime, when) << ts;
  EXPECT_LE(when, endTime) << ts;
}

TEST_F(LogFile, LineFeedInsideAMessage) {
  korvo::logError("Invalid passwordCipher\nError on Cipher.");
  korvo::logInfo("after the two-line record");
  const auto lines = plexa_test::readLogLines(logPath());
  bool seen = false;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].wellFormed && lines[i].message == "Invalid passwordCipher") {
      EXPECT_FALSE(lines[i + 1].wellFormed);
      EXPECT_EQ(lines[i + 1].message, "Error on Cipher.");
      EXPECT_TRUE(lines[i + 2].wellFormed);
      EXPECT_EQ(lines[i + 2].message, "after the two-line record");
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << plexa_test::readFile(logPath());
}

TEST_F(LogFile, ThreadsWriteWholeRecords) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  // All threads are alive at once, so their ids are distinct.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &ready] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRecords; ++i)
        korvo::logInfo("thread " + std::to_string(t) + " record " + std::to_string(i));
    });
  for (auto& th : threads) th.join();

  const auto lines = plexa_test::readLogLines(logPath());
  std::vector<std::string> threadIds(kThreads);
  int total = 0;
  for (const auto& l : lines) {
    if (l.message.rfind("thread ", 0) != 0) continue;
    ASSERT_TRUE(l.wellFormed) << l.message;
    const int t = std::stoi(l.message.substr(7));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    if (threadIds[t].empty()) threadIds[t] = l.threadId;
    EXPECT_EQ(l.threadId, threadIds[t]) << "one thread, one id";
    ++total;
  }
  EXPECT_EQ(total, kThreads * kRecords);
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(threadIds[a], threadIds[b]);
}

TEST_F(LogFile, FailureEscapingTheRunIsPrintedAndLogged) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  const int failed = korvo::runReportingFailures(
      []() -> int { throw std::runtime_error("connection closed by the server"); });
  const int passed = korvo::runReportingFailures([] { return 255; });
  std::cout.rdbuf(old);

  EXPECT_EQ(failed, 1);
  EXPECT_EQ(passed, 255);
  EXPECT_EQ(captured.str(), "connection closed by the server\n");
  EXPECT_EQ(countOf(plexa_test::logMessages(logPath()), "connection closed by the server"), 1u);
}

}  // namespace
