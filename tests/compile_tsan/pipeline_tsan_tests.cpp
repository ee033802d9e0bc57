// The compile pipeline in-process against the scriptable peer, built with
// ThreadSanitizer: walker, preprocessor workers and the compile worker share
// the queues, the flags, the collector and (for the is-compiled requests) the
// connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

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
  void SetUp() override {
    korvo::basic::State::reset();
    korvo::basic::State::getInstance()->init();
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
};

}  // namespace

TEST_F(PipelineTsan, CompilesEverySourceOnce) {
  const std::string proj = makeProject(60, 3, 4);
  PlexaCompileMultiThread driver(environment());
  driver.compileMode = 1;
  // Every thread reports its finished files to the status line.
  const std::string progressFile = tmp.file("progress.txt");
  const int progressFd = ::open(progressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(progressFd, 0);
  korvo::progress::ProgressLine progress(progressFd);
  driver.setProgress(&progress);
  EXPECT_EQ(driver.compile(proj), 0);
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
  EXPECT_EQ(driver.getCollector().size(), 3u);
}

TEST_F(PipelineTsan, ConnectionLossStopsEveryWorker) {
  const std::string proj = makeProject(40, 0, 2);
  peer.on(kCompile).reply(korvo::devserver::BodyWriter().byte(1).int32(0).string("").int32(0));
  peer.on(kCompile).closeConnection();
  PlexaCompileMultiThread driver(environment());
  driver.compileMode = 1;
  EXPECT_EQ(driver.compile(proj), -1);
  EXPECT_EQ(count(kCompile), 2u);
  EXPECT_EQ(count(kSaveRes), 0u);
}

TEST_F(PipelineTsan, MissingTemporaryDirectoryFailsTheRunBeforeAnythingIsSent) {
  const std::string proj = makeProject(6, 0, 1);
  PlexaCompileMultiThread driver(environment());
  driver.compileMode = 1;
  {
    // The run cannot make its working folder once the temporary directory is gone.
    plexa_test::ScopedEnv gone{"TMPDIR", tmp.file("gone")};
    EXPECT_EQ(driver.compile(proj), -1);
  }
  EXPECT_EQ(count(kCompile), 0u);
  EXPECT_EQ(count(kSaveRes), 0u);
  const auto messages = driver.getCollector().get("NOSOURCE");
  ASSERT_EQ(messages.size(), 1u) << driver.getCollectorJson();
  EXPECT_NE(messages[0].message.find(tmp.file("gone")), std::string::npos) << messages[0].message;
  EXPECT_EQ(driver.getCollector().size(), 1u);
}
