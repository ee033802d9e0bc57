// The compile side of the server against the scripted backend: diagnostics
// on open and save, coalesced saves, messages without a source, the lost
// connection, and the commands with progress and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics.h"
#include "server_fixture.h"
#include "test_support.h"

using korvo::basic::MessageCompile;
using nlohmann::json;
using namespace lsp_test;

namespace {

const MessageCompile kIfNotClosed{12, 1, 0,
                                  "REPORT.PRW(12) NEXT closes a IF block opened in line 10"};
const MessageCompile kUnused{7, 1, 1,
                             "CUSTOMER.PRW(7) variable CUNUSED is declared but never used"};

json errorAtLine12() {
  return json::array(
      {{{"range",
         {{"start", {{"line", 11}, {"character", 0}}}, {"end", {{"line", 12}, {"character", 0}}}}},
        {"severity", 1},
        {"source", "plexac"},
        {"message", kIfNotClosed.message}}});
}

bool has(const std::vector<json>& messages, const std::string& text, int type = 0) {
  for (const auto& m : messages) {
    const std::string t = m["params"]["message"];
    if (t.find(text) != std::string::npos && (type == 0 || m["params"]["type"] == type))
      return true;
  }
  return false;
}

TEST_F(ServerTest, OpenFixBreakAgain) {
  start();
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  open("Report.prw");
  EXPECT_EQ(diagnostics("Report.prw", 1), errorAtLine12());
  script.setMessages(path("Report.prw"), {});
  save("Report.prw");
  EXPECT_EQ(diagnostics("Report.prw", 2), json::array());
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  save("Report.prw");
  EXPECT_EQ(diagnostics("Report.prw", 3), errorAtLine12());
  EXPECT_EQ(script.opens(), 1);  // one login for the whole session
  for (const auto& call : script.calls())
    EXPECT_EQ(call.paths, std::vector<std::string>{path("Report.prw")});
}

TEST_F(ServerTest, EverySavePublishesEvenWhenNothingChanged) {
  start();
  script.setMessages(path("Customer.prw"), {kUnused});
  for (std::size_t n = 1; n <= 3; ++n) {
    save("Customer.prw");
    const json list = diagnostics("Customer.prw", n);
    ASSERT_EQ(list.size(), 1u) << "save " << n;
    EXPECT_EQ(list[0]["severity"], 2);
    EXPECT_EQ(list[0]["range"]["start"]["line"], 6);
  }
  save("Main.prw");
  EXPECT_EQ(diagnostics("Main.prw"), json::array());
}

TEST_F(ServerTest, SavesDuringACompileAreCoalescedPerFile) {
  start();
  script.hold();
  save("A.prw");
  ASSERT_TRUE(script.waitForCompiles(1));
  for (const char* name : {"A.prw", "B.prw", "A.prw", "A.prw", "B.prw", "C.prw"}) save(name);
  // Requests are answered while the compile runs.
  request("during", "textDocument/hover", json::object());
  EXPECT_EQ(response("during")["error"]["code"], -32601);
  script.release();
  ASSERT_TRUE(script.waitForCompiles(2));
  ASSERT_FALSE(diagnostics("C.prw").is_null());
  EXPECT_EQ(diagnostics("A.prw", 2), json::array());
  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].paths,
            (std::vector<std::string>{path("A.prw"), path("B.prw"), path("C.prw")}));
  EXPECT_EQ(published("B.prw"), 1u);
}

TEST_F(ServerTest, OnlySourcesAreCompiledOnSave) {
  start();
  for (const char* name : {"plexa.ch", "logo.png", "notes.txt"}) save(name);
  notify("textDocument/didSave", {{"textDocument", {{"uri", "untitled:Untitled-1"}}}});
  save("Utils.prx");
  ASSERT_FALSE(diagnostics("Utils.prx").is_null());
  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].paths, std::vector<std::string>{path("Utils.prx")});
}

TEST_F(ServerTest, DiagnosticsGoToTheUriTheClientUsed) {
  start();
  const std::string clientUri = "file:///work/src/Caf%c3%a9.prw";  // lower-case escapes
  script.setMessages("/work/src/Caf\xc3\xa9.prw", {kIfNotClosed});
  notify("textDocument/didOpen",
         {{"textDocument",
           {{"uri", clientUri}, {"languageId", "plexa"}, {"version", 1}, {"text", ""}}}});
  const json m = sink.waitFor(diagnosticsFor(clientUri));
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["params"]["diagnostics"], errorAtLine12());
}

