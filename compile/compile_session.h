#pragma once
// CompileSession: one logged-in connection to the appserver that compiles as
// often as asked, for a program that lives longer than one compile (an editor
// integration, say). Open once; then every compileFiles or compileFolder runs
// the pipeline on the same connection and returns that compile's own report.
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
#include <memory>
#include <string>
#include <vector>

#include "compile_driver.h"
#include "environment_info.h"
#include "error_collector.h"

namespace korvo::basic {
class State;
}

namespace korvo::lib_base {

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
};

// How one compile ended.
struct CompileOutcome {
  int status = 0;                 // 0, or -1 as the command-line compile
  bool connectionBroken = false;  // the session is closed now and must be opened again
  bool cancelled = false;
  std::string failure;                  // in words, when status != 0
  korvo::basic::ErrorCollector report;  // messages by path, "NOSOURCE" for those without a file
  std::vector<std::string> compiled;    // paths handed to the server in this compile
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

  // Compiles the files named (sources are preprocessed, other files sent as
  // resources); no expression is applied to them. Files outside the
  // workspace folders get a warning instead.
  CompileOutcome compileFiles(const std::vector<std::string>& paths, CompileObserver* observer,
                              const std::atomic<bool>* cancel);
  // Compiles every file below `folder` that the environment's expression
  // selects and whose real path stays inside it (and inside the workspace).
  CompileOutcome compileFolder(const std::string& folder, CompileObserver* observer,
                               const std::atomic<bool>* cancel);

  // Ends the connection (close notice, state saved). Nothing when closed.
  void close();

  // The messages of the last open.
  const korvo::basic::ErrorCollector& openReport() const { return openReport_; }

 private:
  CompileOutcome run(const CompileSelection& selection, CompileObserver* observer,
                     const std::atomic<bool>* cancel);

  korvo::compile::EnvironmentInfo env_;
  CompileServices services_;
  std::unique_ptr<PlexaCompileMultiThread> connection_;
  korvo::basic::ErrorCollector openReport_;
};

}  // namespace korvo::lib_base
