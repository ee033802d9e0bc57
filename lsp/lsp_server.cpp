#include "lsp_server.h"

#include <algorithm>

#include "diagnostics.h"

namespace korvo::lsp {

using nlohmann::json;

namespace {

constexpr int kMessageError = 1;
constexpr int kMessageWarning = 2;
constexpr int kMessageInfo = 3;

const char* const kCompileFolder = "plexac.compileFolder";
const char* const kCompileFiles = "plexac.compileFiles";

bool validId(const json& id) { return id.is_string() || id.is_number_integer(); }

// A command argument: a file: URI or a local path.
std::optional<std::string> argumentPath(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.rfind("file:", 0) == 0) return pathFromUri(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// Deepest nesting of arrays and objects a message may have. Real messages
// stay far below it; the value's own operations (copy, compare, print) recurse
// once per level, so an unbounded depth would end the server on its stack.
constexpr std::size_t kMaxJsonDepth = 256;

// True when the arrays and objects of `body` nest deeper than `limit`. A scan
// of the bytes that only follows strings, so it costs no stack and no memory
// whatever the input; whether the text is JSON at all is the parser's matter.
bool nestedTooDeep(const std::string& body, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The client's workspace folders, in its order; `first` (the project folder
// the settings were read for) when it names none.
std::vector<std::string> workspaceFoldersOf(const json& params, const std::string& first) {
  std::vector<std::string> folders;
  const auto listed = params.find("workspaceFolders");
  if (listed != params.end() && listed->is_array()) {
    for (const json& entry : *listed) {
      if (!entry.is_object() || !entry.contains("uri") || !entry["uri"].is_string()) continue;
      if (auto path = pathFromUri(entry["uri"].get<std::string>())) folders.push_back(*path);
    }
  }
  if (std::find(folders.begin(), folders.end(), first) == folders.end())
    folders.insert(folders.begin(), first);
  return folders;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return text;
}

}  // namespace

// Work-done progress of one command, fed from the compile's threads.
class LanguageServer::ProgressReporter : public CompileProgress {
 public:
  ProgressReporter(LanguageServer& server, json token)
      : server_(server), token_(std::move(token)) {}

  void begin(const std::string& title, const std::string& what) {
    send({{"kind", "begin"},
          {"title", title},
          {"cancellable", true},
          {"message", what},
          {"percentage", 0}});
  }
  void total(std::size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = n;
  }
  void fileDone(std::size_t done, std::size_t total, const std::string& path) override {
    json value = {{"kind", "report"}, {"message", path}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (total > 0) total_ = total;
      if (total_ > 0) {
        const unsigned percentage =
            static_cast<unsigned>(std::min<std::size_t>(done * 100 / total_, 100));
        lastPercentage_ = std::max(lastPercentage_, percentage);
        value["percentage"] = lastPercentage_;
      }
    }
    send(std::move(value));
  }
  void end(const std::string& what) { send({{"kind", "end"}, {"message", what}}); }

 private:
  void send(json value) {
    if (token_.is_null()) return;
    server_.notify("$/progress", {{"token", token_}, {"value", std::move(value)}});
  }
  LanguageServer& server_;
  json token_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  unsigned lastPercentage_ = 0;
};

LanguageServer::LanguageServer(MessageSink& sink, ServerOptions options)
    : sink_(sink), options_(std::move(options)) {
  if (options_.navigation) navigation_ = std::make_unique<Navigation>(sink_, *options_.navigation);
}

LanguageServer::~LanguageServer() { stop(); }

// ---------------------------------------------------------------------------
// Reading thread

void LanguageServer::handleMessage(const std::string& body) {
  if (nestedTooDeep(body, kMaxJsonDepth)) {
    respondError(nullptr, kParseError,
                 "Parse error: arrays and objects nested deeper than " +
                     std::to_string(kMaxJsonDepth) + " levels");
    return;
  }
  json message;
  try {
    message = json::parse(body);
  } catch (const json::parse_error& e) {
    respondError(nullptr, kParseError, std::string("Parse error: ") + e.what());
    return;
  }
  if (!message.is_object()) {
    respondError(nullptr, kInvalidRequest, "Invalid request: a message must be a JSON object");
    return;
  }
  const auto idIt = message.find("id");
  const bool hasId = idIt != message.end();
  if (hasId && !validId(*idIt) && !idIt->is_null()) {
    respondError(nullptr, kInvalidRequest, "Invalid request: the id must be a number or a string");
    return;
  }
  const json id = hasId ? *idIt : json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    respondError(id, kInvalidRequest, "Invalid request: \"jsonrpc\" must be \"2.0\"");
    return;
  }
  const auto method = message.find("method");
  if (method == message.end()) {
    if (hasId && (message.contains("result") || message.contains("error"))) {
      handleResponse(message);
    } else {
      respondError(id, kInvalidRequest, "Invalid request: no method");
    }
    return;
  }
  if (!method->is_string()) {
    respondError(id, kInvalidRequest, "Invalid request: the method must be a string");
    return;
  }
  const json params = message.value("params", json(nullptr));
  if (!params.is_null() && !params.is_object() && !params.is_array()) {
    respondError(id, kInvalidRequest, "Invalid request: params must be an object or an array");
    return;
  }
  if (hasId) {
    if (id.is_null()) {
      respondError(nullptr, kInvalidRequest,
                   "Invalid request: the id must be a number or a string");
      return;
    }
    handleRequest(id, method->get<std::string>(), params);
  } else {
    handleNotification(method->get<std::string>(), params);
  }
}

void LanguageServer::handleRequest(const json& id, const std::string& method, const json& params) {
  if (phase_ == Phase::Uninitialized) {
    if (method == "initialize") {
      if (!params.is_object()) {
        respondError(id, kInvalidParams, "initialize needs its parameters");
        return;
      }
      respond(id, initialize(params));
      phase_ = Phase::Running;
    } else {
      respondError(id, kServerNotInitialized, "The server is not initialized yet");
    }
    return;
  }
  if (phase_ == Phase::ShutDown) {
    respondError(id, kInvalidRequest, "Invalid request: the server is shutting down");
    return;
  }
  if (method == "initialize") {
    respondError(id, kInvalidRequest, "Invalid request: the server is already initialized");
  } else if (method == "shutdown") {
    phase_ = Phase::ShutDown;
    shutdownReceived_ = true;
    stop();
    respond(id, nullptr);
  } else if (method == "workspace/executeCommand") {
    executeCommand(id, params);
  } else if (navigation_ && navigation_->handleRequest(id, method, params)) {
    // answered by the navigation
  } else {
    respondError(id, kMethodNotFound, "Method not found: " + method);
  }
}

void LanguageServer::handleNotification(const std::string& method, const json& params) {
  if (method == "exit") {
    stop();
    exitRequested_ = true;
    return;
  }
  if (phase_ != Phase::Running) return;  // dropped before initialize and after shutdown
  if (navigation_) navigation_->handleNotification(method, params);
  if (method == "initialized") {
    startCompileThread();
    if (navigation_) navigation_->start();
  } else if (method == "textDocument/didOpen" || method == "textDocument/didSave") {
    queueDocument(params);
  } else if (method == "textDocument/didClose") {
    // The diagnostics describe the file on disk and stay; a queued compile of
    // the file still runs.
  } else if (method == "$/cancelRequest") {
    if (params.is_object() && params.contains("id") && validId(params["id"]))
      cancelRequest(params["id"]);
  } else if (method == "window/workDoneProgress/cancel") {
    if (params.is_object() && params.contains("token")) cancelProgress(params["token"]);
  } else if (method == "workspace/didChangeConfiguration") {
    changeConfiguration(params);
  }
  // Other notifications are ignored.
}

void LanguageServer::handleResponse(const json& message) {
  if (navigation_ && navigation_->handleResponse(message)) return;
  const json& id = message["id"];
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = id.dump();
  auto it = answeredRequests_.find(key);
  if (it == answeredRequests_.end()) return;  // not ours, or too late
  it->second = message.contains("error") ? -1 : 1;
  answered_.notify_all();
}

json LanguageServer::initialize(const json& params) {
  std::string folder;
  if (params.contains("workspaceFolders") && params["workspaceFolders"].is_array() &&
      !params["workspaceFolders"].empty() && params["workspaceFolders"][0].is_object()) {
    const json& first = params["workspaceFolders"][0];
    if (first.contains("uri") && first["uri"].is_string()) {
      folder = pathFromUri(first["uri"].get<std::string>()).value_or("");
    }
  }
  if (folder.empty() && params.contains("rootUri") && params["rootUri"].is_string()) {
    folder = pathFromUri(params["rootUri"].get<std::string>()).value_or("");
  }
  if (folder.empty() && params.contains("rootPath") && params["rootPath"].is_string()) {
    folder = params["rootPath"].get<std::string>();
  }
  if (folder.empty()) folder = options_.fallbackFolder;

  clientProgress_ =
      params.contains("capabilities") && params["capabilities"].is_object() &&
      params["capabilities"].value(json::json_pointer("/window/workDoneProgress"), false);
  settings_ = resolveSettings(params.value("initializationOptions", json(nullptr)), folder,
                              options_.environment);
  workspaceFolders_ = workspaceFoldersOf(params, folder);
  workspaceFolder_ = settings_.workspaceFolder;

  json answer = {
      {"capabilities",
       {{"textDocumentSync",
         {{"openClose", true}, {"change", 0}, {"save", {{"includeText", false}}}}},
        {"executeCommandProvider",
         {{"commands", {kCompileFolder, kCompileFiles}}, {"workDoneProgress", true}}}}},
      {"serverInfo", {{"name", "plexac-lsp"}, {"version", options_.version}}},
  };
  if (navigation_) {
    navigation_->configure(settings_, workspaceFolders_);
    answer["capabilities"].update(navigation_->capabilities(params), true);
  }
  return answer;
}

void LanguageServer::queueDocument(const json& params) {
  if (!params.is_object() || !params.contains("textDocument") ||
      !params["textDocument"].is_object())
    return;
  const json& document = params["textDocument"];
  if (!document.contains("uri") || !document["uri"].is_string()) return;
  const std::string uri = document["uri"].get<std::string>();
  const auto path = pathFromUri(uri);
  if (!path || !isCompiledSource(*path)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  documentUris_[*path] = uri;
  if (pendingSet_.insert(*path).second) pendingFiles_.push_back(*path);
  wake_.notify_all();
}

void LanguageServer::executeCommand(const json& id, const json& params) {
  if (!params.is_object() || !params.contains("command") || !params["command"].is_string()) {
    respondError(id, kInvalidParams, "workspace/executeCommand needs a command");
    return;
  }
  Command command;
  command.id = id;
  command.name = params["command"].get<std::string>();
  if (params.contains("workDoneToken") &&
      (params["workDoneToken"].is_string() || params["workDoneToken"].is_number_integer())) {
    command.token = params["workDoneToken"];
  }
  json arguments = params.value("arguments", json::array());
  if (!arguments.is_array()) {
    respondError(id, kInvalidParams, "The arguments of " + command.name + " must be an array");
    return;
  }
  // Paths may come one per argument or as one array.
  if (arguments.size() == 1 && arguments[0].is_array()) arguments = arguments[0];
  for (const json& a : arguments) {
    const auto path = argumentPath(a);
    if (!path) {
      respondError(id, kInvalidParams, "Not a file path or file: URI: " + a.dump());
      return;
    }
    std::string p = *path;
    if (p[0] != '/' && !workspaceFolder_.empty()) p = workspaceFolder_ + "/" + p;
    command.paths.push_back(p);
  }
  if (command.name == kCompileFolder) {
    if (command.paths.empty() && !workspaceFolder_.empty()) {
      command.paths.push_back(workspaceFolder_);
    }
    if (command.paths.size() != 1) {
      respondError(id, kInvalidParams, std::string(kCompileFolder) + " takes one folder");
      return;
    }
  } else if (command.name == kCompileFiles) {
    if (command.paths.empty()) {
      respondError(id, kInvalidParams, std::string(kCompileFiles) + " takes one or more files");
      return;
    }
  } else {
    respondError(id, kInvalidParams, "Unknown command: " + command.name);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(std::move(command));
  wake_.notify_all();
}

void LanguageServer::cancelRequest(const json& id) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->id == id) {
      commands_.erase(it);
      lock.unlock();
      respondError(id, kRequestCancelled, "Request cancelled");
      return;
    }
  }
  if (runningId_ == id && runningCancel_) *runningCancel_ = true;
}

void LanguageServer::cancelProgress(const json& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!runningToken_.is_null() && runningToken_ == token && runningCancel_) *runningCancel_ = true;
}

