#pragma once
// A language server wired to the scripted backend and the recording sink,
// with the client's side of the conversation as small helpers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lsp_server.h"
#include "scripted_backend.h"

namespace lsp_test {

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { server = std::make_unique<korvo::lsp::LanguageServer>(sink, options()); }
  ~ServerTest() override { server->stop(); }

  korvo::lsp::ServerOptions options() {
    korvo::lsp::ServerOptions o;
    o.backendFactory = script.factory();
    o.environment = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(environmentMutex);
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    o.firstRetry = std::chrono::milliseconds(20);
    o.maxRetry = std::chrono::milliseconds(80);
    o.version = "9.9.9";
    o.warn = [this](const std::string& warning) {
      std::lock_guard<std::mutex> lock(warnedMutex);
      warned.push_back(warning);
    };
    return o;
  }
  // What the server said through its warn option (the program's standard error).
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(warnedMutex);
    return warned;
  }

  void send(const nlohmann::json& message) { server->handleMessage(message.dump()); }
  void request(const nlohmann::json& id, const std::string& method,
               nlohmann::json params = nlohmann::json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  void notify(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  nlohmann::json response(const nlohmann::json& id) { return sink.waitFor(responseTo(id)); }

  static nlohmann::json usableOptions() {
    return {
        {"server", "127.0.0.1"}, {"port", "7890"}, {"environment", "DEV"}, {"passwordEmpty", true}};
  }
  // initialize and initialized; returns the initialize response.
  nlohmann::json start(nlohmann::json initializationOptions = usableOptions(),
                       nlohmann::json capabilities = nlohmann::json::object()) {
    request("init", "initialize",
            {{"processId", nullptr},
             {"rootUri", "file:///work"},
             {"capabilities", std::move(capabilities)},
             {"initializationOptions", std::move(initializationOptions)}});
    nlohmann::json answer = response("init");
    notify("initialized");
    return answer;
  }

  static std::string path(const std::string& name) { return "/work/src/" + name; }
  static std::string uri(const std::string& name) { return "file:///work/src/" + name; }
  void open(const std::string& name) {
    notify("textDocument/didOpen",
           {{"textDocument",
             {{"uri", uri(name)}, {"languageId", "plexa"}, {"version", 1}, {"text", ""}}}});
  }
  void save(const std::string& name) {
    notify("textDocument/didSave", {{"textDocument", {{"uri", uri(name)}}}});
  }

  // The n-th diagnostics published for the file, waiting for it.
  nlohmann::json diagnostics(const std::string& name, std::size_t n = 1) {
    const nlohmann::json m = sink.waitFor(diagnosticsFor(uri(name)), n);
    return m.is_null() ? m : m["params"]["diagnostics"];
  }
  std::size_t published(const std::string& name) {
    return sink.all(diagnosticsFor(uri(name))).size();
  }

  // The server's environment variables; empty unless a test sets them.
  void setEnvironment(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(environmentMutex);
    environment[name] = value;
  }

  BackendScript script;
  RecordingSink sink;
  std::mutex environmentMutex;
  std::map<std::string, std::string> environment;
  std::mutex warnedMutex;
  std::vector<std::string> warned;
  std::unique_ptr<korvo::lsp::LanguageServer> server;
};

}  // namespace lsp_test
