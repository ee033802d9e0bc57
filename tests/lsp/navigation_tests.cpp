// The navigation requests of the language server, answered from the
// workspace index: a table over the example project (each request at chosen
// positions with its exact answer) and small fixtures for the language's
// rules: case, U_ calls, a function defined twice, #define through nested
// includes and #ifdef, a #define redefined later, half-typed code; then the
// index following files changed, made and deleted on disk, and a restart that
// reads the stored index instead of parsing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "diagnostics.h"
#include "lsp_server.h"
#include "scripted_backend.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

json pos(int line, int character) { return {{"line", line}, {"character", character}}; }
json rng(int l1, int c1, int l2, int c2) { return {{"start", pos(l1, c1)}, {"end", pos(l2, c2)}}; }

class Navigation : public ::testing::Test {
 protected:
  ~Navigation() override {
    if (server) server->stop();
  }

  // A server on `root` with the include folder "include", its index kept in
  // the test's own cache folder; waits for the first indexing to end.
  json start(const std::string& root, json capabilities = json::object(),
             std::chrono::milliseconds rescan = std::chrono::milliseconds(0)) {
    root_ = root;
    korvo::lsp::ServerOptions o;
    o.backendFactory = script.factory();
    o.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    korvo::lsp::NavigationOptions n;
    const std::string cache = dir.file("cache");
    n.environment = [cache](const std::string& name) -> std::optional<std::string> {
      if (name == "PLEXAC_CACHE_DIR") return cache;
      return std::nullopt;
    };
    n.rescanInterval = rescan;
    o.navigation = n;
    server = std::make_unique<korvo::lsp::LanguageServer>(sink, o);
    send({{"jsonrpc", "2.0"},
          {"id", "init"},
          {"method", "initialize"},
          {"params",
           {{"processId", nullptr},
            {"rootUri", korvo::lsp::uriFromPath(root)},
            {"capabilities", capabilities},
            {"initializationOptions",
             {{"server", "127.0.0.1"},
              {"port", "7890"},
              {"environment", "DEV"},
              {"passwordEmpty", true},
              {"include", "include"}}}}}});
    json answer = sink.waitFor(lsp_test::responseTo("init"));
    send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
    indexLog = sink.waitFor(
        [](const json& m) {
          return m.value("method", "") == "window/logMessage" &&
                 m["params"]["message"].get<std::string>().rfind("Index: ", 0) == 0;
        },
        ++starts, std::chrono::seconds(30));
    return answer;
  }

  void send(const json& message) { server->handleMessage(message.dump()); }
  std::string uri(const std::string& relative) {
    return korvo::lsp::uriFromPath(root_ + "/" + relative);
  }

  json ask(const std::string& method, json params) {
    const std::string id = "q" + std::to_string(++asked_);
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    const json answer = sink.waitFor(lsp_test::responseTo(id));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", json());
  }
  json at(const std::string& method, const std::string& file, int line, int character,
          json extra = json::object()) {
    json params = {{"textDocument", {{"uri", uri(file)}}}, {"position", pos(line, character)}};
    params.update(extra);
    return ask(method, params);
  }
  json location(const std::string& file, int line, int c1, int c2) {
    return {{"uri", uri(file)}, {"range", rng(line, c1, line, c2)}};
  }
  void open(const std::string& file, const std::string& text) {
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didOpen"},
          {"params",
           {{"textDocument",
             {{"uri", uri(file)}, {"languageId", "plexa"}, {"version", 1}, {"text", text}}}}}});
  }
  void change(const std::string& file, const std::string& text) {
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params",
           {{"textDocument", {{"uri", uri(file)}, {"version", 2}}},
            {"contentChanges", {{{"text", text}}}}}}});
  }
  std::vector<std::string> labels(const json& completion) {
    std::vector<std::string> result;
    for (const auto& item : completion["items"]) result.push_back(item["label"]);
    return result;
  }

  plexa_test::TempDir dir;
  lsp_test::BackendScript script;
  lsp_test::RecordingSink sink;
  std::unique_ptr<korvo::lsp::LanguageServer> server;
  json indexLog;
  std::string root_;
  int asked_ = 0;
  std::size_t starts = 0;
};

