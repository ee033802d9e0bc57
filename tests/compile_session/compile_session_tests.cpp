// The compile session in one process against plexa-devserver: one login, many
// compiles, each with its own report; sessions in two threads at once that
// never see each other's files, queues or reports; cancellation; a server
// that goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compile_session.h"
#include "e2e_support.h"
#include "sealing.h"
#include "state.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvo::lib_base::CompileObserver;
using korvo::lib_base::CompileResult;
using korvo::lib_base::CompileServices;
using korvo::lib_base::CompileSession;

namespace {

const char kDefaultRegex[] = ".*\\.(prw|prx|prg|kww|kwh|qres|png|bmp|res|kwl|mzsq)";

// A copy of the sample project; `blankLinesInReport` moves the error of
// Report.prw down by that many lines.
std::string makeTree(const std::string& dir, int blankLinesInReport = 0) {
  const fs::path examples(EXAMPLES_DIR);
  for (const char* sub : {"src", "include", "resources"}) {
    fs::create_directories(fs::path(dir) / sub);
    for (const auto& entry : fs::directory_iterator(examples / sub))
      fs::copy_file(entry.path(), fs::path(dir) / sub / entry.path().filename());
  }
  if (blankLinesInReport > 0) {
    const std::string report = dir + "/src/Report.prw";
    plexa_test::writeFile(report,
                          std::string(blankLinesInReport, '\n') + plexa_test::readFile(report));
  }
  return dir;
}

korvo::compile::EnvironmentInfo environment(int port, const std::string& tree,
                                            const std::string& name,
                                            const std::string& user = "builder",
                                            const std::string& password = "secret") {
  korvo::compile::EnvironmentInfo env;
  env.server = "127.0.0.1";
  env.port = std::to_string(port);
  env.environment = name;
  env.user = user;
  env.passwordCipher = korvo::sealText(password, korvo::passwordPassPhrase());
  env.deskClientPath = tree;
  env.includeList = tree + "/include";
  env.compileFolderRegex = kDefaultRegex;
  env.compile_force_recompile = true;
  env.compile_threads = 4;
  return env;
}

std::set<std::string> keysOf(const CompileResult& outcome) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : outcome.messages) keys.push_back(key);
  return std::set<std::string>(keys.begin(), keys.end());
}

// The messages of one key of a compile's report; none when it has none.
std::vector<korvo::basic::MessageCompile> messagesOf(const CompileResult& outcome,
                                                     const std::string& key) {
  const auto found = outcome.messages.find(key);
  return found == outcome.messages.end() ? std::vector<korvo::basic::MessageCompile>{}
                                         : found->second;
}

// A compile's report in words, for a failure's message.
std::string reportText(const CompileResult& outcome) {
  korvo::basic::ErrorCollector report;
  for (const auto& [key, list] : outcome.messages)
    for (const auto& m : list) report.Add(key, m);
  return report.to_json();
}

std::vector<std::string> entriesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

// What descriptor 1 refers to now.
std::pair<dev_t, ino_t> descriptorOne() {
  struct stat st {};
  ::fstat(STDOUT_FILENO, &st);
  return {st.st_dev, st.st_ino};
}

// Counts what the pipeline tells; calls come from several threads. Also
// notes whether descriptor 1 pointed anywhere else while files were compiled.
class CountingObserver : public CompileObserver {
 public:
  void total(std::size_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    totals.push_back(n);
  }
  void fileDone(std::size_t done, std::size_t total, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (totals.empty()) fileDoneBeforeTotal = true;
    totalsOfFiles.insert(total);
    doneValues.insert(done);
    paths.push_back(path);
    if (descriptorOne() != outputAtStart) descriptorOneMoved = true;
  }
  std::mutex mutex;
  std::vector<std::size_t> totals;
  bool fileDoneBeforeTotal = false;
  std::set<std::size_t> totalsOfFiles;  // the totals fileDone() was given
  std::set<std::size_t> doneValues;
  std::vector<std::string> paths;
  const std::pair<dev_t, ino_t> outputAtStart = descriptorOne();
  bool descriptorOneMoved = false;
};

class CompileSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { state.init(tmp.path()); }

  CompileServices services() {
    CompileServices s;
    s.stateStore = &state;
    s.workRoot = tmp.path();
    return s;
  }

  plexa_test::TempDir tmp;
  korvo::basic::State state;
};

}  // namespace

