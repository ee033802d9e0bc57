// plexac-lsp and plexac share one build record per target, against
// plexa-devserver: what the editor compiled is not sent again by the next
// incremental run of plexac, and a second plexac.compileFolder sends nothing
// but still publishes the warnings of the files it skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "lsp_process.h"

using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using compile_e2e::runClient;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The sample project without its source that fails (a failure is never
// skipped): Customer.prw compiles with a warning, the others cleanly.
class SharedRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() + "/project");
    fs::copy(std::string(EXAMPLES_DIR) + "/src", src, fs::copy_options::recursive);
    fs::copy(std::string(EXAMPLES_DIR) + "/include", include, fs::copy_options::recursive);
    fs::remove(src + "/Report.prw");
    sources = static_cast<std::size_t>(
        std::distance(fs::directory_iterator(src), fs::directory_iterator()));
  }

  // The editor's workspace folder is the folder plexac runs in: the working
  // folder is part of the preprocessor's settings.
  std::string workspace() const { return tmp.path(); }

  json options() const {
    return {{"server", "127.0.0.1"},        {"port", std::to_string(server.port())},
            {"environment", "ENVIRONMENT"}, {"user", "admin"},
            {"include", include},           {"passwordEmpty", true}};
  }

  // An incremental run of plexac on the whole folder; the files it sent, with
  // the reason --explain gives for each.
  std::map<std::string, std::string> incrementalRun(ClientRun* run = nullptr) {
    const ClientRun r =
        runClient(server.port(), tmp.path(),
                  {"--compileFolder", src, "--include", include, "--incremental", "--explain"});
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    EXPECT_TRUE(r.reportParsed) << r.result.out;
    EXPECT_EQ(r.result.err.find("warning"), std::string::npos) << r.result.err;
    std::map<std::string, std::string> sent;
    std::istringstream lines(r.result.err);
    const std::string prefix = "plexac explain: ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::size_t split = line.find(": ", prefix.size());
      sent[line.substr(prefix.size(), split - prefix.size())] = line.substr(split + 2);
    }
    if (run != nullptr) *run = r;
    return sent;
  }

  static void expectTheWarning(const json& diagnostics) {
    ASSERT_EQ(diagnostics.size(), 1u) << diagnostics.dump();
    EXPECT_EQ(diagnostics[0]["severity"], 2);
    EXPECT_NE(diagnostics[0]["message"].get<std::string>().find("cUnused"), std::string::npos)
        << diagnostics.dump();
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::ScopedEnv noProgress{"PLEXAC_PROGRESS", ""};
  // One cache folder for the editor and the command line.
  plexa_test::ScopedEnv cache{"PLEXAC_CACHE_DIR", tmp.path() + "/cache"};
  plexa_test::ScopedEnv noSwitch{"PLEXAC_INCREMENTAL", ""};
  const std::string src = tmp.path() + "/project/src";
  const std::string include = tmp.path() + "/project/include";
  std::size_t sources = 0;
  DevServer server{tmp.path() + "/server"};
};

TEST_F(SharedRecord, SavedFilesAreNotSentAgainByTheNextIncrementalRun) {
  {
    plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
    lsp.initialize(workspace(), options());
    expectTheWarning(lsp.save(src + "/Customer.prw"));
    EXPECT_EQ(lsp.save(src + "/Main.prw"), json::array());
    EXPECT_EQ(lsp.shutdown(), 0);
  }

  ClientRun run;
  const std::map<std::string, std::string> sent = incrementalRun(&run);
  EXPECT_EQ(sent.count(src + "/Customer.prw"), 0u);
  EXPECT_EQ(sent.count(src + "/Main.prw"), 0u);
  EXPECT_EQ(sent.size(), sources - 2);
  for (const auto& [path, reason] : sent) EXPECT_EQ(reason, "new") << path;
  // The skipped file's warning is in the report as a full run would give it.
  ASSERT_EQ(run.report.count(src + "/Customer.prw"), 1u) << run.reportText;
  ASSERT_EQ(run.report.at(src + "/Customer.prw").size(), 1u);
  EXPECT_EQ(run.report.at(src + "/Customer.prw")[0].type, 1);
}

TEST_F(SharedRecord, ASecondFolderCompileSendsNothingAndPublishesTheWarnings) {
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
  lsp.initialize(workspace(), options());
  const auto compileFolder = [&](int id) {
    lsp.send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "workspace/executeCommand"},
              {"params", {{"command", "plexac.compileFolder"}, {"arguments", {src}}}}});
    // Published before the answer.
    expectTheWarning(lsp.diagnostics(src + "/Customer.prw"));
    return lsp.response(id)["result"];
  };

  EXPECT_EQ(
      compileFolder(1),
      json(
          {{"status", 0}, {"compiled", sources}, {"upToDate", 0}, {"errors", 0}, {"warnings", 1}}));
  EXPECT_EQ(
      compileFolder(2),
      json(
          {{"status", 0}, {"compiled", 0}, {"upToDate", sources}, {"errors", 0}, {"warnings", 1}}));
  // What the editor recorded, plexac skips too.
  EXPECT_EQ(incrementalRun(), (std::map<std::string, std::string>{}));

  // incremental: false sends everything again.
  json full = options();
  full["incremental"] = false;
  lsp.send({{"jsonrpc", "2.0"},
            {"method", "workspace/didChangeConfiguration"},
            {"params", {{"settings", {{"plexac", full}}}}}});
  EXPECT_EQ(compileFolder(3)["compiled"], sources);
  EXPECT_EQ(lsp.shutdown(), 0);
}

// A cache folder that cannot be used: one warning to the user, and the
// saves are compiled all the same.
TEST_F(SharedRecord, AnUnusableRecordIsAWarningAndTheSaveIsCompiled) {
  const std::string notAFolder = tmp.path() + "/cache-file";
  plexa_test::writeFile(notAFolder, "");
  plexa_test::ScopedEnv unusable{"PLEXAC_CACHE_DIR", notAFolder};
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
  lsp.initialize(workspace(), options());
  lsp.send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didSave"},
            {"params", {{"textDocument", {{"uri", korvo::lsp::uriFromPath(src + "/Main.prw")}}}}}});
  const json shown = lsp.waitFor([](const json& m) {
    return m.value("method", "") == "window/showMessage" && m["params"]["type"] == 2;
  });
  EXPECT_EQ(shown["params"]["message"],
            "plexac-lsp: build record not used: " + notAFolder +
                " is not a folder; every file is compiled, none is skipped as up to date.");
  EXPECT_EQ(lsp.diagnostics(src + "/Main.prw"), json::array());
  EXPECT_EQ(lsp.shutdown(), 0);
}

}  // namespace