TEST_F(ServerTest, MessagesWithoutASourceGoToTheUser) {
  start();
  CompileResult result;
  result.messages["NOSOURCE"] = {{-1, 0, 0, "The server refused the build."},
                                 {-1, 0, 1, "Source x.prw Skipped!"}};
  result.compiled = {path("Main.prw")};
  script.queueResult(result);
  save("Main.prw");
  EXPECT_EQ(diagnostics("Main.prw"), json::array());
  const auto shown = sink.all(notification("window/showMessage"));
  const auto logged = sink.all(notification("window/logMessage"));
  EXPECT_TRUE(has(shown, "The server refused the build.", 1));
  EXPECT_FALSE(has(shown, "Skipped!"));
  EXPECT_TRUE(has(logged, "The server refused the build.", 1));
  EXPECT_TRUE(has(logged, "Source x.prw Skipped!", 2));
  EXPECT_EQ(sink.all(diagnosticsFor("file://NOSOURCE")).size(), 0u);
}

TEST_F(ServerTest, AFailedCompileKeepsTheDiagnosticsAndSaysWhy) {
  start();
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  save("Report.prw");
  ASSERT_EQ(diagnostics("Report.prw"), errorAtLine12());
  CompileResult failed;
  failed.status = -1;
  failed.failure = "The working folder cannot be made: No space left on device";
  script.queueResult(failed);
  save("Report.prw");
  ASSERT_TRUE(script.waitForCompiles(2));
  EXPECT_FALSE(sink.waitFor(notification("window/showMessage")).is_null());
  EXPECT_TRUE(has(sink.all(notification("window/showMessage")), "No space left on device", 1));
  EXPECT_EQ(published("Report.prw"), 1u);
}

// Diagnostics under an include file: a compile of the same source that no
// longer reports them clears them; one that failed, or another source that
// still reports them, leaves them.
const MessageCompile kInInclude{3, 1, 0, "PLEXA.CH(3) syntax error"};

CompileResult reportingTheInclude(const std::vector<std::string>& sources) {
  CompileResult result;
  result.compiled = sources;
  result.messages["/work/src/plexa.ch"] = {kInInclude};
  return result;
}

TEST_F(ServerTest, IncludeDiagnosticsClearWhenTheSourceNoLongerReportsThem) {
  start();
  script.queueResult(reportingTheInclude({path("Report.prw")}));
  save("Report.prw");
  ASSERT_EQ(diagnostics("plexa.ch").size(), 1u);
  EXPECT_EQ(diagnostics("Report.prw"), json::array());

  save("Report.prw");  // mended: the clean compile clears the include file too
  EXPECT_EQ(diagnostics("plexa.ch", 2), json::array());
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw", 3).is_null());
  save("Main.prw");  // a compile after, so that the one before has published all
  ASSERT_FALSE(diagnostics("Main.prw").is_null());
  EXPECT_EQ(published("plexa.ch"), 2u) << "cleared once, not at every save";
}

TEST_F(ServerTest, IncludeDiagnosticsStayWhileAnySourceStillReportsThem) {
  start();
  // One command compiles both sources; the include file's error is theirs.
  script.queueResult(reportingTheInclude({path("A.prw"), path("B.prw")}));
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {path("A.prw"), path("B.prw")}}});
  ASSERT_FALSE(response(1).contains("error"));
  ASSERT_EQ(diagnostics("plexa.ch").size(), 1u);

  // A failed compile says nothing about the include file.
  CompileResult failed;
  failed.status = -1;
  failed.failure = "The file system is full";
  script.queueResult(failed);
  save("A.prw");
  ASSERT_TRUE(script.waitForCompiles(2));
  save("A.prw");  // clean now, but B still reports the error
  ASSERT_FALSE(diagnostics("A.prw", 2).is_null());
  save("Main.prw");
  ASSERT_FALSE(diagnostics("Main.prw").is_null());
  EXPECT_EQ(published("plexa.ch"), 1u);

  save("B.prw");  // no source reports it any more
  EXPECT_EQ(diagnostics("plexa.ch", 2), json::array());
}