TEST_F(CompileSessionTest, ManyCompilesOnOneLoginEachWithItsOwnReport) {
  compile_e2e::DevServer server(tmp.file("server"));
  const std::string tree = makeTree(tmp.file("tree"));
  const std::string report = tree + "/src/Report.prw", customer = tree + "/src/Customer.prw";

  CompileSession session(environment(server.port(), tree, "ENVIRONMENT"), services());
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;
  ASSERT_TRUE(session.isOpen());
  EXPECT_EQ(state.size(), 1u) << "the login is recorded in the store handed in";

  CompileResult first = session.compileFiles({report}, nullptr, nullptr);
  EXPECT_EQ(first.status, 0) << first.failure;
  EXPECT_EQ(keysOf(first), std::set<std::string>{report}) << reportText(first);
  ASSERT_EQ(messagesOf(first, report).size(), 1u);
  EXPECT_EQ(messagesOf(first, report)[0].line, 12);
  EXPECT_EQ(messagesOf(first, report)[0].type, 0);
  EXPECT_EQ(first.compiled, std::vector<std::string>{report});

  CompileResult second = session.compileFiles({customer}, nullptr, nullptr);
  EXPECT_EQ(second.status, 0) << second.failure;
  EXPECT_EQ(keysOf(second), std::set<std::string>{customer}) << "nothing of the first compile";
  ASSERT_EQ(messagesOf(second, customer).size(), 1u);
  EXPECT_EQ(messagesOf(second, customer)[0].type, 1);

  // Fixed on disk: the same file compiles clean on the same connection.
  std::string text = plexa_test::readFile(report);
  text.replace(text.find("   Next nI"), 0, "      EndIf\n");
  plexa_test::writeFile(report, text);
  CompileResult fixed = session.compileFiles({report}, nullptr, nullptr);
  EXPECT_EQ(fixed.status, 0) << fixed.failure;
  EXPECT_EQ(fixed.messages.size(), 0u) << reportText(fixed);
  EXPECT_EQ(fixed.compiled, std::vector<std::string>{report});

  CountingObserver progress;
  CompileResult folder = session.compileFolder(tree, &progress, nullptr);
  EXPECT_EQ(folder.status, 0) << folder.failure;
  EXPECT_EQ(keysOf(folder), std::set<std::string>{customer}) << reportText(folder);
  // Six sources and the logo; the include file is not selected.
  EXPECT_EQ(folder.compiled.size(), 7u);
  EXPECT_EQ(progress.totals, std::vector<std::size_t>{7});
  EXPECT_FALSE(progress.fileDoneBeforeTotal);
  EXPECT_EQ(progress.totalsOfFiles, std::set<std::size_t>{7});
  EXPECT_EQ(progress.doneValues, (std::set<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(std::set<std::string>(progress.paths.begin(), progress.paths.end()),
            std::set<std::string>(folder.compiled.begin(), folder.compiled.end()));
  EXPECT_FALSE(progress.descriptorOneMoved) << "the compile leaves the caller's descriptor 1 alone";

  // A path that cannot be read is reported under its own name.
  const std::string missing = tree + "/src/Gone.prw";
  CompileResult gone = session.compileFiles({missing}, nullptr, nullptr);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(keysOf(gone), std::set<std::string>{missing});
  EXPECT_TRUE(gone.compiled.empty());

  EXPECT_TRUE(session.isOpen());
  EXPECT_EQ(entriesBelow(tmp.file("PlexaMultiThread")), std::vector<std::string>{})
      << "every compile removes its working folder";
  session.close();
  EXPECT_FALSE(session.isOpen());
}

TEST_F(CompileSessionTest, TwoSessionsAtOnceGetExactlyTheirOwnReports) {
  compile_e2e::DevServer server(tmp.file("server"));
  struct Side {
    std::string tree, environment, user, password;
    int errorLine;
    std::vector<CompileResult> outcomes;
  };
  Side sides[2] = {{makeTree(tmp.file("alpha")), "ENVIRONMENT", "builder", "secret", 12, {}},
                   {makeTree(tmp.file("beta"), 5), "SOURCE", "admin", "", 17, {}}};

  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (Side& side : sides) {
    threads.emplace_back([&, &side = side] {
      // One store shared by both sessions, one folder for both sets of working folders.
      CompileSession session(
          environment(server.port(), side.tree, side.environment, side.user, side.password),
          services());
      std::string why;
      if (!session.open(&why)) {
        ADD_FAILURE() << side.environment << ": " << why;
        return;
      }
      ++opened;
      for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0)
          side.outcomes.push_back(session.compileFolder(side.tree, nullptr, nullptr));
        else
          side.outcomes.push_back(session.compileFiles(
              {side.tree + "/src/Report.prw", side.tree + "/src/Main.prw"}, nullptr, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(opened.load(), 2);
  EXPECT_EQ(state.size(), 2u);

  for (const Side& side : sides) {
    SCOPED_TRACE(side.environment);
    const std::string report = side.tree + "/src/Report.prw",
                      customer = side.tree + "/src/Customer.prw";
    ASSERT_EQ(side.outcomes.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const CompileResult& outcome = side.outcomes[round];
      EXPECT_EQ(outcome.status, 0) << outcome.failure;
      const bool wholeFolder = round % 2 == 0;
      const std::set<std::string> expected =
          wholeFolder ? std::set<std::string>{report, customer} : std::set<std::string>{report};
      EXPECT_EQ(keysOf(outcome), expected) << reportText(outcome);
      ASSERT_EQ(messagesOf(outcome, report).size(), 1u);
      EXPECT_EQ(messagesOf(outcome, report)[0].line, side.errorLine);
      EXPECT_EQ(outcome.compiled.size(), wholeFolder ? 7u : 2u);
      for (const auto& path : outcome.compiled)
        EXPECT_EQ(path.rfind(side.tree + "/", 0), 0u) << path;
    }
  }
  EXPECT_EQ(entriesBelow(tmp.file("PlexaMultiThread")), std::vector<std::string>{});
}

// The example configuration with every compile request taking the server `ms`.
std::string slowServerConfig(int ms) {
  std::string config =
      plexa_test::readFile(std::string(SOURCE_DIR) + "/devserver/devserver.example.ini");
  const std::string delay = "; compileDelayMs = 0";
  config.replace(config.find(delay), delay.size(), "compileDelayMs = " + std::to_string(ms));
  return config;
}

TEST_F(CompileSessionTest, CancelStopsTheWorkersAndLeavesTheSessionUsable) {
  compile_e2e::DevServer server(tmp.file("server"), {}, slowServerConfig(100));

  const std::string tree = makeTree(tmp.file("tree"));
  constexpr int kSources = 40;
  fs::create_directories(tree + "/src/many");
  for (int i = 0; i < kSources; ++i)
    plexa_test::writeFile(tree + "/src/many/S" + std::to_string(i) + ".prw",
                          "User Function S" + std::to_string(i) + "()\nReturn Nil\n");

  CompileSession session(environment(server.port(), tree, "ENVIRONMENT"), services());
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;

  std::atomic<bool> cancel{false};
  struct CancelAfterThree : CompileObserver {
    explicit CancelAfterThree(std::atomic<bool>& flag) : flag_(flag) {}
    void fileDone(std::size_t done, std::size_t, const std::string&) override {
      if (done >= 3) flag_.store(true);
    }
    std::atomic<bool>& flag_;
  } observer(cancel);
  CompileResult cancelled = session.compileFolder(tree + "/src/many", &observer, &cancel);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.connectionBroken);
  EXPECT_EQ(cancelled.status, -1);
  EXPECT_FALSE(cancelled.failure.empty());
  EXPECT_GE(cancelled.compiled.size(), 3u);
  EXPECT_LT(cancelled.compiled.size(), static_cast<std::size_t>(kSources) / 2);

  // The connection is still good for the next compile.
  ASSERT_TRUE(session.isOpen());
  const std::string customer = tree + "/src/Customer.prw";
  CompileResult next = session.compileFiles({customer}, nullptr, nullptr);
  EXPECT_EQ(next.status, 0) << next.failure;
  EXPECT_FALSE(next.cancelled);
  EXPECT_EQ(keysOf(next), std::set<std::string>{customer});
  EXPECT_EQ(entriesBelow(tmp.file("PlexaMultiThread")), std::vector<std::string>{});
}

// More files than the pipeline's queues hold: the total is known before the
// first file is done, and every progress call carries it.
TEST_F(CompileSessionTest, ProgressHasTheWholeSelectionsTotalFromTheFirstFile) {
  compile_e2e::DevServer server(tmp.file("server"));
  const std::string tree = tmp.file("big");
  constexpr std::size_t kSources = 300;
  fs::create_directories(tree);
  for (std::size_t i = 0; i < kSources; ++i)
    plexa_test::writeFile(tree + "/S" + std::to_string(i) + ".prw",
                          "User Function S" + std::to_string(i) + "()\nReturn Nil\n");
  CompileSession session(environment(server.port(), tree, "ENVIRONMENT"), services());
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;

  CountingObserver progress;
  CompileResult folder = session.compileFolder(tree, &progress, nullptr);
  EXPECT_EQ(folder.status, 0) << folder.failure;
  EXPECT_EQ(progress.totals, std::vector<std::size_t>{kSources});
  EXPECT_FALSE(progress.fileDoneBeforeTotal);
  EXPECT_EQ(progress.totalsOfFiles, std::set<std::size_t>{kSources});
  EXPECT_EQ(progress.doneValues.size(), kSources);
}

TEST_F(CompileSessionTest, ServerGoneBreaksTheConnectionAndOpenSaysWhy) {
  auto server = std::make_unique<compile_e2e::DevServer>(tmp.file("server"));
  const std::string tree = makeTree(tmp.file("tree"));
  const std::string customer = tree + "/src/Customer.prw";
  CompileSession session(environment(server->port(), tree, "ENVIRONMENT"), services());
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;
  ASSERT_EQ(session.compileFiles({customer}, nullptr, nullptr).status, 0);

  server.reset();  // the server process ends
  CompileResult broken = session.compileFiles({customer}, nullptr, nullptr);
  EXPECT_TRUE(broken.connectionBroken);
  EXPECT_EQ(broken.status, -1);
  EXPECT_NE(broken.failure.find("connection"), std::string::npos) << broken.failure;
  EXPECT_FALSE(session.isOpen());

  CompileResult closed = session.compileFiles({customer}, nullptr, nullptr);
  EXPECT_TRUE(closed.connectionBroken);
  EXPECT_TRUE(closed.compiled.empty());

  why.clear();
  EXPECT_FALSE(session.open(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(session.isOpen());
  EXPECT_EQ(entriesBelow(tmp.file("PlexaMultiThread")), std::vector<std::string>{});
}

TEST_F(CompileSessionTest, TheWaitLimitHandedInEndsAWaitThatLastsTooLong) {
  // The login must fit in the limit even on a loaded machine; the compile
  // answer comes far beyond it.
  compile_e2e::DevServer server(tmp.file("server"), {}, slowServerConfig(8000));
  const std::string tree = makeTree(tmp.file("tree"));
  CompileServices limited = services();
  limited.waitLimitMs = 3000;
  CompileSession session(environment(server.port(), tree, "ENVIRONMENT"), limited);
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;
  CompileResult outcome = session.compileFiles({tree + "/src/Main.prw"}, nullptr, nullptr);
  EXPECT_TRUE(outcome.connectionBroken);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_NE(outcome.failure.find("No answer from the server within 3 s"), std::string::npos)
      << outcome.failure;
  EXPECT_FALSE(session.isOpen());
}

TEST_F(CompileSessionTest, RefusedLoginKeepsTheSessionClosedWithTheServersReason) {
  compile_e2e::DevServer server(tmp.file("server"));
  const std::string tree = makeTree(tmp.file("tree"));
  CompileSession session(environment(server.port(), tree, "ENVIRONMENT", "builder", "wrong"),
                         services());
  std::string why;
  EXPECT_FALSE(session.open(&why));
  EXPECT_NE(why.find("Can't connect to server with this user:builder"), std::string::npos) << why;
  EXPECT_FALSE(session.isOpen());
  EXPECT_EQ(state.size(), 0u);
  EXPECT_TRUE(session.compileFiles({tree + "/src/Main.prw"}, nullptr, nullptr).connectionBroken);
}

// Working folders on a full file system: the compile stops, and its failure
// says why in the words of the report, so that a caller showing only the
// failure shows the reason. The connection stays usable.
TEST_F(CompileSessionTest, AFullFileSystemIsTheFailuresReason) {
  const std::string mountPoint = tmp.file("small-tmp");
  fs::create_directories(mountPoint);
  const compile_e2e::FullTmpfs full(mountPoint);
  if (!full.mounted()) PLEXA_SKIP_OR_FAIL_IN_CI(full.why());

  compile_e2e::DevServer server(tmp.file("server"));
  const std::string tree = makeTree(tmp.file("tree"));
  fs::create_directories(tree + "/src/many");
  for (int i = 0; i < 40; ++i)
    plexa_test::writeFile(tree + "/src/many/S" + std::to_string(i) + ".prw", "return 1\n");
  CompileServices onFullDisk = services();
  onFullDisk.workRoot = mountPoint;
  CompileSession session(environment(server.port(), tree, "ENVIRONMENT"), onFullDisk);
  std::string why;
  ASSERT_TRUE(session.open(&why)) << why;

  const CompileResult outcome = session.compileFolder(tree + "/src/many", nullptr, nullptr);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_FALSE(outcome.connectionBroken);
  EXPECT_FALSE(outcome.cancelled);
  const auto reasons = messagesOf(outcome, "NOSOURCE");
  ASSERT_EQ(reasons.size(), 1u) << reportText(outcome);
  EXPECT_EQ(outcome.failure, reasons[0].message);
  EXPECT_EQ(outcome.failure.rfind("The file system mounted at " + mountPoint + " takes no more", 0),
            0u)
      << outcome.failure;
  EXPECT_NE(outcome.failure.find("No space left on device"), std::string::npos) << outcome.failure;
  EXPECT_TRUE(session.isOpen());
}
