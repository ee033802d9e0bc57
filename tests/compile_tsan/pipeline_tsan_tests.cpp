// The compile pipeline in-process against the scriptable peer, built with
// ThreadSanitizer: walker, preprocessor workers and the compile worker share
// the queues, the flags, the collector and (for the is-compiled requests) the
// connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "compile_driver.h"
#include "compile_progress.h"
#include "compile_session.h"
#include "korvo_connection_manager.h"
#include "message_ids.h"
#include "sealing.h"
#include "state.h"
#include "test_peer.h"
#include "test_support.h"

using korvo::devserver::BodyReader;
using korvo::devserver::TestPeer;
using korvo::lib_base::CompileObserver;
using korvo::lib_base::CompileSession;
using korvo::lib_base::KorvoConnectionManager;
using korvo::lib_base::PlexaCompileMultiThread;
namespace fs = std::filesystem;

namespace {

using namespace plexa_test::ids;

class PipelineTsan : public ::testing::Test {
 protected:
  void SetUp() override { state.init(); }

  // One compile of a folder as plexac runs it: a session opened on the
  // test's state store, the folder compiled, the session closed. The report
  // covers all three.
  struct Run {
    int status = -1;
    korvo::lib_base::CompileResult outcome;
    korvo::basic::ErrorCollector report;
  };
  Run compile(const std::string& folder, korvo::compile::EnvironmentInfo env,
              CompileObserver* observer = nullptr) {
    korvo::lib_base::CompileServices services;
    services.stateStore = &state;
    CompileSession session(std::move(env), services);
    Run run;
    if (session.open(nullptr)) {
      run.outcome = session.compileFolder(folder, observer, nullptr);
      run.status = run.outcome.status;
      session.close();
    }
    run.report = session.report();
    return run;
  }
  Run compile(const std::string& folder) { return compile(folder, environment()); }

  korvo::compile::EnvironmentInfo environment() {
    korvo::compile::EnvironmentInfo env;
    env.deskClientPath = tmp.path();
    env.server = "127.0.0.1";
    env.port = std::to_string(peer.port());
    env.environment = "ENVIRONMENT";
    env.user = "admin";
    env.passwordCipher = korvo::sealText("", korvo::passwordPassPhrase());
    env.compileFolderRegex = ".*\\.(prw|prx|prg|kww|kwh|qres|png|bmp|res|kwl|mzsq)";
    env.compile_force_recompile = false;  // the walker asks the server too
    env.compile_threads = 4;
    return env;
  }

  std::string makeProject(int sources, int broken, int resources) {
    const std::string proj = tmp.file("proj");
    for (int i = 0; i < sources; ++i) {
      const std::string sub = proj + "/m" + std::to_string(i % 5);
      fs::create_directories(sub);
      plexa_test::writeFile(sub + "/S" + std::to_string(i) + ".prw",
                            "#define N " + std::to_string(i) + "\nreturn N\n");
    }
    for (int i = 0; i < broken; ++i)
      plexa_test::writeFile(proj + "/Broken" + std::to_string(i) + ".prw", "#endif\n");
    for (int i = 0; i < resources; ++i)
      plexa_test::writeFile(proj + "/r" + std::to_string(i) + ".png", "png");
    return proj;
  }