TEST_F(ServerTest, LostConnectionKeepsDiagnosticsAndReconnectsWithBackoff) {
  start();
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  save("Report.prw");
  ASSERT_EQ(diagnostics("Report.prw"), errorAtLine12());

  CompileResult broken;
  broken.status = -1;
  broken.connectionBroken = true;
  broken.failure =
      "The connection to the server broke while compiling Report.prw: Connection reset by peer";
  script.queueResult(broken);
  script.failOpens(3, "Connection refused");
  script.setMessages(path("Report.prw"), {});
  save("Report.prw");

  // After three refused attempts the fourth connects and the save is checked.
  const json cleared = diagnostics("Report.prw", 2);
  EXPECT_EQ(cleared, json::array());
  EXPECT_EQ(script.opens(), 5);
  EXPECT_EQ(published("Report.prw"), 2u);  // nothing published while disconnected
  // One message says why: the break and the refused attempt together, once,
  // not at every attempt.
  const auto shown = sink.all(notification("window/showMessage"));
  std::size_t errorsShown = 0;
  for (const auto& m : shown) errorsShown += m["params"]["type"] == 1;
  EXPECT_EQ(errorsShown, 1u);
  EXPECT_TRUE(has(shown,
                  "disconnected from 127.0.0.1:7890: The connection to the server broke while "
                  "compiling Report.prw: Connection reset by peer; connecting again fails: "
                  "Connection refused.",
                  1));
  EXPECT_TRUE(has(shown, "connected to 127.0.0.1:7890 again", 3));
  std::size_t attemptsLogged = 0;
  for (const auto& m : sink.all(notification("window/logMessage"))) {
    attemptsLogged +=
        m["params"]["message"].get<std::string>().find("next attempt in") != std::string::npos;
  }
  EXPECT_EQ(attemptsLogged, 3u);
  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].paths, std::vector<std::string>{path("Report.prw")});
}

TEST_F(ServerTest, ABreakMendedAtOnceIsOnlyLogged) {
  start();
  CompileResult broken;
  broken.status = -1;
  broken.connectionBroken = true;
  broken.failure = "The server closed the connection";
  script.queueResult(broken);
  save("Report.prw");
  ASSERT_EQ(diagnostics("Report.prw"), json::array());  // compiled again on the new session
  EXPECT_EQ(script.opens(), 2);
  EXPECT_TRUE(sink.all(notification("window/showMessage")).empty());
  EXPECT_TRUE(has(sink.all(notification("window/logMessage")),
                  "broke (The server closed the connection) and was made again at once", 3));
}

// A changed setting takes effect without a restart: a new session with the
// new values, the next save compiled there; settings that do not change what
// the session uses leave it alone, and unusable ones are said.
TEST_F(ServerTest, ChangedSettingsTakeEffectWithoutARestart) {
  start();
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw").is_null());

  json moved = usableOptions();
  moved["port"] = 7891;
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", moved}}}});
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw", 2).is_null());
  EXPECT_EQ(script.addresses(), (std::vector<std::string>{"127.0.0.1:7890", "127.0.0.1:7891"}));
  EXPECT_EQ(script.closes(), 1);

  moved["include"] = json::array();  // empty: the same settings as before
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", moved}}}});
  // Other tools' settings, or none, as clients send them unasked, change nothing.
  notify("workspace/didChangeConfiguration", {{"settings", json::object()}});
  notify("workspace/didChangeConfiguration", {{"settings", {{"server", "elsewhere"}}}});
  notify("workspace/didChangeConfiguration", {{"settings", nullptr}});
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw", 3).is_null());
  EXPECT_EQ(script.addresses().size(), 2u);

  notify("workspace/didChangeConfiguration",
         {{"settings", {{"plexac", {{"server", "127.0.0.1"}}}}}});
  const json shown = sink.waitFor(notification("window/showMessage"));
  ASSERT_FALSE(shown.is_null());
  EXPECT_NE(shown["params"]["message"].get<std::string>().find("No port is set"),
            std::string::npos);
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  EXPECT_EQ(response(1)["error"]["code"], -32803);
  EXPECT_EQ(script.addresses().size(), 2u);
}

TEST_F(ServerTest, ReconnectsWithoutWaitingForASave) {
  script.failOpens(2, "No route to host");
  start();
  ASSERT_FALSE(sink.waitFor([](const json& m) {
                     return m.value("method", "") == "window/showMessage" &&
                            m["params"]["message"].get<std::string>().find(
                                "connected to 127.0.0.1:7890 again") != std::string::npos;
                   })
                   .is_null());
  EXPECT_EQ(script.opens(), 3);
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(ServerTest, UnusableSettingsAreShownAndNothingConnects) {
  start({{"server", "127.0.0.1"}, {"environment", "DEV"}});  // no port, no password
  const json shown = sink.waitFor(notification("window/showMessage"));
  ASSERT_FALSE(shown.is_null());
  EXPECT_NE(shown["params"]["message"].get<std::string>().find("No port is set"),
            std::string::npos);
  EXPECT_NE(shown["params"]["message"].get<std::string>().find("PLEXAC_PASSWORD"),
            std::string::npos);
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  const json answer = response(1);
  EXPECT_EQ(answer["error"]["code"], -32803);
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("No port is set"),
            std::string::npos);
  EXPECT_EQ(script.opens(), 0);
}

