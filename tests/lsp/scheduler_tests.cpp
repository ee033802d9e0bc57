// The compile scheduler alone, against the scripted backend: the counts of its
// status, a refused login that is not tried again until the settings change
// while a broken transport is, the readers compiled for an include file, the
// states of unusable settings, and cancellation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "compile_scheduler.h"
#include "scripted_backend.h"
#include "test_support.h"

using namespace korvo::lsp;
using lsp_test::BackendScript;

namespace {

// Records what the scheduler reports; the test waits for what it expects.
class Events : public SchedulerEvents {
 public:
  void notice(const Notice& n) override {
    add([&] { notices.push_back(n); });
  }
  void statusChanged(const SchedulerStatus& s) override {
    add([&] { statuses.push_back(s); });
  }
  void compiled(const CompileResult& result, const std::vector<std::string>& checked,
                const std::vector<std::string>&) override {
    add([&] { compiles.push_back({result.compiled, checked}); });
  }
  void commandStarted(const SchedulerCommand& command, const std::string& what) override {
    add([&] { started.push_back({command.ticket, what}); });
  }
  void commandProgress(std::uint64_t, std::size_t, std::size_t, const std::string&) override {}
  void commandFinished(std::uint64_t ticket, const CommandOutcome& outcome) override {
    add([&] { finished.emplace_back(ticket, outcome); });
  }

  // Waits up to 5 s until `done` holds (checked under the lock).
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), done);
  }
  bool waitForState(ConnectionState state) {
    return waitUntil([&] { return !statuses.empty() && statuses.back().state == state; });
  }
  std::optional<CommandOutcome> waitForFinish(std::uint64_t ticket) {
    std::optional<CommandOutcome> outcome;
    waitUntil([&] {
      for (const auto& [t, o] : finished)
        if (t == ticket) outcome = o;
      return outcome.has_value();
    });
    return outcome;
  }
  template <typename T>
  T read(const std::function<T()>& get) {
    std::lock_guard<std::mutex> lock(mutex);
    return get();
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Notice> notices;
  std::vector<SchedulerStatus> statuses;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> compiles;
  std::vector<std::pair<std::uint64_t, std::string>> started;
  std::vector<std::pair<std::uint64_t, CommandOutcome>> finished;

 private:
  void add(const std::function<void()>& record) {
    std::lock_guard<std::mutex> lock(mutex);
    record();
    arrived.notify_all();
  }
};

ProjectSettings usable() {
  ProjectSettings s;
  s.server = "127.0.0.1";
  s.port = "7890";
  s.environment = "DEV";
  s.workspaceFolder = "/work";
  return s;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Waits far shorter than any test takes: a scheduler that tried again would
  // try many times while one test runs.
  SchedulerTest()
      : scheduler(events, SchedulerOptions{script.factory(), std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(2)}) {}
  ~SchedulerTest() override { scheduler.stop(); }

  void start(ProjectSettings settings = usable()) { scheduler.start(settings, {"/work"}); }
  std::uint64_t command(CommandKind kind, std::vector<std::string> paths) {
    SchedulerCommand c;
    c.ticket = ++lastTicket;
    c.kind = kind;
    c.paths = std::move(paths);
    scheduler.queueCommand(c);
    return c.ticket;
  }
  // The (done, total) of every "compiling" status, in order.
  std::vector<std::pair<std::size_t, std::size_t>> counts() {
    return events.read<std::vector<std::pair<std::size_t, std::size_t>>>([&] {
      std::vector<std::pair<std::size_t, std::size_t>> out;
      for (const auto& s : events.statuses)
        if (s.state == ConnectionState::kCompiling) out.emplace_back(s.done, s.total);
      return out;
    });
  }

  BackendScript script;
  Events events;
  CompileScheduler scheduler;
  std::uint64_t lastTicket = 0;
};

