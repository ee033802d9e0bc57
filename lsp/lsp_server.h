#pragma once
// The language server's protocol side: answers the client's requests on the
// reading thread and turns what the compile scheduler reports into messages
// of the protocol (diagnostics, progress, status, words for the user). The
// work itself, the compile thread with its queues and the connection, is the
// scheduler's (compile_scheduler.h). Everything the server needs is passed in;
// it has no process-wide state and never touches the process's descriptors.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compile_backend.h"
#include "compile_scheduler.h"
#include "lsp_channel.h"
#include "lsp_settings.h"
#include "navigation.h"

namespace korvo::lsp {

// JSON-RPC and LSP error codes.
enum ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kServerNotInitialized = -32002,
  kRequestFailed = -32803,
  kRequestCancelled = -32800,
};

struct ServerOptions {
  CompileBackendFactory backendFactory;
  EnvironmentLookup environment;  // PLEXAC_* and PLEXAC_PASSWORD
  std::string fallbackFolder;     // project folder when the client names none
  // Where the settings' warnings go besides the client (the program's
  // standard error); nothing when unset.
  std::function<void(const std::string&)> warn;
  std::string version = "0";
  // Reconnection: the first attempt comes at once, the next after firstRetry,
  // each later one after twice the wait before, up to maxRetry.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{30000};
  // Symbols, definition, hover, completion and the rest from the workspace
  // index; none when unset.
  std::optional<NavigationOptions> navigation;
};

class LanguageServer : private SchedulerEvents {
 public:
  LanguageServer(MessageSink& sink, ServerOptions options);
  ~LanguageServer() override;
  LanguageServer(const LanguageServer&) = delete;
  LanguageServer& operator=(const LanguageServer&) = delete;

  // Handles one message body as it came off the channel.
  void handleMessage(const std::string& body);

  bool exitRequested() const { return exitRequested_; }
  // 0 when shutdown came before exit (or before the end of the input), 1 otherwise.
  int exitCode() const { return shutdownReceived_ ? 0 : 1; }

  // Cancels the running compile and ends the compile thread; idempotent.
  void stop();

 private:
  enum class Phase { Uninitialized, Running, ShutDown };

  class ProgressReporter;

  // A command of the client while it is queued or runs.
  struct Command {
    nlohmann::json id;
    nlohmann::json token;  // the client's work-done token, or ours once asked for, or null
    std::shared_ptr<ProgressReporter> progress;
  };

  // Reading thread.
  void handleRequest(const nlohmann::json& id, const std::string& method,
                     const nlohmann::json& params);
  void handleNotification(const std::string& method, const nlohmann::json& params);
  void handleResponse(const nlohmann::json& message);
  nlohmann::json initialize(const nlohmann::json& params);
  void queueDocument(const nlohmann::json& params);
  void executeCommand(const nlohmann::json& id, const nlohmann::json& params);
  void cancelRequest(const nlohmann::json& id);
  void cancelProgress(const nlohmann::json& token);
  void cancelCommand(std::uint64_t ticket);
  void changeConfiguration(const nlohmann::json& params);
  void startCompiling();
  // Asks the client to create a work-done token; `answered` gets whether it
  // did, on the reading thread, when the response comes.
  nlohmann::json requestProgressToken(std::function<void(bool accepted)> answered);

  // What the scheduler reports (on its thread).
  void notice(const Notice& notice) override;
  void statusChanged(const SchedulerStatus& status) override;
  void compiled(const CompileResult& result, const std::vector<std::string>& checked,
                const std::vector<std::string>& sources) override;
  void commandStarted(const SchedulerCommand& command, const std::string& what) override;
  void commandProgress(std::uint64_t ticket, std::size_t done, std::size_t total,
                       const std::string& path) override;
  void commandFinished(std::uint64_t ticket, const CommandOutcome& outcome) override;
  std::optional<Command> commandOf(std::uint64_t ticket, bool remove);

  // Publishes the report: NOSOURCE messages as messages, the others as
  // diagnostics, and an empty list for each path in `checked` without messages.
  // `sources` are the files the compile was given or compiled.
  void publishReport(const CompileResult& result, const std::vector<std::string>& checked,
                     const std::vector<std::string>& sources);
  // Paths other than the compiled files (include files) that a source's last
  // compile reported: the ones no compile reports any more get an empty list.
  void clearOtherPaths(const CompileResult& result, const std::vector<std::string>& checked,
                       const std::vector<std::string>& sources);
  void publishDiagnostics(const std::string& path, const nlohmann::json& diagnostics);

  void respond(const nlohmann::json& id, nlohmann::json result);
  void respondError(const nlohmann::json& id, int code, const std::string& message,
                    nlohmann::json data = nullptr);
  void notify(const std::string& method, nlohmann::json params);
  void showMessage(int type, const std::string& text);
  void logMessage(int type, const std::string& text);

  MessageSink& sink_;
  ServerOptions options_;

  // Reading thread only.
  Phase phase_ = Phase::Uninitialized;
  std::atomic<bool> exitRequested_{false};
  std::atomic<bool> shutdownReceived_{false};

  // Set by initialize before the compile thread starts; read-only afterwards.
  std::string workspaceFolder_;
  std::vector<std::string> workspaceFolders_;
  ProjectSettings initialSettings_;
  bool clientProgress_ = false;
  // The client wants plexac/status and no window/showMessage for setup problems.
  bool statusNotifications_ = false;

  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::map<std::string, std::string> documentUris_;  // path -> the URI the client uses
  std::map<std::uint64_t, Command> commands_;        // by ticket
  std::uint64_t nextTicket_ = 1;
  // Our requests to the client, by the dump of their id: what to do with the answer.
  std::map<std::string, std::function<void(bool accepted)>> awaitedAnswers_;
  long long nextRequestId_ = 1;

  // Compile thread only (the scheduler's callbacks).
  // By source: the other paths its last compile published diagnostics under.
  std::map<std::string, std::set<std::string>> otherPathsBySource_;

  std::unique_ptr<Navigation> navigation_;
  CompileScheduler scheduler_;
};

}  // namespace korvo::lsp