// The client's settings, in the form of initializationOptions, under the key
// "plexac" of the notification's settings. They replace the ones given at
// initialize; the compile thread takes them up between compiles. Settings
// without that key are some other tool's (clients send theirs, often empty,
// unasked) and change nothing.
void LanguageServer::changeConfiguration(const json& params) {
  if (!params.is_object() || !params.contains("settings") || !params["settings"].is_object())
    return;
  const json& settings = params["settings"];
  const auto ours = settings.find("plexac");
  if (ours == settings.end() || !ours->is_object()) return;
  ProjectSettings changed = resolveSettings(*ours, workspaceFolder_, options_.environment);
  std::lock_guard<std::mutex> lock(mutex_);
  changedSettings_ = std::move(changed);
  wake_.notify_all();
}

void LanguageServer::startCompileThread() {
  if (compileThread_.joinable()) return;
  if (!settings_.warnings.empty()) {
    for (const std::string& w : settings_.warnings)
      if (options_.warn) options_.warn(w);
    showMessage(kMessageWarning, "plexac-lsp: " + joinLines(settings_.warnings));
  }
  if (!settings_.usable()) {
    showMessage(kMessageError, "plexac-lsp cannot compile: " + joinLines(settings_.problems));
    settingsShown_ = true;
  }
  reconnectDue_ = settings_.usable();
  nextAttempt_ = std::chrono::steady_clock::now();
  retryDelay_ = std::chrono::milliseconds(0);
  compileThread_ = std::thread([this] { compileLoop(); });
}