std::string copyExamples(const std::string& to) {
  fs::copy(EXAMPLES_DIR, to, fs::copy_options::recursive);
  return to;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

}  // namespace

TEST_F(Navigation, AnnouncesItsCapabilities) {
  const json answer =
      start(copyExamples(dir.file("ws")),
            {{"textDocument", {{"inactiveRegionsCapabilities", {{"inactiveRegions", true}}}}}});
  const json& caps = answer["result"]["capabilities"];
  for (const char* key :
       {"documentSymbolProvider", "workspaceSymbolProvider", "definitionProvider", "hoverProvider",
        "referencesProvider", "foldingRangeProvider", "inactiveRegionsProvider"})
    EXPECT_EQ(caps.value(key, false), true) << key;
  EXPECT_EQ(caps["textDocumentSync"]["change"], 1);
  EXPECT_EQ(caps["textDocumentSync"]["openClose"], true);  // the compile's part stays
  EXPECT_TRUE(caps.contains("executeCommandProvider"));
  EXPECT_EQ(caps["semanticTokensProvider"]["legend"]["tokenTypes"], json::array({"comment"}));
  EXPECT_EQ(caps["signatureHelpProvider"]["triggerCharacters"], json::array({"(", ","}));
}

TEST_F(Navigation, RequestsOnTheExampleProject) {
  start(copyExamples(dir.file("ws")));
  const std::string main = "src/Main.prw", utils = "src/Utils.prx", ch = "include/plexa.ch";
  struct Case {
    const char* what;
    std::string method;
    std::string file;
    int line;
    int character;
    json expected;
  };
  const std::vector<Case> cases = {
      {"a user function called in another file", "textDocument/definition", main, 10, 42,
       json::array({location(utils, 7, 14, 20)})},
      {"a #define of the include file", "textDocument/definition", main, 9, 40,
       json::array({location(ch, 2, 8, 16)})},
      {"the #else branch the compile reads", "textDocument/definition", main, 7, 30,
       json::array({location(ch, 7, 8, 15)})},
      {"a local", "textDocument/definition", main, 7, 12, json::array({location(main, 4, 9, 15)})},
      {"a static function of the same file", "textDocument/definition", utils, 8, 20,
       json::array({location(utils, 3, 16, 24)})},
      {"a parameter", "textDocument/definition", utils, 8, 27,
       json::array({location(utils, 7, 21, 27)})},
      {"a built-in function", "textDocument/definition", main, 7, 4, nullptr},
      {"inside a comment", "textDocument/definition", main, 2, 10, nullptr},
      {"inside a string", "textDocument/definition", main, 9, 16, nullptr},
      {"hover on a #define",
       "textDocument/hover",
       main,
       9,
       37,
       {{"contents",
         {{"kind", "markdown"},
          {"value", "```plexa\n#define VAT_RATE 0.17\n```\nDefined in include/plexa.ch:3"}}},
        {"range", rng(9, 37, 9, 45)}}},
      {"hover on a #define with its branch",
       "textDocument/hover",
       main,
       7,
       28,
       {{"contents",
         {{"kind", "markdown"},
          {"value",
           "```plexa\n#define STORAGE \"local\"\n```\nDefined in include/plexa.ch:8\n\n"
           "Active branch: where TOP is not defined"}}},
        {"range", rng(7, 28, 7, 35)}}},
      {"hover on a user function with its comment",
       "textDocument/hover",
       main,
       3,
       15,
       {{"contents",
         {{"kind", "markdown"},
          {"value",
           "```plexa\nUser Function PlxMain()\n```\nEntry point of the sample: prints a greeting "
           "and the VAT of an amount.\n\nsrc/Main.prw:4"}}},
        {"range", rng(3, 14, 3, 21)}}},
      {"hover on a U_ call",
       "textDocument/hover",
       main,
       10,
       39,
       {{"contents",
         {{"kind", "markdown"},
          {"value", "```plexa\nUser Function PlxVat(nValue)\n```\nsrc/Utils.prx:8"}}},
        {"range", rng(10, 39, 10, 47)}}},
      {"hover on a local",
       "textDocument/hover",
       main,
       8,
       8,
       {{"contents",
         {{"kind", "markdown"},
          {"value", "```plexa\nLocal nAmount\n```\nof user function PlxMain"}}},
        {"range", rng(8, 6, 8, 13)}}},
      {"signature of a user function",
       "textDocument/signatureHelp",
       main,
       10,
       48,
       {{"signatures", json::array({{{"label", "User Function PlxVat(nValue)"},
                                     {"parameters", json::array({{{"label", {21, 27}}}})}}})},
        {"activeSignature", 0},
        {"activeParameter", 0}}},
      {"references of a #define", "textDocument/references", main, 9, 40,
       json::array({location(ch, 2, 8, 16), location("src/MATA010.PRW", 5, 37, 45),
                    location(main, 9, 37, 45), location(utils, 8, 35, 43)})},
      {"references of a user function and its U_ calls", "textDocument/references", utils, 7, 16,
       json::array({location(main, 10, 39, 47), location(utils, 7, 14, 20)})},
      {"references of a local stay in its function", "textDocument/references", utils, 8, 10,
       json::array({location(utils, 8, 9, 13), location(utils, 9, 7, 11)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(at(c.method, c.file, c.line, c.character), c.expected);
  }

  // Without the declaration itself.
  EXPECT_EQ(
      at("textDocument/references", utils, 7, 16, {{"context", {{"includeDeclaration", false}}}}),
      json::array({location(main, 10, 39, 47)}));

  EXPECT_EQ(ask("textDocument/documentSymbol", {{"textDocument", {{"uri", uri(main)}}}}),
            json::array({{{"name", "PlxMain"},
                          {"kind", 12},
                          {"detail", "User Function PlxMain()"},
                          {"range", rng(3, 0, 12, 10)},
                          {"selectionRange", rng(3, 14, 3, 21)}}}));
  std::vector<std::string> defines;
  for (const auto& s : ask("textDocument/documentSymbol", {{"textDocument", {{"uri", uri(ch)}}}}))
    defines.push_back(s["name"].get<std::string>() + ":" + std::to_string(s["kind"].get<int>()) +
                      ":" + s["detail"].get<std::string>());
  EXPECT_EQ(defines, (std::vector<std::string>{"APP_NAME:14:\"Plexa sample\"", "VAT_RATE:14:0.17",
                                               "STORAGE:14:\"top\"", "STORAGE:14:\"local\""}));

  EXPECT_EQ(
      ask("textDocument/foldingRange", {{"textDocument", {{"uri", uri(main)}}}}),
      json::array({{{"startLine", 3}, {"endLine", 12}}, {{"startLine", 8}, {"endLine", 10}}}));
  EXPECT_EQ(ask("textDocument/foldingRange", {{"textDocument", {{"uri", uri("src/Report.prw")}}}}),
            json::array({{{"startLine", 2}, {"endLine", 3}, {"kind", "comment"}},
                         {{"startLine", 4}, {"endLine", 12}},
                         {{"startLine", 8}, {"endLine", 10}}}));
  // The #ifdef TOP branch is out: one token of type "comment" over its line.
  EXPECT_EQ(ask("textDocument/semanticTokens/full", {{"textDocument", {{"uri", uri(ch)}}}}),
            json({{"data", {5, 0, 21, 0, 0}}}));

  const json symbols = ask("workspace/symbol", {{"query", "plxv"}});
  ASSERT_FALSE(symbols.empty());
  EXPECT_EQ(symbols[0], json({{"name", "PlxVat"},
                              {"kind", 12},
                              {"containerName", "src/Utils.prx"},
                              {"location", location(utils, 7, 14, 20)}}));
  std::vector<std::string> names;
  for (const auto& s : ask("workspace/symbol", {{"query", "MATA"}})) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"MATA010", "MATA020"}));
}

