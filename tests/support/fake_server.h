#pragma once
// FakeServer: a server object that a task can hold instead of a TCP
// connection. It answers every request in memory, in the thread that makes
// it, and records what was asked, in order, so that a test checks a task's
// logic (which requests, in which order, what it does with each answer)
// without sockets. The wire itself is checked by the loopback tests.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "connection.h"
#include "report_sink.h"

namespace plexa_test {

class FakeServer : public korvo::lib_base::Connection {
 public:
  explicit FakeServer(korvo::compile::EnvironmentInfo env = {});

  // The answer to every request of type Request (a message class of the
  // wire library): it fills in the reply fields, or throws to stand for a
  // broken connection. Replaces the default answer, which grants everything
  // (builds start, files need compiling and compile without messages).
  template <class Request>
  void answer(std::function<void(Request&)> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[std::type_index(typeid(Request))] = [reply](korvo::lib_base::TSendMessage& request) {
      reply(static_cast<Request&>(request));
    };
  }

  // What the login does: true logs in with these compile parameters; false
  // refuses it with one report error.
  bool loginAccepted = true;
  std::string compileParams;

  // The requests made so far, by short name ("login", "startBuild",
  // "isCompiled <name>", "compile <name>", "compile4gl <name>",
  // "saveRes <name>", "endBuild", "defrag", "close", ...).
  std::vector<std::string> requests() const;
  // The requests whose name starts with `prefix`.
  std::vector<std::string> requests(const std::string& prefix) const;

  // Connection
  bool startAndCheckAdmin() override;
  void sendMessage(korvo::lib_base::TSendMessage* request) override;
  void close() override;
  bool isConnected() const override;
  void setConnectionType(int type) override { connectionType = type; }
  const korvo::compile::EnvironmentInfo& getEnvironment() const override { return env_; }
  const std::string& getCompileParams() const override { return compileParams; }
  korvo::basic::ErrorCollector& getCollector() override { return collector_; }
  korvo::lib_base::FileManager& fileService() override { return files_; }
  korvo::basic::State* getStateStore() const override { return nullptr; }

  int connectionType = 3;

 private:
  void record(const std::string& name);

  korvo::compile::EnvironmentInfo env_;
  korvo::basic::ErrorCollector collector_;
  korvo::lib_base::FileManager files_;
  mutable std::mutex mutex_;
  bool connected_ = false;
  std::vector<std::string> requests_;
  std::map<std::type_index, std::function<void(korvo::lib_base::TSendMessage&)>> answers_;
};

}  // namespace plexa_test

namespace plexa_test {

// A report sink that keeps what a task hands to it, in order.
class RecordingSink : public korvo::basic::ReportSink {
 public:
  void connectionError(const std::string& text) override { events.push_back("error " + text); }
  void report(const korvo::basic::ErrorCollector& collector) override {
    events.push_back("report " + collector.to_json());
  }
  void result(const std::string& text) override { events.push_back("result " + text); }
  std::vector<std::string> events;
};

}  // namespace plexa_test
