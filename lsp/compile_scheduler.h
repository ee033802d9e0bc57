#pragma once
// The work of the language server: one compile thread that runs every compile
// against one compile session (the backend) that stays logged in. Saves that
// arrive during a compile are queued and coalesced per file; commands run in
// the order they came. Between compiles the scheduler takes up changed
// settings with a new session, connects again after a broken connection with
// a growing wait, and after the server refused the user or the password logs
// in again only once the settings change.
//
// It knows nothing of the protocol: what it says and does is reported through
// SchedulerEvents, called on the compile thread (and on the caller's thread
// for start() and stop()). No process-wide state; the backend is made by the
// factory it is given.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compile_backend.h"
#include "lsp_settings.h"

namespace korvo::lsp {

// Where the connection stands, as the user sees it.
enum class ConnectionState {
  kConnecting,
  kConnected,
  kCompiling,
  kDisconnected,  // not connected; connecting again in the background
  kRefused,       // the login or the server was refused; nothing is tried until the settings change
  kUnconfigured,  // the settings are incomplete or wrong
};

// The state's name in the status notification: "connecting", "connected", ...
const char* stateName(ConnectionState state);

struct SchedulerStatus {
  ConnectionState state = ConnectionState::kConnecting;
  std::string server, port, environment;  // as resolved; empty when unknown
  std::size_t done = 0, total = 0;        // kCompiling: files done, files in the compile
  std::string reason;                     // kDisconnected, kRefused, kUnconfigured: one line
  std::vector<std::string> fix;           // kRefused, kUnconfigured: setting keys that mend it

  bool operator==(const SchedulerStatus& o) const {
    return state == o.state && server == o.server && port == o.port &&
           environment == o.environment && done == o.done && total == o.total &&
           reason == o.reason && fix == o.fix;
  }
  bool operator!=(const SchedulerStatus& o) const { return !(*this == o); }
};

// Something to tell the user, in words.
struct Notice {
  int type = 3;  // 1 error, 2 warning, 3 information
  std::string text;
  bool show = false;   // to be shown, not only written to the log
  bool setup = false;  // the settings or the login are at fault, and only a change of them mends it
  std::string standardError;  // said on the program's standard error too, when not empty
};

enum class CommandKind { kCompileFolder, kCompileFiles };

struct SchedulerCommand {
  std::uint64_t ticket = 0;  // the caller's name for it, unique while it is queued or runs
  CommandKind kind = CommandKind::kCompileFiles;
  std::vector<std::string> paths;  // the folder, or the files
};

struct CommandOutcome {
  enum class End { kDone, kCancelled, kFailed };
  End end = End::kDone;
  std::string failure;            // kFailed: why, in words
  bool connectionBroken = false;  // kFailed: the connection broke during the compile
  bool noRecord = false;          // kFailed: no build record knows the readers of an include
  std::size_t compiled = 0;
  std::size_t upToDate = 0;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  // Include files named by the command, and how many sources read them.
  std::map<std::string, std::size_t> readersOf;
};

class SchedulerEvents {
 public:
  virtual ~SchedulerEvents() = default;
  virtual void notice(const Notice& notice) = 0;
  // Whenever the state, or the count of a running compile, changes.
  virtual void statusChanged(const SchedulerStatus& status) = 0;
  // The report of a compile to publish: `checked` are the paths whose lack of
  // messages means they are clean, `sources` every file the compile was given
  // or compiled.
  virtual void compiled(const CompileResult& result, const std::vector<std::string>& checked,
                        const std::vector<std::string>& sources) = 0;
  // A command begins to compile; `what` says what in a few words.
  virtual void commandStarted(const SchedulerCommand& command, const std::string& what) = 0;
  virtual void commandProgress(std::uint64_t ticket, std::size_t done, std::size_t total,
                               const std::string& path) = 0;
  // Every command accepted by queueCommand ends here exactly once, unless
  // cancel() took it off the queue or stop() returned it.
  virtual void commandFinished(std::uint64_t ticket, const CommandOutcome& outcome) = 0;
};

struct SchedulerOptions {
  CompileBackendFactory backendFactory;
  // Reconnection: the first attempt comes at once, the next after firstRetry,
  // each later one after twice the wait before, up to maxRetry.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{30000};
};

class CompileScheduler {
 public:
  CompileScheduler(SchedulerEvents& events, SchedulerOptions options);
  ~CompileScheduler();
  CompileScheduler(const CompileScheduler&) = delete;
  CompileScheduler& operator=(const CompileScheduler&) = delete;

  // Starts the compile thread with these settings; compiles keep to the
  // workspace folders. Saves and commands queued before are kept. Once only.
  void start(ProjectSettings settings, std::vector<std::string> workspaceFolders);
  bool started() const { return thread_.joinable(); }

  // A saved (or opened) source: compiled at the next turn, once however often
  // it is saved before.
  void queueSave(const std::string& path);
  void queueCommand(SchedulerCommand command);

  enum class Cancelled { kDequeued, kRunning, kUnknown };
  // kDequeued: the command was waiting and never runs (no commandFinished);
  // kRunning: its compile is asked to stop and it finishes as cancelled.
  Cancelled cancel(std::uint64_t ticket);

  // Settings the client changed; taken up between compiles, with a new
  // session when anything the session depends on differs.
  void changeSettings(ProjectSettings settings);

  // Cancels the running compile and ends the thread; idempotent. Returns the
  // commands that were still waiting: they never run.
  std::vector<std::uint64_t> stop();

 private:
  class Progress;

  // Compile thread.
  void loop();
  bool ensureOpen();
  void applySettings(ProjectSettings changed);
  void failQueued(const std::string& why, bool noRecord = false);
  void compileSaves(std::vector<std::string> paths, std::shared_ptr<std::atomic<bool>> cancel);
  void runCommand(const SchedulerCommand& command, std::shared_ptr<std::atomic<bool>> cancel);
  void connectionBroke(const std::string& failure);
  void warnAboutRecord();
  void say(int type, const std::string& text, bool show, bool setup = false);
  void setStatus(ConnectionState state, std::string reason = {}, std::vector<std::string> fix = {},
                 std::size_t done = 0, std::size_t total = 0);
  void settingsStatus();
  std::string serverName() const;
  std::string settingsOrigin() const;

  SchedulerEvents& events_;
  SchedulerOptions options_;

  struct Queued {
    SchedulerCommand command;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  };

  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> pendingFiles_;  // in the order of their first save
  std::set<std::string> pendingSet_;
  std::deque<Queued> commands_;
  std::optional<ProjectSettings> changedSettings_;  // not yet taken up
  std::optional<std::uint64_t> runningTicket_;      // the command being compiled
  std::shared_ptr<std::atomic<bool>> runningCancel_;

  // Set by start() before the thread runs; the compile thread's afterwards.
  ProjectSettings settings_;
  std::vector<std::string> workspaceFolders_;
  std::unique_ptr<CompileBackend> backend_;
  bool reconnectDue_ = false;
  std::chrono::steady_clock::time_point nextAttempt_;
  std::chrono::milliseconds retryDelay_{0};
  std::string shownOutage_;  // the reason last shown to the user, while disconnected
  std::string brokenWhy_;    // why the connection broke, until the next attempt says more
  // Why the server refused the login; nothing is tried until the settings change.
  std::string refusedWhy_;
  std::string shownRecordProblem_;
  // The compile's own threads report progress too.
  std::mutex statusMutex_;
  SchedulerStatus status_;
  bool statusSent_ = false;

  std::thread thread_;
};

}  // namespace korvo::lsp