TEST_F(Navigation, TheLanguagesRulesOnFixtures) {
  const std::string root = dir.file("ws");
  write(root + "/include/plexa.ch",
        "#include \"nested/deep.ch\"\n#ifdef TOP\n#define STORAGE \"top\"\n"
        "#else\n#define STORAGE \"local\"\n#endif\n");
  write(root + "/include/nested/deep.ch", "#define DEEP_VALUE 42\n");
  write(
      root + "/src/Top.prw",
      "#define TOP\n#include \"plexa.ch\"\nUser Function UseTop()\nReturn STORAGE + DEEP_VALUE\n");
  write(root + "/src/Cases.prw",
        "#define LIMIT 1\nuser function MiXeD(a, b)\nreturn LIMIT\n#define LIMIT 2\n"
        "Function Caller()\n   x := MIXED(1, 2) + u_mixed(3, LIMIT)\nreturn x\n");
  write(root + "/src/Twice1.prw", "Function Twice()\nReturn 1\n");
  write(root + "/src/Twice2.prw",
        "Function Twice()\nReturn 2\n\nStatic Function Mine()\nReturn 3\n");
  write(root + "/src/Other.prw", "Function Other()\nReturn Mine()\n");
  start(root);
  const std::string cases = "src/Cases.prw";
  struct Case {
    const char* what;
    std::string file;
    int line;
    int character;
    json expected;
  };
  const std::vector<Case> table = {
      {"a call in capitals", cases, 5, 9, json::array({location(cases, 1, 14, 19)})},
      {"a U_ call in lower case", cases, 5, 24, json::array({location(cases, 1, 14, 19)})},
      {"a #define before its redefinition", cases, 2, 8, json::array({location(cases, 0, 8, 13)})},
      {"a #define after its redefinition", cases, 5, 34, json::array({location(cases, 3, 8, 13)})},
      {"the #ifdef branch a #define in the source chooses", "src/Top.prw", 3, 8,
       json::array({location("include/plexa.ch", 2, 8, 15)})},
      {"a #define in a nested include", "src/Top.prw", 3, 20,
       json::array({location("include/nested/deep.ch", 0, 8, 18)})},
      {"a function defined twice", "src/Twice1.prw", 0, 10,
       json::array({location("src/Twice1.prw", 0, 9, 14), location("src/Twice2.prw", 0, 9, 14)})},
      {"a static function of another file is not reached", "src/Other.prw", 1, 8, nullptr},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(at("textDocument/definition", c.file, c.line, c.character), c.expected);
  }
  // The second parameter of a call spelled in another case.
  const json help = at("textDocument/signatureHelp", cases, 5, 17);
  EXPECT_EQ(help["activeParameter"], 1);
  EXPECT_EQ(help["signatures"][0]["label"], "user function MiXeD(a, b)");

  std::vector<std::string> names;
  for (const auto& s : ask("workspace/symbol", {{"query", "twice"}}))
    names.push_back(s["name"].get<std::string>() + "@" + s["containerName"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Twice@src/Twice1.prw", "Twice@src/Twice2.prw"}));
}

TEST_F(Navigation, HalfTypedCodeInTheEditor) {
  const std::string root = copyExamples(dir.file("ws"));
  start(root);
  const std::string file = "src/New.prw";
  // Not on disk: the editor's text is all there is.
  open(file,
       "#include \"plexa.ch\"\nUser Function Half(nFirst, ;\n   nSecond\n   Local nMine := VAT_");
  const json completion = at("textDocument/completion", file, 3, 22);
  const auto offered = labels(completion);
  EXPECT_TRUE(contains(offered, "VAT_RATE"));
  for (const auto& item : completion["items"]) {
    if (item["label"] == "VAT_RATE") {
      EXPECT_EQ(item["kind"], 21);
      EXPECT_EQ(item["detail"], "0.17");
    }
  }
  EXPECT_FALSE(contains(offered, "APP_NAME"));  // does not start with VAT_

  // Locals and parameters, the workspace's functions (a user function as U_),
  // the keywords; a static function of another file is not offered.
  change(file,
         "#include \"plexa.ch\"\nUser Function Half(nFirst, ;\n   nSecond\n   Local nMine := n\n"
         "   x := U_\n   y := Plx\n   Ret");
  EXPECT_EQ(labels(at("textDocument/completion", file, 3, 19)),
            (std::vector<std::string>{"nFirst", "nSecond", "nMine", "Next", "Nil"}));
  EXPECT_EQ(labels(at("textDocument/completion", file, 4, 10)),
            (std::vector<std::string>{"U_Half", "U_MATA010", "U_MATA020", "U_PlxCustomer",
                                      "U_PlxMain", "U_PlxReport", "U_PlxVat"}));
  const auto plx = labels(at("textDocument/completion", file, 5, 11));
  EXPECT_TRUE(contains(plx, "PlxVat"));
  EXPECT_FALSE(contains(plx, "PlxRound"));
  EXPECT_EQ(labels(at("textDocument/completion", file, 6, 6)), std::vector<std::string>{"Return"});

  const json symbols = ask("textDocument/documentSymbol", {{"textDocument", {{"uri", uri(file)}}}});
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0]["name"], "Half");
  EXPECT_EQ(symbols[0]["detail"], "User Function Half(nFirst, nSecond");  // as far as typed

  // The rest of the workspace sees the editor's text too.
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42).size(), 1u);
  change(file, "User Function PlxVat()\nReturn 0\n");
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42).size(), 2u);
}