TEST_F(SchedulerTest, TheStatusCountsTheFilesOfEachCompile) {
  start();
  CompileResult seven;
  for (int i = 1; i <= 7; ++i) seven.compiled.push_back("/work/src/F" + std::to_string(i) + ".prw");
  script.queueResult(seven);
  const auto folder = command(CommandKind::kCompileFolder, {"/work/src"});
  ASSERT_TRUE(events.waitForFinish(folder).has_value());
  ASSERT_TRUE(events.waitForState(ConnectionState::kConnected));
  std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 0}, {0, 7}};
  for (std::size_t i = 1; i <= 7; ++i) expected.emplace_back(i, 7);
  EXPECT_EQ(counts(), expected);

  // Saves: the total is known at once.
  script.hold();
  scheduler.queueSave("/work/src/A.prw");
  ASSERT_TRUE(script.waitForCompiles(2));
  for (const char* name : {"B.prw", "A.prw", "C.prw", "B.prw"})
    scheduler.queueSave("/work/src/" + std::string(name));
  script.release();
  ASSERT_TRUE(script.waitForCompiles(3));
  ASSERT_TRUE(events.waitUntil([&] { return events.compiles.size() == 3; }));
  ASSERT_TRUE(events.waitForState(ConnectionState::kConnected));
  const auto all = counts();
  ASSERT_EQ(all.size(), expected.size() + 2 + 4);
  using Counts = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(Counts(all.end() - 6, all.end()),
            (Counts{{0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  const auto states = events.read<std::vector<ConnectionState>>([&] {
    std::vector<ConnectionState> s;
    for (const auto& st : events.statuses) s.push_back(st.state);
    return s;
  });
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], ConnectionState::kConnecting);
  EXPECT_EQ(states[1], ConnectionState::kConnected);
  const SchedulerStatus last = events.read<SchedulerStatus>([&] { return events.statuses.back(); });
  EXPECT_EQ(last.server, "127.0.0.1");
  EXPECT_EQ(last.port, "7890");
  EXPECT_EQ(last.environment, "DEV");
}

// A login the server refused is not tried again, however long the scheduler
// waits and whatever is saved or asked, until the settings change; the same
// settings again change nothing. A broken transport, with the same waits, is
// tried again until it connects.
TEST_F(SchedulerTest, ARefusedLoginWaitsForNewSettings) {
  script.refuseLogins(1,
                      "The server refused the user name or password of Admin for environment DEV.");
  start();
  ASSERT_TRUE(events.waitForState(ConnectionState::kRefused));
  const SchedulerStatus refused =
      events.read<SchedulerStatus>([&] { return events.statuses.back(); });
  EXPECT_EQ(refused.reason,
            "The server refused the user name or password of Admin for environment DEV.");
  EXPECT_EQ(refused.fix, (std::vector<std::string>{"password", "user"}));

  // Many times the longest wait between attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  scheduler.queueSave("/work/src/A.prw");
  const auto asked = command(CommandKind::kCompileFolder, {"/work/src"});
  const auto outcome = events.waitForFinish(asked);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, CommandOutcome::End::kFailed);
  EXPECT_NE(outcome->failure.find("refused the login"), std::string::npos) << outcome->failure;
  scheduler.changeSettings(usable());
  const auto again = command(CommandKind::kCompileFolder, {"/work/src"});
  ASSERT_TRUE(events.waitForFinish(again).has_value());
  EXPECT_EQ(script.opens(), 1);
  EXPECT_TRUE(script.calls().empty());
  const auto shown = events.read<std::vector<Notice>>([&] {
    std::vector<Notice> out;
    for (const auto& n : events.notices)
      if (n.show) out.push_back(n);
    return out;
  });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].setup);
  EXPECT_NE(shown[0].text.find("No new login is tried until the user, the password or the server "
                               "settings change."),
            std::string::npos);

  ProjectSettings otherUser = usable();
  otherUser.user = "builder";
  scheduler.changeSettings(otherUser);
  ASSERT_TRUE(events.waitForState(ConnectionState::kConnected));
  EXPECT_EQ(script.opens(), 2);
  scheduler.queueSave("/work/src/A.prw");
  ASSERT_TRUE(events.waitUntil([&] { return !events.compiles.empty(); }));
  EXPECT_EQ(script.opens(), 2);
}

