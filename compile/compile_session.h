#pragma once
// CompileSession: one logged-in connection to the appserver that compiles as
// often as asked. It is the one way in to a compile: plexac opens a session
// for its one compile, plexac-lsp keeps one open for many. Open once; then
// every compileFiles, compileFolder or compileList runs the pipeline on the
// same connection and returns that compile's own report.
//
// Nothing here is process-wide: the state store, the time limit and the
// folder for working files come in through CompileServices, every compile has
// its own queues, flags, gates and working folder, and nothing is written to
// standard output. Sessions in several threads of one process are fully
// independent; one session is used by one thread at a time.
//
// The preprocessor library may print on descriptor 1. The session leaves the
// descriptor alone: a program whose standard output carries a protocol moves
// its channel to a descriptor of its own at start and points 1 elsewhere.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compile_driver.h"
#include "connection.h"
#include "environment_info.h"
#include "error_collector.h"

namespace korvo::basic {
class State;
}

namespace korvo::lib_base {

// Makes the connection of a session from its environment record and services;
// the connection is not open yet.
struct CompileServices;
using ConnectionFactory = std::function<std::unique_ptr<Connection>(
    const korvo::compile::EnvironmentInfo& env, const CompileServices& services)>;

// A TCP connection to the environment's server with the services' state
// store, wait limit and file access: what a session uses when no factory is given.
std::unique_ptr<Connection> tcpConnection(const korvo::compile::EnvironmentInfo& env,
                                          const CompileServices& services);

// What the caller hands to a session.
struct CompileServices {
  // Logins and compile parameters; none: log in every time.
  korvo::basic::State* stateStore = nullptr;
  // Bound of every wait for the server in milliseconds; -1 no limit.
  int waitLimitMs = -1;
  // What the server's file requests may reach.
  ServerFileAccess serverFiles = ServerFileAccess::kTask;
  // Where working folders go; empty: the temporary directory.
  std::string workRoot;
  // The folders compiles keep to (an editor's workspace folders): a file
  // whose real path is outside all of them is reported, never read. Empty:
  // files are taken wherever they are.
  std::vector<std::string> workspaceFolders;
  // Folders below which the server may read from the start (the folder that
  // plexac compiles, which it reads anyway).
  std::vector<std::string> readableFolders;
  // Makes the session's connection; empty: tcpConnection.
  ConnectionFactory connect;
  // The build record of the session's target; none: compiles neither record
  // nor skip, whatever they are asked.
  std::shared_ptr<korvo::buildrecord::BuildRecord> buildRecord;
  // The project's root for the record: paths below it are recorded relative
  // to it. Empty: the folder compiled, for a folder compile; none otherwise.
  std::string recordRoot;
  // The files and the clock as the record sees them; none: the system's.
  std::optional<RecordFiles> recordFiles;
};

class CompileSession {
 public:
  CompileSession(korvo::compile::EnvironmentInfo env, CompileServices services);
  ~CompileSession();
  CompileSession(const CompileSession&) = delete;
  CompileSession& operator=(const CompileSession&) = delete;

  // Connects, logs in (or reuses the stored login), takes the compile
  // parameters and checks the local ones. On failure the reasons are in
  // `why` (when given) and in openReport(), and the session stays closed.
  bool open(std::string* why);
  bool isOpen() const;
  // The exception that ended the last open (a transport failure, a wait that
  // ran out), null when none did. The connection was then dropped without a
  // close notice and the state store was not saved.
  std::exception_ptr openFailure() const { return openFailure_; }
  // Whether the last open failed because the server refused the user name or
  // the password: opening again with the same environment is refused again.
  bool loginRefused() const { return loginRefused_; }

  // Each compile returns its own result; its `messages` are the compile's
  // report, as report() has them after it.
  //
  // Compiles the files named (sources are preprocessed, other files sent as
  // resources); no expression is applied to them. Files outside the
  // workspace folders get a warning instead.
  //
  // `use` says what each compile does with the services' build record.
  CompileResult compileFiles(const std::vector<std::string>& paths, CompileObserver* observer,
                             const std::atomic<bool>* cancel, RecordUse use = RecordUse::kNone);
  // Compiles every file below `folder` that the environment's expression
  // selects and whose real path stays inside it (and inside the workspace).
  CompileResult compileFolder(const std::string& folder, CompileObserver* observer,
                              const std::atomic<bool>* cancel, RecordUse use = RecordUse::kNone);
  // Compiles the files named in the list file, one per line, that the
  // environment's expression selects.
  CompileResult compileList(const std::string& listFile, CompileObserver* observer,
                            const std::atomic<bool>* cancel, RecordUse use = RecordUse::kNone);

  // Ends the connection (close notice, state saved). Nothing when closed.
  void close();

  // The messages of the last open.
  const korvo::basic::ErrorCollector& openReport() const { return openReport_; }
  // The messages since the last compile began, up to now (the close
  // included); for the first compile after an open, those of the open too.
  const korvo::basic::ErrorCollector& report() const;

 private:
  CompileResult run(const CompileSelection& selection, CompileObserver* observer,
                    const std::atomic<bool>* cancel, RecordUse use);

  korvo::compile::EnvironmentInfo env_;
  CompileServices services_;
  // The connection and its driver; kept after a close, so that report()
  // still holds the close's messages.
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<PlexaCompileMultiThread> driver_;
  bool open_ = false;
  // Whether the next compile's report starts empty (not the first after an open).
  bool clearBeforeCompile_ = false;
  korvo::basic::ErrorCollector openReport_;
  std::exception_ptr openFailure_;
  bool loginRefused_ = false;
};

}  // namespace korvo::lib_base
