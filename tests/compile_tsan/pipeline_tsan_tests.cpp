// The compile pipeline in-process against the scriptable peer, built with
// ThreadSanitizer: walker, preprocessor workers and the compile worker share
// the queues, the flags, the collector and (for the is-compiled requests) the
// connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "compile_driver.h"
#include "sealing.h"
#include "state.h"
#include "test_peer.h"
#include "test_support.h"

using korvo::devserver::BodyReader;
using korvo::devserver::TestPeer;
using korvo::lib_base::PlexaCompileMultiThread;
namespace fs = boost::filesystem;

namespace {

constexpr std::uint16_t kCompile = 0x8143;
constexpr std::uint16_t kSaveRes = 0x020E;
constexpr std::uint16_t kIsCompiled = 0x8452;

class PipelineTsan : public ::testing::Test {
 protected:
  void SetUp() override { state.init(); }

  // A driver on the test's state store.
  std::unique_ptr<PlexaCompileMultiThread> driver() {
    auto d = std::make_unique<PlexaCompileMultiThread>(environment());
    d->setStateStore(&state);
    d->compileMode = 1;
    return d;
  }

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
    for (int i = 0; i < resources; ++i) plexa_test::writeFile(proj + "/r" + std::to_string(i) + ".png", "png");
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
  auto d = driver();
  // Every thread reports its finished files to the status line.
  const std::string progressFile = tmp.file("progress.txt");
  const int progressFd = ::open(progressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(progressFd, 0);
  korvo::progress::ProgressLine progress(progressFd);
  d->setProgress(&progress);
  EXPECT_EQ(d->compile(proj), 0);
  ::close(progressFd);
  const std::string shown = plexa_test::readFile(progressFile);
  // Resources go last, after the walk: the last status line has the final total.
  EXPECT_NE(shown.find("[67/67] "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\x1b[K60 sources compiled, 0 skipped as unchanged, 3 errors, 0 warnings in "),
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
  EXPECT_EQ(d->getCollector().size(), 3u);
}

TEST_F(PipelineTsan, ConnectionLossStopsEveryWorker) {
  const std::string proj = makeProject(40, 0, 2);
  peer.on(kCompile).reply(korvo::devserver::BodyWriter().byte(1).int32(0).string("").int32(0));
  peer.on(kCompile).closeConnection();
  EXPECT_EQ(driver()->compile(proj), -1);
  EXPECT_EQ(count(kCompile), 2u);
  EXPECT_EQ(count(kSaveRes), 0u);
}

TEST_F(PipelineTsan, MissingTemporaryDirectoryFailsTheRunBeforeAnythingIsSent) {
  const std::string proj = makeProject(6, 0, 1);
  auto d = driver();
  {
    // The run cannot make its working folder once the temporary directory is gone.
    plexa_test::ScopedEnv gone{"TMPDIR", tmp.file("gone")};
    EXPECT_EQ(d->compile(proj), -1);
  }
  EXPECT_EQ(count(kCompile), 0u);
  EXPECT_EQ(count(kSaveRes), 0u);
  const auto messages = d->getCollector().get("NOSOURCE");
  ASSERT_EQ(messages.size(), 1u) << d->getCollectorJson();
  EXPECT_NE(messages[0].message.find(tmp.file("gone")), std::string::npos) << messages[0].message;
  EXPECT_EQ(d->getCollector().size(), 1u);
}

TEST_F(PipelineTsan, CompilesOneAfterTheOtherOnOneConnection) {
  const std::string proj = makeProject(20, 1, 2);
  auto d = driver();
  ASSERT_TRUE(d->prepareCompile()) << d->getCollectorJson();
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
  EXPECT_EQ(d->getCollector().size(), 3u) << "one preprocessor error per round";
  d->close();
}

// Two connections, each with its own pipeline, compile at once in one process.
TEST_F(PipelineTsan, TwoCompilesAtOnceKeepTheirOwnQueuesAndReports) {
  TestPeer otherPeer;
  const std::string projects[2] = {makeProject(30, 2, 1), tmp.file("other")};
  fs::create_directories(projects[1]);
  for (int i = 0; i < 25; ++i)
    plexa_test::writeFile(projects[1] + "/T" + std::to_string(i) + ".prw", "return " + std::to_string(i) + "\n");
  plexa_test::writeFile(projects[1] + "/Bad.prw", "#endif\n");

  auto env = environment();
  env.port = std::to_string(otherPeer.port());
  std::unique_ptr<PlexaCompileMultiThread> drivers[2] = {driver(),
                                                         std::make_unique<PlexaCompileMultiThread>(env)};
  drivers[1]->setStateStore(&state);
  drivers[1]->compileMode = 1;

  int results[2] = {1, 1};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] { results[i] = drivers[i]->compile(projects[i]); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(count(kCompile), 30u);
  std::size_t otherCompiles = 0;
  for (const auto& f : otherPeer.requests()) otherCompiles += f.id == kCompile;
  EXPECT_EQ(otherCompiles, 25u);
  for (int i = 0; i < 2; ++i) {
    for (const auto& key : drivers[i]->getCollector().keys())
      EXPECT_EQ(key.rfind(projects[i] + "/", 0), 0u) << key << ": " << drivers[i]->getCollectorJson();
  }
  EXPECT_EQ(drivers[0]->getCollector().size(), 2u);
  EXPECT_EQ(drivers[1]->getCollector().size(), 1u);
}