TEST_F(SchedulerTest, ABrokenTransportIsTriedAgainWithTheSameWaits) {
  script.failOpens(3, "Connection refused");
  start();
  ASSERT_TRUE(events.waitForState(ConnectionState::kConnected));
  EXPECT_EQ(script.opens(), 4);
  const auto states = events.read<std::vector<ConnectionState>>([&] {
    std::vector<ConnectionState> s;
    for (const auto& st : events.statuses) s.push_back(st.state);
    return s;
  });
  // The attempts during the outage do not flicker between states.
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::kConnecting,
                                                  ConnectionState::kDisconnected,
                                                  ConnectionState::kConnected}));
  const SchedulerStatus down = events.read<SchedulerStatus>([&] { return events.statuses[1]; });
  EXPECT_EQ(down.reason, "Connection refused");
  EXPECT_TRUE(down.fix.empty());
}

// plexac.compileFiles given an include file compiles the sources the record
// knows read it (those still on disk), never the include itself; with none
// known the command fails saying so, and nothing is compiled.
TEST_F(SchedulerTest, AnIncludeFileCompilesItsReaders) {
  plexa_test::TempDir dir;
  const std::string a = dir.file("A.prw"), b = dir.file("B.prw"), c = dir.file("C.prw");
  for (const auto& f : {a, b, c}) plexa_test::writeFile(f, "function f\n");
  const std::string include = dir.file("inc/Plexa.CH");
  script.setReaders(include, {a, b, dir.file("Gone.prw")});
  start();
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> compiled;  // the paths given to the backend; empty: none
    std::map<std::string, std::size_t> readersOf;
    std::string failure;  // the start of the failure, or empty
  };
  const std::vector<Case> cases = {
      {{include}, {a, b}, {{include, 2}}, ""},
      {{c, include, a}, {c, a, b}, {{include, 2}}, ""},
      {{c}, {c}, {}, ""},
      {{dir.file("inc/other.ch"), c},
       {},
       {},
       "No build record knows the readers of " + dir.file("inc/other.ch")},
      {{include, dir.file("inc/other.ch")}, {}, {}, "No build record knows the readers of "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.paths.front());
    const std::size_t callsBefore = script.calls().size();
    const auto outcome = events.waitForFinish(command(CommandKind::kCompileFiles, k.paths));
    ASSERT_TRUE(outcome.has_value());
    const auto calls = script.calls();
    if (k.failure.empty()) {
      EXPECT_EQ(outcome->end, CommandOutcome::End::kDone) << outcome->failure;
      ASSERT_EQ(calls.size(), callsBefore + 1);
      EXPECT_EQ(calls.back().paths, k.compiled);
      EXPECT_EQ(outcome->readersOf, k.readersOf);
      EXPECT_EQ(outcome->compiled, k.compiled.size());
    } else {
      EXPECT_EQ(outcome->end, CommandOutcome::End::kFailed);
      EXPECT_TRUE(outcome->noRecord);
      EXPECT_EQ(outcome->failure.rfind(k.failure, 0), 0u) << outcome->failure;
      EXPECT_EQ(calls.size(), callsBefore);
    }
  }
  // Why the record cannot tell is part of the words.
  script.setRecordProblem("build record not used: disk I/O error");
  const auto outcome =
      events.waitForFinish(command(CommandKind::kCompileFiles, {dir.file("inc/other.ch")}));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->failure.find("disk I/O error"), std::string::npos) << outcome->failure;
}

