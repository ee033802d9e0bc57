// A whole session against the development server: connect, log in, read the
// compile parameters, let the server fetch a local file through the client
// file service, close, and find the login recorded in the state file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "checksum.h"
#include "korvo_connection_manager.h"
#include "patch_transfer.h"
#include "sealing.h"
#include "state.h"
#include "test_support.h"

namespace {

using korvo::basic::State;
using korvo::lib_base::fileCopy;
using korvo::lib_base::getSrcprepInfo;
using korvo::lib_base::getTemporaryServerDir;
using korvo::lib_base::KorvoConnectionManager;

class DevServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<State>();
    store_->init();
    plexa_test::writeFile(dir_.file("devserver.ini"),
                          "[general]\ndatadir = data\ntmpdir = tmp\n"
                          "[env:ENV01]\nRpoDB = top\nRpoLanguage = english\nRpoVersion = 120\n"
                          "compileParams = -DONE  -DTWO\n"
                          "[admin:admin]\npasswordHash =\n");
    server_ = std::make_unique<plexa_test::ChildProcess>(std::vector<std::string>{
        DEVSERVER_BIN, "--config", dir_.file("devserver.ini"), "--port", "0"});
    std::string line;
    while (server_->readLine(line, std::chrono::seconds(20))) {
      const std::string prefix = "listening on 127.0.0.1:";
      if (line.rfind(prefix, 0) == 0) {
        port_ = line.substr(prefix.size());
        break;
      }
    }
    ASSERT_FALSE(port_.empty()) << "the development server did not start";
  }
  void TearDown() override {
    server_.reset();
    store_.reset();
  }

  korvo::compile::EnvironmentInfo environment() const {
    korvo::compile::EnvironmentInfo env;
    env.server = "127.0.0.1";
    env.port = port_;
    env.serverVersion = "131227A";
    env.environment = "ENV01";
    env.user = "admin";
    env.passwordCipher = korvo::sealText("", korvo::passwordPassPhrase());
    return env;
  }

  plexa_test::TempDir dir_;
  plexa_test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::unique_ptr<plexa_test::ChildProcess> server_;
  std::string port_;
  std::unique_ptr<State> store_;
};

TEST_F(DevServerSessionTest, LogsInServesFileRequestsAndRecordsTheLogin) {
  const auto env = environment();
  // Larger than one file-read answer, so the server reads it in several pieces.
  std::string content;
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const std::string local = dir_.file("upload.bin");
  plexa_test::writeFile(local, content);

  {
    KorvoConnectionManager connection(env);
    connection.setStateStore(store_.get());
    ASSERT_TRUE(connection.startAndCheckAdmin()) << connection.getCollectorJson();
    ASSERT_NE(store_.get()->getLastState(), nullptr);
    EXPECT_EQ(getSrcprepInfo(store_.get()->getLastState()->getSrcprepParams()),
              (std::vector<std::string>{"-DONE", "-DTWO"}));

    const std::string serverTmp = getTemporaryServerDir(connection, "ENV01");
    ASSERT_FALSE(serverTmp.empty());
    EXPECT_TRUE(fileCopy(connection, "ENV01", local, serverTmp + "\\copy.bin", false))
        << connection.getCollectorJson();
    connection.close();
    EXPECT_EQ(connection.getCollector().size(), 0u) << connection.getCollectorJson();
  }
  EXPECT_EQ(plexa_test::readFile(dir_.file("data/tmp/ENV01/copy.bin")), content);

  // The next run finds the login in the state file.
  State nextRun;
  nextRun.init();
  EXPECT_TRUE(nextRun.hasEnviroment(env.server, env.port, env.environment, env.passwordCipher));
}

}  // namespace