  std::size_t count(std::uint16_t id) {
    std::size_t n = 0;
    for (const auto& f : peer.requests()) n += f.id == id;
    return n;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  TestPeer peer;
  korvo::basic::State state;
};

}  // namespace

TEST_F(PipelineTsan, CompilesEverySourceOnce) {
  const std::string proj = makeProject(60, 3, 4);
  // Every thread reports its finished files to the status line.
  const std::string progressFile = tmp.file("progress.txt");
  const int progressFd = ::open(progressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(progressFd, 0);
  korvo::progress::ProgressLine progress(progressFd);
  korvo::lib_base::StatusLineObserver observer(progress);
  const Run run = compile(proj, environment(), &observer);
  EXPECT_EQ(run.status, 0);
  progress.finish(korvo::lib_base::compileSummary(run.outcome, run.report, 0.5));
  ::close(progressFd);
  const std::string shown = plexa_test::readFile(progressFile);
  // Resources go last, after the walk: the last status line has the final total.
  EXPECT_NE(shown.find("[67/67] "), std::string::npos) << shown;
  EXPECT_NE(
      shown.find("\r\x1b[K60 sources compiled, 0 skipped as unchanged, 3 errors, 0 warnings in "),
      std::string::npos)
      << shown;

  EXPECT_EQ(count(kCompile), 60u);
  EXPECT_EQ(count(kSaveRes), 4u);
  EXPECT_EQ(count(kIsCompiled), 67u);
  std::set<std::string> texts;
  for (const auto& f : peer.requests()) {
    if (f.id != kCompile) continue;
    BodyReader r(f.body);
    r.string();
    r.float64();
    r.uint32();
    texts.insert(r.bufferText());
  }
  EXPECT_EQ(texts.size(), 60u);
  EXPECT_EQ(run.report.size(), 3u);
}

TEST_F(PipelineTsan, ConnectionLossStopsEveryWorker) {
  const std::string proj = makeProject(40, 0, 2);
  peer.on(kCompile).reply(korvo::devserver::BodyWriter().byte(1).int32(0).string("").int32(0));
  peer.on(kCompile).closeConnection();
  EXPECT_EQ(compile(proj).status, -1);
  EXPECT_EQ(count(kCompile), 2u);
  EXPECT_EQ(count(kSaveRes), 0u);
}

TEST_F(PipelineTsan, MissingTemporaryDirectoryFailsTheRunBeforeAnythingIsSent) {
  const std::string proj = makeProject(6, 0, 1);
  Run run;
  {
    // The run cannot make its working folder once the temporary directory is gone.
    plexa_test::ScopedEnv gone{"TMPDIR", tmp.file("gone")};
    run = compile(proj);
    EXPECT_EQ(run.status, -1);
  }
  EXPECT_EQ(count(kCompile), 0u);
  EXPECT_EQ(count(kSaveRes), 0u);
  const auto messages = run.report.get("NOSOURCE");
  ASSERT_EQ(messages.size(), 1u) << run.report.to_json();
  EXPECT_NE(messages[0].message.find(tmp.file("gone")), std::string::npos) << messages[0].message;
  EXPECT_EQ(run.report.size(), 1u);
}

TEST_F(PipelineTsan, CompilesOneAfterTheOtherOnOneConnection) {
  const std::string proj = makeProject(20, 1, 2);
  KorvoConnectionManager connection(environment());
  connection.setStateStore(&state);
  auto d = std::make_unique<PlexaCompileMultiThread>(connection);
  ASSERT_TRUE(d->prepareCompile()) << connection.getCollectorJson();
  korvo::lib_base::CompileSelection folder;
  folder.path = proj;
  folder.regexText = ".*";
  for (int round = 1; round <= 3; ++round) {
    const auto result = d->StartMultiThreadCompile(folder, nullptr, nullptr);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.compiled.size(), 22u);
    EXPECT_EQ(count(kCompile), 20u * round);
    EXPECT_EQ(count(kSaveRes), 2u * round);
  }
  EXPECT_EQ(connection.getCollector().size(), 3u) << "one preprocessor error per round";
  connection.close();
}

// Two connections, each with its own pipeline, compile at once in one process.
TEST_F(PipelineTsan, TwoCompilesAtOnceKeepTheirOwnQueuesAndReports) {
  TestPeer otherPeer;
  const std::string projects[2] = {makeProject(30, 2, 1), tmp.file("other")};
  fs::create_directories(projects[1]);
  for (int i = 0; i < 25; ++i)
    plexa_test::writeFile(projects[1] + "/T" + std::to_string(i) + ".prw",
                          "return " + std::to_string(i) + "\n");
  plexa_test::writeFile(projects[1] + "/Bad.prw", "#endif\n");

  auto env = environment();
  env.port = std::to_string(otherPeer.port());
  const korvo::compile::EnvironmentInfo envs[2] = {environment(), env};

  Run runs[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] { runs[i] = compile(projects[i], envs[i]); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(runs[0].status, 0);
  EXPECT_EQ(runs[1].status, 0);
  EXPECT_EQ(count(kCompile), 30u);
  std::size_t otherCompiles = 0;
  for (const auto& f : otherPeer.requests()) otherCompiles += f.id == kCompile;
  EXPECT_EQ(otherCompiles, 25u);
  for (int i = 0; i < 2; ++i) {
    for (const auto& key : runs[i].report.keys())
      EXPECT_EQ(key.rfind(projects[i] + "/", 0), 0u) << key << ": " << runs[i].report.to_json();
  }
  EXPECT_EQ(runs[0].report.size(), 2u);
  EXPECT_EQ(runs[1].report.size(), 1u);
}
