// plexac-lsp against plexa-devserver: a refused password is tried once and
// again only after the settings changed; plexac.compileFiles on an include
// file compiles the sources that read it and never sends the include; include
// folders relative to the workspace folder, wherever the server runs.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "lsp_process.h"

using compile_e2e::DevServer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class LspAgainstDevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() + "/project");
    fs::copy(std::string(EXAMPLES_DIR) + "/src", src, fs::copy_options::recursive);
    fs::copy(std::string(EXAMPLES_DIR) + "/include", include, fs::copy_options::recursive);
    fs::remove(src + "/Report.prw");  // the one that fails to compile
  }

  // The include folder relative to the workspace folder: plexac-lsp runs in
  // the test's own working folder, elsewhere.
  json options(const std::string& user = "admin") const {
    json o = {{"server", "127.0.0.1"},
              {"port", std::to_string(server.port())},
              {"environment", "ENVIRONMENT"},
              {"user", user},
              {"include", json::array({"project/include"})},
              {"statusNotifications", true}};
    if (user == "admin") o["passwordEmpty"] = true;
    return o;
  }
  static json command(int id, const std::string& name, const json& arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "workspace/executeCommand"},
            {"params", {{"command", name}, {"arguments", arguments}}}};
  }
  static std::function<bool(const json&)> statusIs(const std::string& state) {
    return [state](const json& m) {
      return m.value("method", "") == "plexac/status" && m["params"]["state"] == state;
    };
  }
  std::size_t count(const std::string& text) const {
    const std::string log = server.log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::ScopedEnv cache{"PLEXAC_CACHE_DIR", tmp.path() + "/cache"};
  plexa_test::ScopedEnv noServer{"PLEXAC_SERVER", ""};
  plexa_test::ScopedEnv noPort{"PLEXAC_PORT", ""};
  plexa_test::ScopedEnv noInclude{"PLEXAC_INCLUDE", ""};
  plexa_test::ScopedEnv noSwitch{"PLEXAC_INCREMENTAL", ""};
  const std::string src = tmp.path() + "/project/src";
  const std::string include = tmp.path() + "/project/include";
  DevServer server{tmp.path() + "/server"};
};

// One login with the wrong password, none while the program runs on past
// the back-off's first waits (1 s, then 2 s) and saves and commands come;
// the next after the settings name another user.
TEST_F(LspAgainstDevServer, ARefusedPasswordIsTriedOnceUntilTheSettingsChange) {
  plexa_test::ScopedEnv password{"PLEXAC_PASSWORD", "wrong"};
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
  lsp.initialize(tmp.path(), options("builder"));
  const json refused = lsp.waitFor(statusIs("refused"));
  EXPECT_EQ(refused["params"]["fix"], json({"password", "user"}));
  EXPECT_NE(
      refused["params"]["reason"].get<std::string>().find("refused the user name or password"),
      std::string::npos)
      << refused.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  lsp.send({{"jsonrpc", "2.0"},
            {"method", "textDocument/didSave"},
            {"params", {{"textDocument", {{"uri", korvo::lsp::uriFromPath(src + "/Main.prw")}}}}}});
  lsp.send(command(1, "plexac.compileFolder", {src}));
  EXPECT_EQ(lsp.response(1)["error"]["code"], -32803);
  EXPECT_EQ(count("login of builder to ENVIRONMENT refused"), 1u) << server.log();
  EXPECT_EQ(count("login of"), 1u) << server.log();

  lsp.send({{"jsonrpc", "2.0"},
            {"method", "workspace/didChangeConfiguration"},
            {"params", {{"settings", {{"plexac", options()}}}}}});
  lsp.waitFor(statusIs("connected"));
  EXPECT_EQ(lsp.save(src + "/Main.prw"), json::array());
  EXPECT_EQ(count("login of admin to ENVIRONMENT accepted"), 1u) << server.log();
  EXPECT_EQ(count("login of"), 2u) << server.log();
  EXPECT_EQ(lsp.shutdown(), 0);
}

// Before any folder compile the record knows no reader: the command says so
// and nothing is sent. After one, the include compiles its five readers, and
// the RPO holds no object of the include.
TEST_F(LspAgainstDevServer, AnIncludeFileCompilesItsReadersAndIsNeverSent) {
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
  lsp.initialize(tmp.path(), options());
  const std::string header = include + "/plexa.ch";
  lsp.send(command(1, "plexac.compileFiles", {korvo::lsp::uriFromPath(header)}));
  const json unknown = lsp.response(1);
  EXPECT_EQ(unknown["error"]["code"], -32803);
  EXPECT_EQ(unknown["error"]["data"], json({{"noRecord", true}}));
  EXPECT_EQ(unknown["error"]["message"].get<std::string>().rfind(
                "No build record knows the readers of " + header, 0),
            0u)
      << unknown.dump();

  lsp.send(command(2, "plexac.compileFolder", {src}));
  const json folder = lsp.response(2);
  ASSERT_TRUE(folder.contains("result")) << folder.dump();
  EXPECT_EQ(folder["result"]["compiled"], 5);
  EXPECT_EQ(folder["result"]["errors"], 0);  // the include folder was found
  const std::size_t compilesBefore = count("compile ");

  lsp.send(command(3, "plexac.compileFiles", {header}));
  const json readers = lsp.response(3);
  ASSERT_TRUE(readers.contains("result")) << readers.dump();
  EXPECT_EQ(readers["result"]["readersOf"], json({{header, 5}}));
  EXPECT_EQ(readers["result"]["compiled"], 5);
  EXPECT_EQ(count("compile "), compilesBefore + 5) << server.log();
  EXPECT_EQ(count("resource "), 0u) << server.log();
  for (const auto& entry : server.rpo()) {
    std::string name = entry.first;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(name.find(".CH"), std::string::npos) << entry.first;
  }
  EXPECT_EQ(lsp.shutdown(), 0);
}

}  // namespace
