#include "compile_session.h"

#include <exception>
#include <utility>

#include "korvo_connection_manager.h"
#include "log.h"
#include "state.h"

namespace korvo::lib_base {

namespace {

// The error texts of a report, one after the other.
std::string errorTexts(const korvo::basic::ErrorCollector& report) {
  std::string text;
  for (const std::string& key : report.keys()) {
    for (const auto& message : report.get(key)) {
      if (message.type != korvo::basic::kError) continue;
      if (!text.empty()) text += "; ";
      text += key == kNoSource ? message.message : key + ": " + message.message;
    }
  }
  return text;
}

// Why a compile that ended with a failure failed: the first message without
// a source that is an error (a full file system, a refused build), as the
// report has it.
std::string failureReason(const korvo::basic::ErrorCollector& report) {
  for (const auto& message : report.get(kNoSource)) {
    if (message.type == korvo::basic::kError && !message.message.empty()) return message.message;
  }
  return "The compile failed.";
}

}  // namespace

std::unique_ptr<Connection> tcpConnection(const korvo::compile::EnvironmentInfo& env,
                                          const CompileServices& services) {
  auto connection = std::make_unique<KorvoConnectionManager>(env);
  connection->setStateStore(services.stateStore);
  ConnectionSettings settings;
  settings.waitLimitMs = services.waitLimitMs;
  settings.serverFiles = services.serverFiles;
  connection->configure(settings);
  for (const std::string& folder : services.readableFolders)
    connection->fileService().allowReadsBelow(folder);
  return connection;
}

CompileSession::CompileSession(korvo::compile::EnvironmentInfo env, CompileServices services)
    : env_(std::move(env)), services_(std::move(services)) {}

CompileSession::~CompileSession() { close(); }

bool CompileSession::open(std::string* why) {
  close();
  driver_.reset();
  connection_.reset();
  openReport_.clear();
  openFailure_ = nullptr;
  loginRefused_ = false;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<PlexaCompileMultiThread> driver;
  bool opened = false;
  std::string reason;
  try {
    connection =
        services_.connect ? services_.connect(env_, services_) : tcpConnection(env_, services_);
    driver = std::make_unique<PlexaCompileMultiThread>(*connection);
    driver->setWorkRoot(services_.workRoot);
    opened = driver->prepareCompile();
  } catch (const std::exception& e) {
    // A transport failure or a run-out wait during the login.
    logError(std::string("Error on opening the compile session:") + e.what());
    reason = e.what();
    openFailure_ = std::current_exception();
  }
  if (connection) openReport_ = connection->getCollector();
  if (!opened) {
    loginRefused_ = connection && connection->credentialsRefused();
    if (reason.empty()) reason = errorTexts(openReport_);
    if (reason.empty()) reason = "The server refused the login.";
    if (why != nullptr) *why = reason;
    // A failed login closed what it opened; after an exception the socket
    // goes with the object, without a close notice.
    return false;
  }
  connection_ = std::move(connection);
  driver_ = std::move(driver);
  open_ = true;
  clearBeforeCompile_ = false;
  return true;
}

bool CompileSession::isOpen() const { return open_ && connection_ && connection_->isConnected(); }

const korvo::basic::ErrorCollector& CompileSession::report() const {
  return connection_ ? connection_->getCollector() : openReport_;
}

CompileResult CompileSession::compileFiles(const std::vector<std::string>& paths,
                                           CompileObserver* observer,
                                           const std::atomic<bool>* cancel, RecordUse use) {
  CompileSelection selection;
  selection.kind = CompileSelection::Kind::Paths;
  selection.paths = paths;
  selection.within = services_.workspaceFolders;
  return run(selection, observer, cancel, use);
}

CompileResult CompileSession::compileFolder(const std::string& folder, CompileObserver* observer,
                                            const std::atomic<bool>* cancel, RecordUse use) {
  CompileSelection selection;
  selection.kind = CompileSelection::Kind::Folder;
  selection.path = folder;
  selection.regexText = env_.compileFolderRegex;
  selection.within = services_.workspaceFolders;
  return run(selection, observer, cancel, use);
}

CompileResult CompileSession::compileList(const std::string& listFile, CompileObserver* observer,
                                          const std::atomic<bool>* cancel, RecordUse use) {
  CompileSelection selection;
  selection.kind = CompileSelection::Kind::ListFile;
  selection.path = listFile;
  selection.regexText = env_.compileFolderRegex;
  return run(selection, observer, cancel, use);
}

CompileResult CompileSession::run(const CompileSelection& selection, CompileObserver* observer,
                                  const std::atomic<bool>* cancel, RecordUse use) {
  CompileResult outcome;
  if (!isOpen()) {
    outcome.status = -1;
    outcome.connectionBroken = true;
    outcome.failure = "The compile session is not open.";
    return outcome;
  }
  // Each compile's report is its own; the first one also says what the open did.
  if (clearBeforeCompile_) connection_->clearReport();
  clearBeforeCompile_ = true;
  CompileResult result;
  try {
    RecordOptions record;
    record.record = services_.buildRecord.get();
    record.use = use;
    record.root = services_.recordRoot;
    record.files = services_.recordFiles;
    if (record.root.empty() && selection.kind == CompileSelection::Kind::Folder)
      record.root = selection.path;
    result = driver_->StartMultiThreadCompile(selection, observer, cancel, record);
  } catch (const std::exception& e) {
    logError(std::string("Error in the compile session:") + e.what());
    result.status = -1;
    result.connectionBroken = true;
    result.connectionError = e.what();
  }
  outcome = std::move(result);
  outcome.cancelled = outcome.cancelled && !outcome.connectionBroken;
  const korvo::basic::ErrorCollector& report = connection_->getCollector();
  for (const std::string& key : report.keys()) outcome.messages[key] = report.get(key);
  if (outcome.connectionBroken)
    outcome.failure = "The connection to the server broke: " + outcome.connectionError;
  else if (outcome.cancelled)
    outcome.failure = "The compile was cancelled.";
  else if (outcome.status != 0 && outcome.failure.empty())
    outcome.failure = failureReason(report);
  else if (outcome.status == 0)
    outcome.failure.clear();

  if (outcome.connectionBroken) {
    // Nothing more can be sent on it; the caller opens the session again.
    close();
  }
  return outcome;
}

void CompileSession::close() {
  if (!open_) return;
  open_ = false;
  closeQuietly(*connection_);
}

}  // namespace korvo::lib_base