TEST_F(ServerTest, ARefusedProjectFileIsShownWithTheReason) {
  plexa_test::TempDir workspace;
  plexa_test::writeFile(workspace.file(".plexac"), "server = h\nport = 1\npassword = x\n");
  request("init", "initialize",
          {{"processId", nullptr},
           {"rootUri", korvo::lsp::uriFromPath(workspace.path())},
           {"capabilities", json::object()},
           {"initializationOptions", usableOptions()}});
  ASSERT_FALSE(response("init").contains("error"));
  notify("initialized");
  const json shown = sink.waitFor(notification("window/showMessage"));
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["params"]["type"], 1);
  const std::string text = shown["params"]["message"];
  EXPECT_NE(text.find(workspace.file(".plexac") + " holds a password"), std::string::npos) << text;
  save("Main.prw");
  ASSERT_FALSE(sink.waitFor([](const json& m) {
                     return m.value("method", "") == "window/logMessage" &&
                            m["params"]["message"].get<std::string>().find("Not compiled") !=
                                std::string::npos;
                   })
                   .is_null());
  EXPECT_EQ(script.opens(), 0);
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(ServerTest, CompileFilesReportsProgressAndPublishesEveryFile) {
  start();
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  script.setMessages(path("Customer.prw"), {kUnused});
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"},
           {"workDoneToken", "tok"},
           {"arguments", {uri("Report.prw"), path("Customer.prw"), "src/Main.prw"}}});
  const json answer = response(1);
  EXPECT_EQ(
      answer["result"],
      json({{"status", 0}, {"compiled", 3}, {"upToDate", 0}, {"errors", 1}, {"warnings", 1}}));
  EXPECT_EQ(diagnostics("Report.prw"), errorAtLine12());
  EXPECT_EQ(diagnostics("Customer.prw").size(), 1u);
  EXPECT_EQ(diagnostics("Main.prw"), json::array());  // relative to the workspace folder

  std::vector<json> values;
  for (const auto& m : sink.all(notification("$/progress"))) {
    EXPECT_EQ(m["params"]["token"], "tok");
    values.push_back(m["params"]["value"]);
  }
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0]["kind"], "begin");
  EXPECT_EQ(values[0]["cancellable"], true);
  EXPECT_EQ(values[1],
            json({{"kind", "report"}, {"message", path("Report.prw")}, {"percentage", 33}}));
  EXPECT_EQ(values[3],
            json({{"kind", "report"}, {"message", "/work/src/Main.prw"}, {"percentage", 100}}));
  EXPECT_EQ(values[4]["kind"], "end");
}

// The compile does not wait for the client to create the token: it runs at
// once, and its progress begins under the token once the client accepted it,
// with the last report made meanwhile.
TEST_F(ServerTest, CompileFolderAsksTheClientForAProgressToken) {
  start(usableOptions(), {{"window", {{"workDoneProgress", true}}}});
  CompileResult result;
  result.compiled = {path("Main.prw"), path("Report.prw")};
  result.messages[path("Report.prw")] = {kIfNotClosed};
  script.queueResult(result);
  script.hold();
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {uri("")}}});
  const json create = sink.waitFor(
      [](const json& m) { return m.value("method", "") == "window/workDoneProgress/create"; });
  ASSERT_FALSE(create.is_null());
  ASSERT_TRUE(script.waitForCompiles(1));  // while the client has not answered
  send({{"jsonrpc", "2.0"}, {"id", create["id"]}, {"result", nullptr}});
  ASSERT_FALSE(sink.waitFor(notification("$/progress")).is_null());
  script.release();
  EXPECT_EQ(response(1)["result"]["compiled"], 2);
  const auto calls = script.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "folder");
  EXPECT_EQ(calls[0].paths, std::vector<std::string>{"/work/src/"});
  const auto progress = sink.all(notification("$/progress"));
  ASSERT_EQ(progress.size(), 4u);
  for (const auto& m : progress) EXPECT_EQ(m["params"]["token"], create["params"]["token"]);
  EXPECT_EQ(progress[0]["params"]["value"]["kind"], "begin");
  EXPECT_EQ(progress[3]["params"]["value"]["kind"], "end");
  EXPECT_EQ(diagnostics("Report.prw"), errorAtLine12());
  EXPECT_EQ(diagnostics("Main.prw"), json::array());
}

