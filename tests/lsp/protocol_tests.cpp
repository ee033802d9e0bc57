// The JSON-RPC side: error responses, ignored notifications and the
// lifecycle initialize -> shutdown -> exit.
#include <gtest/gtest.h>

#include <ostream>

#include "server_fixture.h"

using nlohmann::json;
using namespace lsp_test;

namespace {

struct ErrorCase {
  const char* name;
  std::string body;
  json id;
  int code;
};

// A failing case reads as its name and request, not as bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name << " (" << c.body << " -> " << c.code << ")";
}

class ErrorResponses : public ServerTest, public ::testing::WithParamInterface<ErrorCase> {};

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A request for an unknown method whose params hold `levels` nested arrays:
// with the message object around them, levels + 1 deep.
std::string hoverWithParams(int id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"textDocument/hover","params":)" + params + "}";
}

TEST_P(ErrorResponses, AnswerWithTheCodeAndKeepServing) {
  start();
  const auto& c = GetParam();
  server->handleMessage(c.body);
  const json answer = sink.waitFor(responseTo(c.id));
  ASSERT_FALSE(answer.is_null()) << "no response to " << c.body;
  EXPECT_EQ(answer["jsonrpc"], "2.0");
  EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
  EXPECT_FALSE(answer["error"]["message"].get<std::string>().empty());
  EXPECT_FALSE(answer.contains("result"));
  // The server goes on answering.
  request("after", "shutdown", nullptr);
  EXPECT_EQ(response("after")["result"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorResponses,
    ::testing::Values(
        ErrorCase{"not_json", "{\"jsonrpc\":\"2.0\",\"id\":1,", nullptr, -32700},
        ErrorCase{"not_an_object", "[1,2]", nullptr, -32600},
        ErrorCase{"a_string", "\"x\"", nullptr, -32600},
        ErrorCase{"wrong_version", R"({"jsonrpc":"1.0","id":3,"method":"shutdown"})", 3, -32600},
        ErrorCase{"no_version", R"({"id":"v","method":"shutdown"})", "v", -32600},
        ErrorCase{"method_not_a_string", R"({"jsonrpc":"2.0","id":4,"method":7})", 4, -32600},
        ErrorCase{"id_an_object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"shutdown"})", nullptr,
                  -32600},
        ErrorCase{"id_null", R"({"jsonrpc":"2.0","id":null,"method":"shutdown"})", nullptr, -32600},
        ErrorCase{"no_method", R"({"jsonrpc":"2.0","id":5})", 5, -32600},
        ErrorCase{"params_a_number", R"({"jsonrpc":"2.0","id":6,"method":"shutdown","params":3})",
                  6, -32600},
        ErrorCase{"unknown_request",
                  R"({"jsonrpc":"2.0","id":7,"method":"textDocument/hover","params":{}})", 7,
                  -32601},
        ErrorCase{
            "unknown_command",
            R"({"jsonrpc":"2.0","id":8,"method":"workspace/executeCommand","params":{"command":"x"}})",
            8, -32602},
        ErrorCase{"command_without_name",
                  R"({"jsonrpc":"2.0","id":9,"method":"workspace/executeCommand"})", 9, -32602},
        ErrorCase{"files_without_paths",
                  R"({"jsonrpc":"2.0","id":10,"method":"workspace/executeCommand",
                      "params":{"command":"plexac.compileFiles","arguments":[]}})",
                  10, -32602},
        ErrorCase{"argument_not_a_path",
                  R"({"jsonrpc":"2.0","id":11,"method":"workspace/executeCommand",
                      "params":{"command":"plexac.compileFiles","arguments":[12]}})",
                  11, -32602},
        ErrorCase{"second_initialize",
                  R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{}})", 12, -32600},
        // Deep nesting is refused before it is parsed: no stack is spent on it.
        ErrorCase{"nested_80000_deep", nested(80000), nullptr, -32700},
        ErrorCase{"nested_80000_deep_in_a_request", hoverWithParams(13, nested(80000)), nullptr,
                  -32700},
        ErrorCase{"nesting_at_the_bound", hoverWithParams(14, nested(255)), 14, -32601},
        ErrorCase{"nesting_one_past_the_bound", hoverWithParams(15, nested(256)), nullptr, -32700},
        ErrorCase{"brackets_in_strings_are_text",
                  hoverWithParams(16, "{\"x\":\"\\\"" + nested(80000) + "\"}"), 16, -32601}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, UnknownNotificationsAndStrayResponsesGetNoAnswer) {
  start();
  sink.waitFor(notification("window/logMessage"));  // connected
  const std::size_t before = sink.all().size();
  notify("workspace/didChangeConfiguration", {{"settings", nullptr}});
  notify("$/setTrace", {{"value", "off"}});
  notify("textDocument/didChange", {{"textDocument", {{"uri", uri("a.prw")}}}});
  send({{"jsonrpc", "2.0"}, {"id", "not-ours"}, {"result", nullptr}});
  request("probe", "shutdown", nullptr);
  ASSERT_FALSE(response("probe").is_null());
  EXPECT_EQ(sink.all().size(), before + 1);  // only the answer to the probe
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(ServerTest, InitializeAnnouncesWhatTheServerDoes) {
  const json answer = start();
  const json& caps = answer["result"]["capabilities"];
  EXPECT_EQ(caps["textDocumentSync"],
            json({{"openClose", true}, {"change", 0}, {"save", {{"includeText", false}}}}));
  EXPECT_EQ(caps["executeCommandProvider"]["commands"],
            json({"plexac.compileFolder", "plexac.compileFiles"}));
  EXPECT_EQ(caps["executeCommandProvider"]["workDoneProgress"], true);
  EXPECT_EQ(answer["result"]["serverInfo"], json({{"name", "plexac-lsp"}, {"version", "9.9.9"}}));
}

TEST_F(ServerTest, BeforeInitializeRequestsAreRefusedAndNotificationsDropped) {
  request(1, "shutdown", nullptr);
  EXPECT_EQ(response(1)["error"]["code"], -32002);
  open("Report.prw");
  request(2, "initialize", nullptr);  // initialize needs its parameters
  EXPECT_EQ(response(2)["error"]["code"], -32602);
  start();
  request(3, "shutdown", nullptr);
  ASSERT_FALSE(response(3).is_null());
  EXPECT_TRUE(script.calls().empty());  // the early didOpen was dropped
}

TEST_F(ServerTest, ShutdownThenExitEndsWithZero) {
  start();
  request(1, "shutdown", nullptr);
  EXPECT_EQ(response(1), json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}}));
  request(2, "workspace/executeCommand", {{"command", "plexac.compileFolder"}});
  EXPECT_EQ(response(2)["error"]["code"], -32600);
  open("Report.prw");  // dropped after shutdown
  EXPECT_FALSE(server->exitRequested());
  notify("exit", nullptr);
  EXPECT_TRUE(server->exitRequested());
  EXPECT_EQ(server->exitCode(), 0);
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(ServerTest, ExitWithoutShutdownEndsWithOne) {
  start();
  notify("exit", nullptr);
  EXPECT_TRUE(server->exitRequested());
  EXPECT_EQ(server->exitCode(), 1);
}

TEST_F(ServerTest, ExitBeforeInitializeEndsWithOne) {
  notify("exit", nullptr);
  EXPECT_TRUE(server->exitRequested());
  EXPECT_EQ(server->exitCode(), 1);
}

}  // namespace