void LanguageServer::stop() {
  std::deque<Command> abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (runningCancel_) *runningCancel_ = true;
    abandoned.swap(commands_);
    wake_.notify_all();
    answered_.notify_all();
  }
  for (const Command& c : abandoned)
    respondError(c.id, kRequestCancelled, "Request cancelled: the server is shutting down");
  if (compileThread_.joinable() && compileThread_.get_id() != std::this_thread::get_id()) {
    compileThread_.join();
  }
  if (navigation_) navigation_->stop();
}

// ---------------------------------------------------------------------------
// Compile thread

void LanguageServer::compileLoop() {
  std::optional<ProjectSettings> changed;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopping_ || changedSettings_) break;
        const bool work = !pendingFiles_.empty() || !commands_.empty();
        const bool open = backend_ && backend_->isOpen();
        if (reconnectDue_ && !open) {
          if (std::chrono::steady_clock::now() >= nextAttempt_) break;
          wake_.wait_until(lock, nextAttempt_);
          continue;
        }
        if (work) break;
        wake_.wait(lock);
      }
      if (stopping_) break;
      changed.swap(changedSettings_);
    }
    if (changed) {
      applySettings(std::move(*changed));
      changed.reset();
      continue;
    }
    if (!ensureOpen()) continue;

    std::vector<std::string> files;
    Command command;
    bool haveCommand = false;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;  // stop() came while connecting
      if (!pendingFiles_.empty()) {
        files.swap(pendingFiles_);
        pendingSet_.clear();
        runningId_ = nullptr;
        runningToken_ = nullptr;
        runningCancel_ = cancel;
      } else if (!commands_.empty()) {
        command = std::move(commands_.front());
        commands_.pop_front();
        haveCommand = true;
        runningId_ = command.id;
        runningToken_ = command.token;
        runningCancel_ = command.cancel;
      } else {
        continue;
      }
    }
    if (haveCommand) {
      runCommand(std::move(command));
    } else {
      compilePending(std::move(files), cancel);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    runningId_ = nullptr;
    runningToken_ = nullptr;
    runningCancel_.reset();
  }
  if (backend_) backend_->close();
  backend_.reset();
}