TEST_F(Navigation, FollowsFilesChangedMadeAndDeletedOnDisk) {
  const std::string root = copyExamples(dir.file("ws"));
  start(root, {{"workspace", {{"didChangeWatchedFiles", {{"dynamicRegistration", true}}}}}});
  // The watching is registered with the client.
  const json registration = sink.waitFor(
      [](const json& m) { return m.value("method", "") == "client/registerCapability"; });
  ASSERT_FALSE(registration.is_null());
  EXPECT_EQ(registration["params"]["registrations"][0]["method"],
            "workspace/didChangeWatchedFiles");
  send({{"jsonrpc", "2.0"}, {"id", registration["id"]}, {"result", nullptr}});

  const auto watched = [&](const std::string& file, int type) {
    send({{"jsonrpc", "2.0"},
          {"method", "workspace/didChangeWatchedFiles"},
          {"params", {{"changes", {{{"uri", uri(file)}, {"type", type}}}}}}});
  };
  // Changed: PlxVat moves down two lines.
  write(root + "/src/Utils.prx", "\n\n" + plexa_test::readFile(EXAMPLES_DIR "/src/Utils.prx"));
  watched("src/Utils.prx", 2);
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42),
            json::array({location("src/Utils.prx", 9, 14, 20)}));
  // Made: a second PlxVat.
  write(root + "/src/More.prw", "User Function PlxVat()\nReturn 1\n");
  watched("src/More.prw", 1);
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42).size(), 2u);
  // Deleted.
  fs::remove(root + "/src/More.prw");
  fs::remove(root + "/src/Utils.prx");
  watched("src/More.prw", 3);
  watched("src/Utils.prx", 3);
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42), nullptr);
}

