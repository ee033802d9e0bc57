#pragma once
// Test doubles of the language server's surroundings: a compile backend that
// follows a script the test writes (and can hold a compile until the test
// lets it go), and a message sink that records what the server sends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compile_backend.h"
#include "lsp_channel.h"

namespace lsp_test {

using korvo::lsp::CompileResult;

struct CompileCall {
  std::string kind;  // "files" or "folder"
  std::vector<std::string> paths;
  korvo::lsp::RecordUse use = korvo::lsp::RecordUse::kRecordOnly;
};

// Shared between the test and every backend the factory makes.
class BackendScript {
 public:
  // Messages the next compiles report, by path; a path without an entry compiles cleanly.
  void setMessages(const std::string& path, std::vector<korvo::basic::MessageCompile> messages);
  // Results to hand out instead of the clean compile, one per compile, in order.
  void queueResult(CompileResult result);
  // What every backend's build record says from now on (empty: usable).
  void setRecordProblem(const std::string& problem);
  // The next `count` open() calls fail with `why`.
  void failOpens(int count, const std::string& why);
  // The next `count` open() calls fail as a login the server refused.
  void refuseLogins(int count, const std::string& why);
  // The sources the build record knows read `include`.
  void setReaders(const std::string& include, std::vector<std::string> readers);
  // While held, a compile waits inside the backend until release() or its cancel flag.
  void hold();
  void release();
  // Waits until `n` compiles have started; false after the timeout.
  bool waitForCompiles(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `n` open() calls were made; false after the timeout.
  bool waitForOpens(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<CompileCall> calls() const;
  int opens() const;
  int closes() const;
  // The server:port of each backend the factory made, in order.
  std::vector<std::string> addresses() const;
  bool sawCancel() const;

  // Factory of backends that follow this script.
  korvo::lsp::CompileBackendFactory factory();

 private:
  friend class ScriptedBackend;
  CompileResult compile(const CompileCall& call, korvo::lsp::CompileProgress* progress,
                        const std::atomic<bool>* cancel);
  bool open(std::string* why, bool* refused);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<korvo::basic::MessageCompile>> messages_;
  std::deque<CompileResult> results_;
  std::vector<CompileCall> calls_;
  int failingOpens_ = 0;
  bool refusing_ = false;
  std::string openWhy_;
  std::map<std::string, std::vector<std::string>> readers_;
  bool held_ = false;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<std::string> addresses_;
  bool sawCancel_ = false;
  std::string recordProblem_;
};

// Records every message; tests wait for the ones they expect.
class RecordingSink : public korvo::lsp::MessageSink {
 public:
  void send(const nlohmann::json& message) override;

  using Match = std::function<bool(const nlohmann::json&)>;
  // The n-th (from 1) message that matches, waiting up to the timeout; null when none came.
  nlohmann::json waitFor(const Match& match, std::size_t n = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<nlohmann::json> all(const Match& match) const;
  std::vector<nlohmann::json> all() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> messages_;
};

// Matchers.
RecordingSink::Match responseTo(const nlohmann::json& id);
RecordingSink::Match notification(const std::string& method);
RecordingSink::Match diagnosticsFor(const std::string& uri);

}  // namespace lsp_test