void LanguageServer::applySettings(ProjectSettings changed) {
  const auto same = [](const ProjectSettings& a, const ProjectSettings& b) {
    return a.server == b.server && a.port == b.port && a.environment == b.environment &&
           a.user == b.user && a.build == b.build && a.include == b.include &&
           a.password == b.password && a.problems == b.problems;
  };
  if (same(settings_, changed)) {
    // Nothing that the session depends on; the next folder compile uses the switch.
    settings_.incremental = changed.incremental;
    return;
  }
  if (backend_) backend_->close();
  backend_.reset();
  settings_ = std::move(changed);
  shownOutage_.clear();
  brokenWhy_.clear();
  retryDelay_ = std::chrono::milliseconds(0);
  nextAttempt_ = std::chrono::steady_clock::now();
  reconnectDue_ = settings_.usable();
  if (settings_.usable()) {
    logMessage(kMessageInfo, "The settings changed: connecting to " + serverName() +
                                 ", environment " + settings_.environment + ".");
  } else {
    showMessage(kMessageError, "plexac-lsp cannot compile: " + joinLines(settings_.problems));
  }
}

bool LanguageServer::ensureOpen() {
  if (!settings_.usable()) {
    // Nothing can be compiled with these settings; say so once per save or command.
    std::vector<std::string> files;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files.swap(pendingFiles_);
      pendingSet_.clear();
    }
    for (const auto& f : files)
      logMessage(kMessageError, "Not compiled: " + f + ": the settings are incomplete.");
    failQueuedCommands("plexac-lsp cannot compile: " + joinLines(settings_.problems));
    return false;
  }
  if (backend_ && backend_->isOpen()) return true;
  if (!backend_) {
    // Sources never leave the workspace: the session keeps to its folders.
    ProjectSettings session = settings_;
    session.workspaceFolders = workspaceFolders_;
    backend_ = options_.backendFactory(session);
  }
  std::string why;
  if (backend_ && backend_->open(&why)) {
    if (!shownOutage_.empty())
      showMessage(kMessageInfo, "plexac-lsp: connected to " + serverName() + " again.");
    else if (!brokenWhy_.empty())
      logMessage(kMessageInfo, "The connection to " + serverName() + " broke (" + brokenWhy_ +
                                   ") and was made again at once.");
    brokenWhy_.clear();
    logMessage(kMessageInfo,
               "Connected to " + serverName() + ", environment " + settings_.environment + ".");
    shownOutage_.clear();
    reconnectDue_ = false;
    retryDelay_ = std::chrono::milliseconds(0);
    warnAboutRecord();
    return true;
  }
  if (backend_) backend_->close();
  if (!backend_) why = "no compile session could be made";
  backend_.reset();
  if (why.empty()) why = "the server refused the connection without a reason";
  retryDelay_ =
      retryDelay_.count() == 0 ? options_.firstRetry : std::min(retryDelay_ * 2, options_.maxRetry);
  reconnectDue_ = true;
  nextAttempt_ = std::chrono::steady_clock::now() + retryDelay_;
  const std::string text = "plexac-lsp: not connected to " + serverName() + ": " + why;
  if (!brokenWhy_.empty()) {
    // The connection broke and cannot be made again: one message for both.
    showMessage(kMessageError, "plexac-lsp: disconnected from " + serverName() + ": " + brokenWhy_ +
                                   "; connecting again fails: " + why +
                                   ". Diagnostics shown so far stay; connecting again in the "
                                   "background.");
    brokenWhy_.clear();
    shownOutage_ = why;
  } else if (why != shownOutage_) {
    showMessage(kMessageError, text + " (" + settingsOrigin() +
                                   "). Diagnostics shown so far stay; connecting again in the "
                                   "background.");
    shownOutage_ = why;
  }
  logMessage(kMessageError,
             text + "; next attempt in " + std::to_string(retryDelay_.count()) + " ms.");
  failQueuedCommands("Not connected to " + serverName() + ": " + why);
  return false;
}