TEST_F(Navigation, TheStatCheckFindsChangesNoOneReported) {
  const std::string root = copyExamples(dir.file("ws"));
  start(root, json::object(), std::chrono::milliseconds(50));
  write(root + "/src/More.prw", "User Function PlxVat()\nReturn 1\n");
  json answer;
  for (int attempt = 0; attempt < 200; ++attempt) {
    answer = at("textDocument/definition", "src/Main.prw", 10, 42);
    if (answer.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(answer.size(), 2u);
}

TEST_F(Navigation, ARestartOnAnUnchangedWorkspaceReadsTheStoredIndex) {
  const std::string root = copyExamples(dir.file("ws"));
  start(root);
  EXPECT_EQ(indexLog["params"]["message"].get<std::string>().substr(0, 60),
            "Index: 7 files indexed: 0 from the stored index, 7 parsed, 0");
  server->stop();
  server.reset();
  start(root);
  EXPECT_EQ(indexLog["params"]["message"].get<std::string>().substr(0, 60),
            "Index: 7 files indexed: 7 from the stored index, 0 parsed, 0");
  EXPECT_EQ(at("textDocument/definition", "src/Main.prw", 10, 42),
            json::array({location("src/Utils.prx", 7, 14, 20)}));
  // A change the client reported is in the store for the next start.
  write(root + "/src/MATA020.PRW", "User Function MATA020()\nReturn 2\n");
  send({{"jsonrpc", "2.0"},
        {"method", "workspace/didChangeWatchedFiles"},
        {"params", {{"changes", {{{"uri", uri("src/MATA020.PRW")}, {"type", 2}}}}}}});
  server->stop();
  server.reset();
  start(root);
  EXPECT_EQ(indexLog["params"]["message"].get<std::string>().substr(0, 60),
            "Index: 7 files indexed: 7 from the stored index, 0 parsed, 0");
  // One file changed while the server was down: only that one is parsed.
  server->stop();
  server.reset();
  write(root + "/src/Customer.prw", "User Function PlxCustomer()\nReturn 1\n");
  start(root);
  EXPECT_EQ(indexLog["params"]["message"].get<std::string>().substr(0, 60),
            "Index: 7 files indexed: 6 from the stored index, 1 parsed, 0");
}

TEST_F(Navigation, IndexingShowsProgressWhenTheClientTakesIt) {
  const std::string root = copyExamples(dir.file("ws"));
  // The server asks for a token and waits for the answer; answer it from here.
  std::thread answerer([&] {
    const json create = sink.waitFor(
        [](const json& m) { return m.value("method", "") == "window/workDoneProgress/create"; }, 1,
        std::chrono::seconds(10));
    if (!create.is_null()) send({{"jsonrpc", "2.0"}, {"id", create["id"]}, {"result", nullptr}});
  });
  start(root, {{"window", {{"workDoneProgress", true}}}});
  answerer.join();
  std::vector<std::string> kinds;
  for (const auto& m : sink.all(lsp_test::notification("$/progress")))
    kinds.push_back(m["params"]["value"]["kind"]);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "begin");
  EXPECT_EQ(kinds.back(), "end");
}

TEST_F(Navigation, InactiveRegionsAreSentToClientsThatAskForThem) {
  const std::string root = copyExamples(dir.file("ws"));
  start(root, {{"textDocument", {{"inactiveRegionsCapabilities", {{"inactiveRegions", true}}}}}});
  open("include/plexa.ch", plexa_test::readFile(root + "/include/plexa.ch"));
  const json regions = sink.waitFor(lsp_test::notification("textDocument/inactiveRegions"));
  ASSERT_FALSE(regions.is_null());
  EXPECT_EQ(regions["params"]["regions"], json::array({rng(5, 0, 5, 21)}));
  change("include/plexa.ch",
         "#define TOP\n#ifdef TOP\n#define A 1\n#else\n#define A 2\n#define B 3\n#endif\n");
  const json again = sink.waitFor(lsp_test::notification("textDocument/inactiveRegions"), 2);
  EXPECT_EQ(again["params"]["regions"], json::array({rng(4, 0, 5, 11)}));
}

TEST_F(Navigation, BadParametersAreInvalidParams) {
  start(copyExamples(dir.file("ws")));
  for (const char* method :
       {"textDocument/definition", "textDocument/hover", "textDocument/documentSymbol"}) {
    send({{"jsonrpc", "2.0"},
          {"id", method},
          {"method", method},
          {"params", {{"textDocument", 1}}}});
    const json answer = sink.waitFor(lsp_test::responseTo(method));
    EXPECT_EQ(answer["error"]["code"], -32602) << method;
  }
  // A file the index does not know and that does not exist: no answer, no error.
  EXPECT_EQ(at("textDocument/definition", "src/Nowhere.prw", 0, 0), nullptr);
  EXPECT_EQ(ask("workspace/symbol", {{"query", "zzzz"}}), json::array());
}