// A client that refuses the token, answers after the compile ended, or never
// answers gets no progress under it; the commands are answered all the same.
TEST_F(ServerTest, NoProgressUnderATokenTheClientDidNotAccept) {
  start(usableOptions(), {{"window", {{"workDoneProgress", true}}}});
  const auto createRequest = [&](std::size_t n) {
    return sink.waitFor(
        [](const json& m) { return m.value("method", "") == "window/workDoneProgress/create"; }, n);
  };
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {path("A.prw")}}});
  const json first = createRequest(1);
  ASSERT_FALSE(first.is_null());
  send({{"jsonrpc", "2.0"},
        {"id", first["id"]},
        {"error", {{"code", -32603}, {"message", "no progress here"}}}});
  request(2, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {path("B.prw")}}});
  request(3, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {path("C.prw")}}});
  EXPECT_TRUE(response(1).contains("result"));
  EXPECT_TRUE(response(2).contains("result"));
  EXPECT_TRUE(response(3).contains("result"));
  const json second = createRequest(2);
  ASSERT_FALSE(second.is_null());
  send({{"jsonrpc", "2.0"}, {"id", second["id"]}, {"result", nullptr}});  // too late
  request("probe", "shutdown", nullptr);
  ASSERT_FALSE(response("probe").is_null());
  EXPECT_TRUE(sink.all(notification("$/progress")).empty());
  EXPECT_EQ(script.calls().size(), 3u);
}

TEST_F(ServerTest, CompileFolderWithoutAnArgumentTakesTheWorkspace) {
  start();
  request(1, "workspace/executeCommand", {{"command", "plexac.compileFolder"}});
  ASSERT_FALSE(response(1).contains("error"));
  EXPECT_EQ(script.calls().at(0).paths, std::vector<std::string>{"/work"});
  EXPECT_TRUE(sink.all(notification("$/progress")).empty());  // no token, none asked for
}

TEST_F(ServerTest, CancelRequestStopsTheRunningCommand) {
  start();
  script.hold();
  request(
      7, "workspace/executeCommand",
      {{"command", "plexac.compileFolder"}, {"workDoneToken", 70}, {"arguments", {"/work/src"}}});
  ASSERT_TRUE(script.waitForCompiles(1));
  notify("$/cancelRequest", {{"id", 7}});
  const json answer = response(7);
  EXPECT_EQ(answer["error"]["code"], -32800);
  EXPECT_TRUE(script.sawCancel());
  const auto progress = sink.all(notification("$/progress"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["params"]["value"]["kind"], "end");
}

TEST_F(ServerTest, ProgressCancelStopsTheRunningCommand) {
  start();
  script.hold();
  request(8, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"},
           {"workDoneToken", "t8"},
           {"arguments", {path("A.prw")}}});
  ASSERT_TRUE(script.waitForCompiles(1));
  notify("window/workDoneProgress/cancel", {{"token", "other"}});
  notify("window/workDoneProgress/cancel", {{"token", "t8"}});
  EXPECT_EQ(response(8)["error"]["code"], -32800);
  EXPECT_TRUE(script.sawCancel());
}

TEST_F(ServerTest, CancelledQueuedCommandNeverRuns) {
  start();
  script.hold();
  save("A.prw");
  ASSERT_TRUE(script.waitForCompiles(1));
  request(9, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  notify("$/cancelRequest", {{"id", 9}});
  EXPECT_EQ(response(9)["error"]["code"], -32800);  // at once, while the save still compiles
  script.release();
  ASSERT_FALSE(diagnostics("A.prw").is_null());
  request("probe", "shutdown", nullptr);
  ASSERT_FALSE(response("probe").is_null());
  EXPECT_EQ(script.calls().size(), 1u);
  EXPECT_FALSE(script.sawCancel());
}

TEST_F(ServerTest, ShutdownDuringACompileCancelsIt) {
  start();
  script.hold();
  save("A.prw");
  ASSERT_TRUE(script.waitForCompiles(1));
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  request(2, "shutdown", nullptr);
  EXPECT_EQ(response(2)["result"], nullptr);
  EXPECT_TRUE(script.sawCancel());
  EXPECT_EQ(response(1)["error"]["code"], -32800);
  EXPECT_EQ(script.closes(), 1);
  EXPECT_EQ(published("A.prw"), 0u);
}

}  // namespace