void LanguageServer::failQueuedCommands(const std::string& why) {
  std::deque<Command> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed.swap(commands_);
  }
  for (const Command& c : failed) respondError(c.id, kRequestFailed, why);
}

void LanguageServer::compilePending(std::vector<std::string> paths,
                                    std::shared_ptr<std::atomic<bool>> cancel) {
  // A save is always compiled; what the server acknowledges is recorded.
  CompileResult result =
      backend_->compileFiles(paths, nullptr, cancel.get(), RecordUse::kRecordOnly);
  warnAboutRecord();
  if (result.connectionBroken) {
    // Compiled again once connected; nothing is published meanwhile.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::string> again;
      for (const auto& p : paths) {
        if (pendingSet_.insert(p).second) again.push_back(p);
      }
      again.insert(again.end(), pendingFiles_.begin(), pendingFiles_.end());
      pendingFiles_.swap(again);
    }
    connectionBroke(result.failure);
    return;
  }
  if (result.cancelled) return;  // only when the server stops
  publishReport(result, result.status == 0 ? paths : std::vector<std::string>(), paths);
  if (result.status != 0) {
    showMessage(kMessageError,
                "plexac-lsp: the compile failed: " +
                    (result.failure.empty() ? std::string("no reason given") : result.failure));
  }
}

