#include "compile_session.h"

#include <exception>
#include <utility>

#include "log.h"
#include "state.h"

namespace korvo::lib_base {

namespace {

// The error texts of a report, one after the other.
std::string errorTexts(const korvo::basic::ErrorCollector& report) {
  std::string text;
  for (const std::string& key : report.keys()) {
    for (const auto& message : report.get(key)) {
      if (message.type != 0) continue;
      if (!text.empty()) text += "; ";
      text += key == "NOSOURCE" ? message.message : key + ": " + message.message;
    }
  }
  return text;
}

// Why a compile that ended with a failure failed: the first message without
// a source that is an error (a full file system, a refused build), as the
// report has it.
std::string failureReason(const korvo::basic::ErrorCollector& report) {
  for (const auto& message : report.get("NOSOURCE")) {
    if (message.type == 0 && !message.message.empty()) return message.message;
  }
  return "The compile failed.";
}

}  // namespace

CompileSession::CompileSession(korvo::compile::EnvironmentInfo env, CompileServices services)
    : env_(std::move(env)), services_(std::move(services)) {}

CompileSession::~CompileSession() { close(); }

bool CompileSession::open(std::string* why) {
  close();
  openReport_.clear();
  std::unique_ptr<PlexaCompileMultiThread> connection;
  bool opened = false;
  std::string reason;
  try {
    connection = std::make_unique<PlexaCompileMultiThread>(env_);
    connection->setStateStore(services_.stateStore);
    ConnectionSettings settings;
    settings.waitLimitMs = services_.waitLimitMs;
    settings.serverFiles = services_.serverFiles;
    connection->configure(settings);
    connection->setWorkRoot(services_.workRoot);
    opened = connection->prepareCompile();
  } catch (const std::exception& e) {
    // A transport failure or a run-out wait during the login.
    logError(std::string("Error on opening the compile session:") + e.what());
    reason = e.what();
  }
  if (connection) openReport_ = connection->getCollector();
  if (!opened) {
    if (reason.empty()) reason = errorTexts(openReport_);
    if (reason.empty()) reason = "The server refused the login.";
    if (why != nullptr) *why = reason;
    return false;
  }
  connection_ = std::move(connection);
  return true;
}

bool CompileSession::isOpen() const { return connection_ && connection_->isConnected(); }

CompileOutcome CompileSession::compileFiles(const std::vector<std::string>& paths,
                                            CompileObserver* observer,
                                            const std::atomic<bool>* cancel) {
  CompileSelection selection;
  selection.kind = CompileSelection::Kind::Paths;
  selection.paths = paths;
  selection.within = services_.workspaceFolders;
  return run(selection, observer, cancel);
}

CompileOutcome CompileSession::compileFolder(const std::string& folder, CompileObserver* observer,
                                             const std::atomic<bool>* cancel) {
  CompileSelection selection;
  selection.kind = CompileSelection::Kind::Folder;
  selection.path = folder;
  selection.regexText = env_.compileFolderRegex;
  selection.within = services_.workspaceFolders;
  return run(selection, observer, cancel);
}

CompileOutcome CompileSession::run(const CompileSelection& selection, CompileObserver* observer,
                                   const std::atomic<bool>* cancel) {
  CompileOutcome outcome;
  if (!isOpen()) {
    outcome.status = -1;
    outcome.connectionBroken = true;
    outcome.failure = "The compile session is not open.";
    return outcome;
  }
  // Each compile's report is its own.
  connection_->clearReport();
  PipelineResult result;
  try {
    result = connection_->StartMultiThreadCompile(selection, observer, cancel);
  } catch (const std::exception& e) {
    logError(std::string("Error in the compile session:") + e.what());
    result.status = -1;
    result.connectionBroken = true;
    result.connectionError = e.what();
  }
  outcome.status = result.status;
  outcome.connectionBroken = result.connectionBroken;
  outcome.cancelled = result.cancelled && !result.connectionBroken;
  outcome.compiled = std::move(result.compiled);
  outcome.report = connection_->getCollector();
  if (result.connectionBroken)
    outcome.failure = "The connection to the server broke: " + result.connectionError;
  else if (outcome.cancelled)
    outcome.failure = "The compile was cancelled.";
  else if (result.status != 0)
    outcome.failure = result.walkError.empty() ? failureReason(outcome.report) : result.walkError;

  if (result.connectionBroken) {
    // Nothing more can be sent on it; the caller opens the session again.
    close();
  }
  return outcome;
}

void CompileSession::close() {
  if (!connection_) return;
  try {
    connection_->close();
  } catch (const std::exception& e) {
    logError(std::string("Error on close:") + e.what());
  }
  connection_.reset();
}

}  // namespace korvo::lib_base
