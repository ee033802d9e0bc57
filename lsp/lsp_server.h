#pragma once
// The language server: answers the client's requests on the reading thread
// and runs every compile on one compile thread of its own, against one
// compile session that stays logged in. Saves that arrive during a compile
// are queued and coalesced per file; the requests of the client are answered
// at once. Settings the client changes are taken up between compiles, with a
// new session. Everything the server needs is passed in; it has no process-wide
// state and never touches the process's descriptors.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compile_backend.h"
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
  // How long a command waits for the client to accept its progress token.
  std::chrono::milliseconds progressCreateWait{2000};
  // Symbols, definition, hover, completion and the rest from the workspace
  // index; none when unset.
  std::optional<NavigationOptions> navigation;
};

class LanguageServer {
 public:
  LanguageServer(MessageSink& sink, ServerOptions options);
  ~LanguageServer();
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

  struct Command {
    nlohmann::json id;
    std::string name;                // plexac.compileFolder or plexac.compileFiles
    std::vector<std::string> paths;  // the folder, or the files
    nlohmann::json token;            // work-done token of the client, or null
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  };

  class ProgressReporter;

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
  void changeConfiguration(const nlohmann::json& params);
  void startCompileThread();

  // Compile thread.
  void compileLoop();
  bool ensureOpen();
  // Takes up settings changed by the client: a new session when they differ.
  void applySettings(ProjectSettings changed);
  void failQueuedCommands(const std::string& why);
  void compilePending(std::vector<std::string> paths, std::shared_ptr<std::atomic<bool>> cancel);
  void runCommand(Command command);
  nlohmann::json createProgressToken();
  void connectionBroke(const std::string& failure);
  // Says once (standard error and the client) why the build record is not
  // used, when the backend's reason is new.
  void warnAboutRecord();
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
  void respondError(const nlohmann::json& id, int code, const std::string& message);
  void notify(const std::string& method, nlohmann::json params);
  void showMessage(int type, const std::string& text);
  void logMessage(int type, const std::string& text);
  std::string serverName() const;
  // Where the server's address came from, for the user who wonders why it is that one.
  std::string settingsOrigin() const;

  MessageSink& sink_;
  ServerOptions options_;

  // Reading thread only.
  Phase phase_ = Phase::Uninitialized;
  std::atomic<bool> exitRequested_{false};
  std::atomic<bool> shutdownReceived_{false};

  // Set by initialize before the compile thread starts; read-only afterwards.
  std::string workspaceFolder_;
  std::vector<std::string> workspaceFolders_;  // what compiles keep to
  bool clientProgress_ = false;

  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> pendingFiles_;  // in the order of their first save
  std::set<std::string> pendingSet_;
  std::deque<Command> commands_;
  std::optional<ProjectSettings> changedSettings_;  // from the client, not yet taken up
  nlohmann::json runningId_;                        // the command being compiled, or null
  nlohmann::json runningToken_;
  std::shared_ptr<std::atomic<bool>> runningCancel_;
  std::map<std::string, std::string> documentUris_;  // path -> the URI the client uses
  std::map<std::string, int>
      answeredRequests_;  // our requests to the client: 0 waiting, 1 accepted, -1 refused
  std::condition_variable answered_;
  long long nextRequestId_ = 1;

  // Compile thread only, once it runs (initialize sets them before).
  ProjectSettings settings_;
  std::unique_ptr<CompileBackend> backend_;
  bool reconnectDue_ = false;
  std::chrono::steady_clock::time_point nextAttempt_;
  std::chrono::milliseconds retryDelay_{0};
  std::string shownOutage_;  // the reason last shown to the user, while disconnected
  std::string brokenWhy_;    // why the connection broke, until the next attempt says more
  // By source: the other paths its last compile published diagnostics under.
  std::map<std::string, std::set<std::string>> otherPathsBySource_;
  bool settingsShown_ = false;
  std::string shownRecordProblem_;  // the build record's problem last said, or empty

  std::thread compileThread_;
  std::unique_ptr<Navigation> navigation_;
};

}  // namespace korvo::lsp