void LanguageServer::runCommand(Command command) {
  json token = command.token;
  if (token.is_null() && clientProgress_) token = createProgressToken();
  ProgressReporter progress(*this, token);
  const bool folder = command.name == kCompileFolder;
  progress.begin(folder ? "Compiling the folder" : "Compiling files",
                 folder ? command.paths.front() : std::to_string(command.paths.size()) + " files");

  // A folder compile skips what is up to date unless the settings say no; the
  // files named are always compiled.
  const RecordUse use =
      folder && settings_.incremental ? RecordUse::kIncremental : RecordUse::kRecordOnly;
  CompileResult result =
      folder ? backend_->compileFolder(command.paths.front(), &progress, command.cancel.get(), use)
             : backend_->compileFiles(command.paths, &progress, command.cancel.get(), use);
  warnAboutRecord();
  std::size_t errors = 0, warnings = 0;
  for (const auto& [key, list] : result.messages) {
    for (const auto& m : list) (m.type == korvo::basic::kError ? errors : warnings) += 1;
  }
  if (result.connectionBroken) {
    progress.end("The connection broke");
    respondError(command.id, kRequestFailed,
                 "The connection to " + serverName() + " broke: " + result.failure);
    connectionBroke(result.failure);
    return;
  }
  // Whatever was compiled before a cancellation is published too, and the
  // files skipped as up to date with the messages of their last compile.
  std::vector<std::string> handled = result.compiled;
  handled.insert(handled.end(), result.upToDate.begin(), result.upToDate.end());
  std::vector<std::string> checked = handled;
  if (!folder && result.status == 0 && !result.cancelled) checked = command.paths;
  std::vector<std::string> sources = handled;
  if (!folder) sources.insert(sources.end(), command.paths.begin(), command.paths.end());
  publishReport(result, checked, sources);
  if (result.cancelled) {
    progress.end("Cancelled");
    respondError(command.id, kRequestCancelled, "Request cancelled");
    return;
  }
  if (result.status != 0) {
    progress.end("Failed");
    respondError(command.id, kRequestFailed,
                 result.failure.empty() ? std::string("The compile failed") : result.failure);
    return;
  }
  const std::string upToDate = result.upToDate.empty()
                                   ? std::string()
                                   : std::to_string(result.upToDate.size()) + " up to date, ";
  progress.end(std::to_string(result.compiled.size()) + " compiled, " + upToDate +
               std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings");
  respond(command.id, {{"status", result.status},
                       {"compiled", result.compiled.size()},
                       {"upToDate", result.upToDate.size()},
                       {"errors", errors},
                       {"warnings", warnings}});
}

json LanguageServer::createProgressToken() {
  std::unique_lock<std::mutex> lock(mutex_);
  const long long n = nextRequestId_++;
  const json token = "plexac-progress-" + std::to_string(n);
  const json id = "plexac-" + std::to_string(n);
  answeredRequests_.emplace(id.dump(), 0);
  lock.unlock();
  sink_.send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "window/workDoneProgress/create"},
              {"params", {{"token", token}}}});
  lock.lock();
  // The response sets the entry to 1 (accepted) or -1 (refused).
  answered_.wait_for(lock, options_.progressCreateWait,
                     [&] { return stopping_ || answeredRequests_[id.dump()] != 0; });
  const bool accepted = answeredRequests_[id.dump()] == 1;
  answeredRequests_.erase(id.dump());
  return accepted ? token : json(nullptr);
}

void LanguageServer::warnAboutRecord() {
  const std::string problem = backend_ ? backend_->recordProblem() : std::string();
  if (problem == shownRecordProblem_) return;
  shownRecordProblem_ = problem;
  if (problem.empty()) return;
  const std::string text = problem + "; every file is compiled, none is skipped as up to date.";
  if (options_.warn) options_.warn(text);
  showMessage(kMessageWarning, "plexac-lsp: " + text);
}