// Saves and plexac.compileFiles always compile (and record); plexac.compileFolder
// skips what is up to date unless the settings say incremental: false, from
// initialize or from a change, which needs no new session.
TEST_F(ServerTest, TheRecordIsUsedAsTheSettingsSay) {
  using korvo::lsp::RecordUse;
  json options = usableOptions();
  options["incremental"] = false;
  start(options);
  save("Main.prw");
  ASSERT_FALSE(diagnostics("Main.prw").is_null());
  int id = 0;
  const auto command = [&](const std::string& name, const json& arguments) {
    request(++id, "workspace/executeCommand", {{"command", name}, {"arguments", arguments}});
    const json answer = response(id);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
  };
  command("plexac.compileFolder", {"/work/src"});
  options["incremental"] = true;
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", options}}}});
  command("plexac.compileFolder", {"/work/src"});
  command("plexac.compileFiles", {path("Main.prw")});
  options.erase("incremental");  // on when no layer says
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", options}}}});
  command("plexac.compileFolder", {"/work/src"});
  options["incremental"] = false;
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", options}}}});
  command("plexac.compileFolder", {"/work/src"});
  save("Main.prw");
  ASSERT_FALSE(diagnostics("Main.prw", 3).is_null());  // the second came from compileFiles

  std::vector<std::pair<std::string, RecordUse>> uses;
  for (const CompileCall& call : script.calls()) uses.emplace_back(call.kind, call.use);
  EXPECT_EQ(uses, (std::vector<std::pair<std::string, RecordUse>>{
                      {"files", RecordUse::kRecordOnly},
                      {"folder", RecordUse::kRecordOnly},
                      {"folder", RecordUse::kIncremental},
                      {"files", RecordUse::kRecordOnly},
                      {"folder", RecordUse::kIncremental},
                      {"folder", RecordUse::kRecordOnly},
                      {"files", RecordUse::kRecordOnly},
                  }));
  EXPECT_EQ(script.addresses().size(), 1u) << "the switch alone needs no new session";
}

// The files of a folder skipped as up to date are published like the ones
// compiled: with the messages of their last compile, or an empty list.
TEST_F(ServerTest, FilesUpToDateArePublishedWithTheirReplayedMessages) {
  start();
  script.setMessages(path("Report.prw"), {kIfNotClosed});
  save("Report.prw");
  ASSERT_EQ(diagnostics("Report.prw"), errorAtLine12());

  CompileResult result;
  result.compiled = {path("Main.prw")};
  result.upToDate = {path("Customer.prw"), path("Report.prw")};
  result.messages[path("Customer.prw")] = {kUnused};
  script.queueResult(result);
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"},
           {"workDoneToken", "tok"},
           {"arguments", {"/work/src"}}});
  EXPECT_EQ(
      response(1)["result"],
      json({{"status", 0}, {"compiled", 1}, {"upToDate", 2}, {"errors", 0}, {"warnings", 1}}));
  EXPECT_EQ(diagnostics("Main.prw"), json::array());
  const json customer = diagnostics("Customer.prw");
  ASSERT_EQ(customer.size(), 1u);
  EXPECT_EQ(customer[0]["message"], kUnused.message);
  EXPECT_EQ(diagnostics("Report.prw", 2), json::array());
  const auto progress = sink.all(notification("$/progress"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["params"]["value"],
            json({{"kind", "end"}, {"message", "1 compiled, 2 up to date, 0 errors, 1 warning"}}));
}