// Settings that cannot be used are a state with the keys that mend them; a
// server the user does not trust is refused, mended by trusting it. Neither
// connects, and the words are a setup problem.
TEST_F(SchedulerTest, UnusableSettingsAreAStateWithTheirFixes) {
  ProjectSettings missing = usable();
  missing.server.clear();
  missing.problems = {
      "No server is set: give initializationOptions.server, PLEXAC_SERVER or "
      "server in .plexac.",
      "No password: set PLEXAC_PASSWORD."};
  missing.fixes = {"server", "password"};
  ProjectSettings untrusted = usable();
  untrusted.problems = {"The server 10.0.0.9:7890 comes from /p/.plexac and is not trusted:",
                        "run plexac --trust-server 10.0.0.9:7890."};
  untrusted.untrustedServer = true;
  struct Case {
    ProjectSettings settings;
    ConnectionState state;
    std::string reason;
    std::vector<std::string> fix;
  };
  const std::vector<Case> cases = {
      {missing,
       ConnectionState::kUnconfigured,
       "No server is set: give initializationOptions.server, PLEXAC_SERVER or server in .plexac. "
       "No password: set PLEXAC_PASSWORD.",
       {"server", "password"}},
      {untrusted,
       ConnectionState::kRefused,
       "The server 10.0.0.9:7890 comes from /p/.plexac and is not trusted: run plexac "
       "--trust-server 10.0.0.9:7890.",
       {"trust"}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::size_t noticesBefore =
        events.read<std::size_t>([&] { return events.notices.size(); });
    if (first) {
      start(c.settings);
      first = false;
    } else {
      scheduler.changeSettings(c.settings);
    }
    ASSERT_TRUE(events.waitUntil(
        [&] { return !events.statuses.empty() && events.statuses.back().reason == c.reason; }));
    const SchedulerStatus s = events.read<SchedulerStatus>([&] { return events.statuses.back(); });
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.fix, c.fix);
    const auto outcome = events.waitForFinish(command(CommandKind::kCompileFolder, {"/work"}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->end, CommandOutcome::End::kFailed);
    const Notice said = events.read<Notice>([&] { return events.notices.at(noticesBefore); });
    EXPECT_TRUE(said.show);
    EXPECT_TRUE(said.setup);
  }
  EXPECT_EQ(script.opens(), 0);
}

TEST_F(SchedulerTest, CancelTakesAWaitingCommandOffAndStopsTheRunningOne) {
  start();
  script.hold();
  const auto running = command(CommandKind::kCompileFolder, {"/work"});
  ASSERT_TRUE(script.waitForCompiles(1));
  const auto waiting = command(CommandKind::kCompileFiles, {"/work/A.prw"});
  const auto last = command(CommandKind::kCompileFiles, {"/work/B.prw"});
  EXPECT_EQ(scheduler.cancel(waiting), CompileScheduler::Cancelled::kDequeued);
  EXPECT_EQ(scheduler.cancel(waiting), CompileScheduler::Cancelled::kUnknown);
  EXPECT_EQ(scheduler.cancel(running), CompileScheduler::Cancelled::kRunning);
  const auto outcome = events.waitForFinish(running);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, CommandOutcome::End::kCancelled);
  script.release();
  ASSERT_TRUE(events.waitForFinish(last).has_value());
  EXPECT_EQ(scheduler.stop(), std::vector<std::uint64_t>{});
  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].paths, std::vector<std::string>{"/work/B.prw"});
  EXPECT_FALSE(events.read<bool>([&] {
    for (const auto& f : events.finished)
      if (f.first == waiting) return true;
    return false;
  }));
}

TEST_F(SchedulerTest, StopReturnsTheCommandsThatNeverRan) {
  start();
  script.hold();
  const auto running = command(CommandKind::kCompileFolder, {"/work"});
  ASSERT_TRUE(script.waitForCompiles(1));
  const auto a = command(CommandKind::kCompileFiles, {"/work/A.prw"});
  const auto b = command(CommandKind::kCompileFolder, {"/work"});
  EXPECT_EQ(scheduler.stop(), (std::vector<std::uint64_t>{a, b}));
  EXPECT_TRUE(script.sawCancel());
  const auto outcome = events.waitForFinish(running);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, CommandOutcome::End::kCancelled);
  EXPECT_EQ(script.closes(), 1);
}

}  // namespace