void LanguageServer::connectionBroke(const std::string& failure) {
  if (backend_) backend_->close();
  backend_.reset();  // a fresh session for the next attempt
  // Said once the first attempt to connect again has failed, with its reason
  // too; an attempt that succeeds makes it a line in the log.
  brokenWhy_ = failure.empty() ? std::string("the connection broke") : failure;
  shownOutage_.clear();
  reconnectDue_ = true;
  nextAttempt_ = std::chrono::steady_clock::now();  // the first attempt at once, then backing off
  retryDelay_ = std::chrono::milliseconds(0);
}

void LanguageServer::publishReport(const CompileResult& result,
                                   const std::vector<std::string>& checked,
                                   const std::vector<std::string>& sources) {
  for (const auto& [key, list] : result.messages) {
    if (key != korvo::basic::kNoSource) continue;
    for (const auto& m : list) {
      const std::string text = "plexac: " + korvo::basic::asUtf8(m.message);
      if (m.type == korvo::basic::kError) showMessage(kMessageError, text);
      logMessage(m.type == korvo::basic::kError ? kMessageError : kMessageWarning, text);
    }
  }
  for (const auto& [key, list] : result.messages) {
    if (key == korvo::basic::kNoSource) continue;
    publishDiagnostics(key, toDiagnostics(list));
  }
  for (const auto& path : checked) {
    if (result.messages.count(path) == 0) publishDiagnostics(path, json::array());
  }
  clearOtherPaths(result, checked, sources);
}

void LanguageServer::clearOtherPaths(const CompileResult& result,
                                     const std::vector<std::string>& checked,
                                     const std::vector<std::string>& sources) {
  std::set<std::string> compiled(sources.begin(), sources.end());
  compiled.insert(checked.begin(), checked.end());
  const std::set<std::string> whole(checked.begin(), checked.end());
  std::set<std::string> others;  // reported now under a path this compile did not compile
  for (const auto& entry : result.messages) {
    if (entry.first != korvo::basic::kNoSource && compiled.count(entry.first) == 0)
      others.insert(entry.first);
  }
  // A source checked whole replaces what it published before; one cut short
  // only adds, since the rest of its report is unknown.
  std::set<std::string> dropped;
  for (const auto& source : compiled) {
    std::set<std::string>& published = otherPathsBySource_[source];
    if (whole.count(source) != 0) {
      for (const auto& path : published) {
        if (others.count(path) == 0) dropped.insert(path);
      }
      published = others;
    } else {
      published.insert(others.begin(), others.end());
    }
    if (published.empty()) otherPathsBySource_.erase(source);
  }
  for (const auto& path : dropped) {
    if (compiled.count(path) != 0) continue;  // published above as a file of its own
    bool stillReported = false;
    for (const auto& entry : otherPathsBySource_) stillReported |= entry.second.count(path) != 0;
    if (!stillReported) publishDiagnostics(path, json::array());
  }
}

void LanguageServer::publishDiagnostics(const std::string& path, const json& diagnostics) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = settings_.workspaceFolder + "/" + path;
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documentUris_.find(absolute);
    uri = it != documentUris_.end() ? it->second : uriFromPath(korvo::basic::asUtf8(absolute));
  }
  notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", diagnostics}});
}

// ---------------------------------------------------------------------------
// Output

void LanguageServer::respond(const json& id, json result) {
  sink_.send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void LanguageServer::respondError(const json& id, int code, const std::string& message) {
  sink_.send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void LanguageServer::notify(const std::string& method, json params) {
  sink_.send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void LanguageServer::showMessage(int type, const std::string& text) {
  notify("window/showMessage", {{"type", type}, {"message", text}});
}

void LanguageServer::logMessage(int type, const std::string& text) {
  notify("window/logMessage", {{"type", type}, {"message", text}});
}

std::string LanguageServer::serverName() const { return settings_.server + ":" + settings_.port; }

std::string LanguageServer::settingsOrigin() const {
  const auto from = [this](const char* key) {
    const auto found = settings_.sources.find(key);
    return std::string("the ") + key + " from " +
           (found != settings_.sources.end() ? found->second : std::string("the defaults"));
  };
  return from("server") + ", " + from("port");
}

}  // namespace korvo::lsp