// A build record that cannot be used is said once, on standard error and to
// the user, and compiles go on; a new reason is said again.
TEST_F(ServerTest, AnUnusableRecordIsSaidOnceAndCompilesGoOn) {
  const std::string problem = "build record not used: the folder /cache belongs to another user";
  script.setRecordProblem(problem);
  start();
  save("Main.prw");
  ASSERT_EQ(diagnostics("Main.prw"), json::array());
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  ASSERT_TRUE(response(1).contains("result"));
  save("Main.prw");
  ASSERT_EQ(diagnostics("Main.prw", 2), json::array());

  const std::string said = problem + "; every file is compiled, none is skipped as up to date.";
  EXPECT_EQ(warnings(), std::vector<std::string>{said});
  const auto shown = sink.all(notification("window/showMessage"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["params"], json({{"type", 2}, {"message", "plexac-lsp: " + said}}));
  EXPECT_EQ(script.calls().size(), 3u);

  script.setRecordProblem("build record not used: disk I/O error");
  save("Main.prw");
  ASSERT_FALSE(diagnostics("Main.prw", 3).is_null());
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(sink.all(notification("window/showMessage")).size(), 2u);
}

// With statusNotifications the client hears where the connection stands from
// plexac/status, and a setup problem goes to the log instead of a message box;
// without, as before, the words are shown and no status is sent.
TEST_F(ServerTest, StatusNotificationsReplaceSetupMessages) {
  struct Case {
    bool statusNotifications;
    json options;  // without statusNotifications
    std::string state;
    json fix;
    std::string words;  // in the setup message
  };
  const json unconfigured = {{"server", "127.0.0.1"}, {"environment", "DEV"}};
  const std::vector<Case> cases = {
      {true, unconfigured, "unconfigured", json({"port", "password"}), "No port is set"},
      {false, unconfigured, "", nullptr, "No port is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusNotifications);
    server->stop();
    server = std::make_unique<korvo::lsp::LanguageServer>(sink, options());
    const std::size_t before = sink.all().size();
    json options = c.options;
    if (c.statusNotifications) options["statusNotifications"] = true;
    start(options);
    request("probe", "workspace/executeCommand",
            {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
    ASSERT_EQ(sink.waitFor(responseTo("probe"), c.statusNotifications ? 1 : 2)["error"]["code"],
              -32803);
    std::vector<json> shown, logged, statuses;
    const auto all = sink.all();
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string method = all[i].value("method", "");
      if (method == "window/showMessage") shown.push_back(all[i]);
      if (method == "window/logMessage") logged.push_back(all[i]);
      if (method == "plexac/status") statuses.push_back(all[i]["params"]);
    }
    if (c.statusNotifications) {
      EXPECT_TRUE(shown.empty());
      EXPECT_TRUE(has(logged, c.words, 1));
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0]["state"], c.state);
      EXPECT_EQ(statuses[0]["fix"], c.fix);
      EXPECT_EQ(statuses[0]["server"], "127.0.0.1");
      EXPECT_EQ(statuses[0]["port"], "");
      EXPECT_EQ(statuses[0]["environment"], "DEV");
      EXPECT_NE(statuses[0]["reason"].get<std::string>().find(c.words), std::string::npos);
    } else {
      EXPECT_TRUE(has(shown, c.words, 1));
      EXPECT_TRUE(statuses.empty());
    }
  }
  EXPECT_EQ(script.opens(), 0);
}

// The status of a folder compile counts its files as they are done: the
// client can show "compiling 3 of 7".
TEST_F(ServerTest, TheStatusCountsTheFilesOfAFolderCompile) {
  json options = usableOptions();
  options["statusNotifications"] = true;
  start(options);
  CompileResult seven;
  for (int i = 1; i <= 7; ++i) seven.compiled.push_back(path("F" + std::to_string(i) + ".prw"));
  seven.messages[path("F2.prw")] = {kUnused};
  script.queueResult(seven);
  request(
      1, "workspace/executeCommand",
      {{"command", "plexac.compileFolder"}, {"workDoneToken", "t"}, {"arguments", {"/work/src"}}});
  const json answer = response(1);
  EXPECT_EQ(answer["result"]["warnings"], 1);
  ASSERT_FALSE(sink.waitFor(
                       [](const json& m) {
                         return m.value("method", "") == "plexac/status" &&
                                m["params"]["state"] == "connected";
                       },
                       2)
                   .is_null());
  std::vector<std::string> seen;
  for (const auto& m : sink.all(notification("plexac/status"))) {
    const json& p = m["params"];
    seen.push_back(p["state"].get<std::string>() +
                   (p["state"] == "compiling" ? " " + p["done"].dump() + " of " + p["total"].dump()
                                              : std::string()));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"connecting", "connected", "compiling 0 of 0",
                                      "compiling 0 of 7", "compiling 1 of 7", "compiling 2 of 7",
                                      "compiling 3 of 7", "compiling 4 of 7", "compiling 5 of 7",
                                      "compiling 6 of 7", "compiling 7 of 7", "connected"}));
  const auto progress = sink.all(notification("$/progress"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["params"]["value"]["message"], "7 compiled, 0 errors, 1 warning");
}

// After the server refused the password there is one login, however long the
// server waits and whatever is saved; a changed password (the client's
// settings notification makes the server read it again) brings one more.
TEST_F(ServerTest, ARefusedPasswordIsTriedAgainOnlyAfterItChanged) {
  setEnvironment("PLEXAC_PASSWORD", "wrong");
  json options = usableOptions();
  options.erase("passwordEmpty");
  options["statusNotifications"] = true;
  script.refuseLogins(1,
                      "The server refused the user name or password of Admin for environment DEV.");
  start(options);
  const json refused = sink.waitFor([](const json& m) {
    return m.value("method", "") == "plexac/status" && m["params"]["state"] == "refused";
  });
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["params"]["fix"], json({"password", "user"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many back-off periods
  save("Main.prw");
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  const json answer = response(1);
  EXPECT_EQ(answer["error"]["code"], -32803);
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("refused the login"),
            std::string::npos);
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", options}}}});
  request(2, "workspace/executeCommand",
          {{"command", "plexac.compileFolder"}, {"arguments", {"/work/src"}}});
  EXPECT_EQ(response(2)["error"]["code"], -32803);
  EXPECT_EQ(script.opens(), 1);
  EXPECT_TRUE(sink.all(notification("window/showMessage")).empty());

  setEnvironment("PLEXAC_PASSWORD", "right");
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", options}}}});
  save("Main.prw");
  ASSERT_FALSE(diagnostics("Main.prw").is_null());
  EXPECT_EQ(script.opens(), 2);
  EXPECT_EQ(script.addresses().size(), 2u);
}

// The same refusal without statusNotifications is one message box, once.
TEST_F(ServerTest, ARefusedLoginIsShownOnce) {
  script.refuseLogins(1,
                      "The server refused the user name or password of Admin for environment DEV.");
  start();
  ASSERT_FALSE(sink.waitFor(notification("window/showMessage")).is_null());
  for (int i = 1; i <= 3; ++i) {
    request(i, "workspace/executeCommand",
            {{"command", "plexac.compileFiles"}, {"arguments", {path("A.prw")}}});
    EXPECT_EQ(response(i)["error"]["code"], -32803);
  }
  const auto shown = sink.all(notification("window/showMessage"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["params"]["message"],
            "plexac-lsp: 127.0.0.1:7890 refused the login: The server refused the user name or "
            "password of Admin for environment DEV. No new login is tried until the user, the "
            "password or the server settings change.");
  EXPECT_EQ(script.opens(), 1);
  EXPECT_TRUE(sink.all(notification("plexac/status")).empty());
}

// plexac.compileFiles on an include file compiles its readers and says how
// many; with no reader known it fails in words the client recognises, with
// data saying so, and nothing is compiled.
TEST_F(ServerTest, CompileFilesOnAnIncludeCompilesItsReaders) {
  plexa_test::TempDir dir;
  const std::string a = dir.file("A.prw"), b = dir.file("B.prw");
  plexa_test::writeFile(a, "function a\n");
  plexa_test::writeFile(b, "function b\n");
  const std::string include = dir.file("plexa.ch");
  script.setReaders(include, {a, b});
  start();
  request(1, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {korvo::lsp::uriFromPath(include)}}});
  EXPECT_EQ(response(1)["result"], json({{"status", 0},
                                         {"compiled", 2},
                                         {"upToDate", 0},
                                         {"errors", 0},
                                         {"warnings", 0},
                                         {"readersOf", {{include, 2}}}}));
  ASSERT_EQ(script.calls().size(), 1u);
  EXPECT_EQ(script.calls()[0].paths, (std::vector<std::string>{a, b}));

  request(2, "workspace/executeCommand",
          {{"command", "plexac.compileFiles"}, {"arguments", {dir.file("Other.CH")}}});
  const json failed = response(2);
  EXPECT_EQ(failed["error"]["code"], -32803);
  EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind(
                "No build record knows the readers of " + dir.file("Other.CH"), 0),
            0u);
  EXPECT_EQ(failed["error"]["data"], json({{"noRecord", true}}));
  EXPECT_EQ(script.calls().size(), 1u);
}

// A change of the include folders alone is a new session: the next save is
// compiled there.
TEST_F(ServerTest, AChangeOfTheIncludeFoldersAloneIsANewSession) {
  start();
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw").is_null());
  json changed = usableOptions();
  changed["include"] = json::array({"/work/inc"});
  notify("workspace/didChangeConfiguration", {{"settings", {{"plexac", changed}}}});
  save("Report.prw");
  ASSERT_FALSE(diagnostics("Report.prw", 2).is_null());
  EXPECT_EQ(script.addresses().size(), 2u);
  EXPECT_EQ(script.closes(), 1);
  EXPECT_EQ(script.opens(), 2);
}
