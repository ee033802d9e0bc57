#include "lsp_server.h"

#include <algorithm>

#include "diagnostics.h"

namespace korvo::lsp {

using nlohmann::json;

namespace {

constexpr int kMessageError = 1;
constexpr int kMessageWarning = 2;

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

// "1 error", "2 errors".
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return text;
}

}  // namespace

// Work-done progress of one command. It begins when the command starts to
// compile and the client has the token: one the client gave is its own at
// once, one of ours only once the client accepted it, so the compile never
// waits for that answer.
class LanguageServer::ProgressReporter {
 public:
  ProgressReporter(LanguageServer& server, json token)
      : server_(server), token_(std::move(token)), accepted_(!token_.is_null()) {}

  // A token the client was asked to create; unusable until it answers.
  void setToken(json token) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = std::move(token);
    accepted_ = false;
  }
  void answered(bool accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepted) {
      token_ = nullptr;
      return;
    }
    accepted_ = true;
    if (started_ && !ended_ && !begun_) {
      sendBegin();
      if (!lastReport_.is_null()) send(lastReport_);
    }
  }
  void begin(const std::string& title, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    title_ = title;
    what_ = what;
    started_ = true;
    if (accepted_) sendBegin();
  }
  void report(std::size_t done, std::size_t total, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    json value = {{"kind", "report"}, {"message", path}};
    if (total > 0) {
      const unsigned percentage =
          static_cast<unsigned>(std::min<std::size_t>(done * 100 / total, 100));
      lastPercentage_ = std::max(lastPercentage_, percentage);
      value["percentage"] = lastPercentage_;
    }
    lastReport_ = value;
    if (begun_) send(std::move(value));
  }
  // Ends the progress with these words (null: the command never began).
  void finish(const json& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (begun_ && !ended_ && !what.is_null()) send({{"kind", "end"}, {"message", what}});
    ended_ = true;
  }

 private:
  void sendBegin() {
    begun_ = true;
    send({{"kind", "begin"},
          {"title", title_},
          {"cancellable", true},
          {"message", what_},
          {"percentage", 0}});
  }
  void send(json value) {
    if (token_.is_null()) return;
    server_.notify("$/progress", {{"token", token_}, {"value", std::move(value)}});
  }

  LanguageServer& server_;
  std::mutex mutex_;
  json token_;
  bool accepted_;
  bool started_ = false;
  bool begun_ = false;
  bool ended_ = false;
  std::string title_, what_;
  json lastReport_;
  unsigned lastPercentage_ = 0;
};

LanguageServer::LanguageServer(MessageSink& sink, ServerOptions options)
    : sink_(sink),
      options_(std::move(options)),
      scheduler_(*this, SchedulerOptions{options_.backendFactory, options_.firstRetry,
                                         options_.maxRetry}) {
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
    startCompiling();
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
  std::function<void(bool)> answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = awaitedAnswers_.find(id.dump());
    if (it == awaitedAnswers_.end()) return;  // not ours, or answered before
    answered = std::move(it->second);
    awaitedAnswers_.erase(it);
  }
  if (answered) answered(!message.contains("error"));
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
  const json initializationOptions = params.value("initializationOptions", json(nullptr));
  if (initializationOptions.is_object()) {
    const auto wanted = initializationOptions.find("statusNotifications");
    statusNotifications_ =
        wanted != initializationOptions.end() && wanted->is_boolean() && wanted->get<bool>();
  }
  initialSettings_ = resolveSettings(initializationOptions, folder, options_.environment);
  workspaceFolders_ = workspaceFoldersOf(params, folder);
  workspaceFolder_ = initialSettings_.workspaceFolder;

  json answer = {
      {"capabilities",
       {{"textDocumentSync",
         {{"openClose", true}, {"change", 0}, {"save", {{"includeText", false}}}}},
        {"executeCommandProvider",
         {{"commands", {kCompileFolder, kCompileFiles}}, {"workDoneProgress", true}}}}},
      {"serverInfo", {{"name", "plexac-lsp"}, {"version", options_.version}}},
  };
  if (navigation_) {
    navigation_->configure(initialSettings_, workspaceFolders_);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    documentUris_[*path] = uri;
  }
  scheduler_.queueSave(*path);
}

void LanguageServer::executeCommand(const json& id, const json& params) {
  if (!params.is_object() || !params.contains("command") || !params["command"].is_string()) {
    respondError(id, kInvalidParams, "workspace/executeCommand needs a command");
    return;
  }
  SchedulerCommand command;
  Command client;
  client.id = id;
  const std::string name = params["command"].get<std::string>();
  if (params.contains("workDoneToken") &&
      (params["workDoneToken"].is_string() || params["workDoneToken"].is_number_integer())) {
    client.token = params["workDoneToken"];
  }
  json arguments = params.value("arguments", json::array());
  if (!arguments.is_array()) {
    respondError(id, kInvalidParams, "The arguments of " + name + " must be an array");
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
  if (name == kCompileFolder) {
    command.kind = CommandKind::kCompileFolder;
    if (command.paths.empty() && !workspaceFolder_.empty()) {
      command.paths.push_back(workspaceFolder_);
    }
    if (command.paths.size() != 1) {
      respondError(id, kInvalidParams, std::string(kCompileFolder) + " takes one folder");
      return;
    }
  } else if (name == kCompileFiles) {
    command.kind = CommandKind::kCompileFiles;
    if (command.paths.empty()) {
      respondError(id, kInvalidParams, std::string(kCompileFiles) + " takes one or more files");
      return;
    }
  } else {
    respondError(id, kInvalidParams, "Unknown command: " + name);
    return;
  }
  client.progress = std::make_shared<ProgressReporter>(*this, client.token);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    command.ticket = nextTicket_++;
  }
  if (client.token.is_null() && clientProgress_) {
    // The compile does not wait for the answer: progress begins once the
    // client has the token, and nothing is sent under one it refused.
    std::weak_ptr<ProgressReporter> progress = client.progress;
    client.token = requestProgressToken([progress](bool accepted) {
      if (auto p = progress.lock()) p->answered(accepted);
    });
    client.progress->setToken(client.token);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.emplace(command.ticket, client);
  }
  scheduler_.queueCommand(std::move(command));
}

json LanguageServer::requestProgressToken(std::function<void(bool accepted)> answered) {
  long long n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = nextRequestId_++;
  }
  const json token = "plexac-progress-" + std::to_string(n);
  const json id = "plexac-" + std::to_string(n);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    awaitedAnswers_.emplace(id.dump(), std::move(answered));
  }
  sink_.send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "window/workDoneProgress/create"},
              {"params", {{"token", token}}}});
  return token;
}

void LanguageServer::cancelRequest(const json& id) {
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [t, c] : commands_) {
      if (c.id == id) ticket = t;
    }
  }
  if (ticket) cancelCommand(*ticket);
}

void LanguageServer::cancelProgress(const json& token) {
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [t, c] : commands_) {
      if (!c.token.is_null() && c.token == token) ticket = t;
    }
  }
  if (ticket) cancelCommand(*ticket);
}

// A command still waiting is answered at once; a running one ends as cancelled.
void LanguageServer::cancelCommand(std::uint64_t ticket) {
  if (scheduler_.cancel(ticket) != CompileScheduler::Cancelled::kDequeued) return;
  if (auto command = commandOf(ticket, true)) {
    command->progress->finish(nullptr);
    respondError(command->id, kRequestCancelled, "Request cancelled");
  }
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
  scheduler_.changeSettings(resolveSettings(*ours, workspaceFolder_, options_.environment));
}

void LanguageServer::startCompiling() {
  if (scheduler_.started()) return;
  if (!initialSettings_.warnings.empty()) {
    for (const std::string& w : initialSettings_.warnings)
      if (options_.warn) options_.warn(w);
    showMessage(kMessageWarning, "plexac-lsp: " + joinLines(initialSettings_.warnings));
  }
  scheduler_.start(initialSettings_, workspaceFolders_);
}

void LanguageServer::stop() {
  for (const std::uint64_t ticket : scheduler_.stop()) {
    if (auto command = commandOf(ticket, true))
      respondError(command->id, kRequestCancelled,
                   "Request cancelled: the server is shutting down");
  }
  if (navigation_) navigation_->stop();
}

// ---------------------------------------------------------------------------
// What the scheduler reports, on the compile thread

std::optional<LanguageServer::Command> LanguageServer::commandOf(std::uint64_t ticket,
                                                                 bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = commands_.find(ticket);
  if (found == commands_.end()) return std::nullopt;
  Command command = found->second;
  if (remove) commands_.erase(found);
  return command;
}

void LanguageServer::notice(const Notice& notice) {
  if (!notice.standardError.empty() && options_.warn) options_.warn(notice.standardError);
  // A client that shows the status itself gets the words of a setup problem
  // in the log only.
  if (notice.show && !(notice.setup && statusNotifications_)) {
    showMessage(notice.type, notice.text);
  } else {
    logMessage(notice.type, notice.text);
  }
}

void LanguageServer::statusChanged(const SchedulerStatus& status) {
  if (!statusNotifications_) return;
  notify("plexac/status", {{"state", stateName(status.state)},
                           {"server", status.server},
                           {"port", status.port},
                           {"environment", status.environment},
                           {"done", status.done},
                           {"total", status.total},
                           {"reason", status.reason},
                           {"fix", status.fix}});
}

void LanguageServer::compiled(const CompileResult& result, const std::vector<std::string>& checked,
                              const std::vector<std::string>& sources) {
  publishReport(result, checked, sources);
}

void LanguageServer::commandStarted(const SchedulerCommand& command, const std::string& what) {
  if (auto client = commandOf(command.ticket, false)) {
    client->progress->begin(
        command.kind == CommandKind::kCompileFolder ? "Compiling the folder" : "Compiling files",
        what);
  }
}

void LanguageServer::commandProgress(std::uint64_t ticket, std::size_t done, std::size_t total,
                                     const std::string& path) {
  if (auto client = commandOf(ticket, false)) client->progress->report(done, total, path);
}

void LanguageServer::commandFinished(std::uint64_t ticket, const CommandOutcome& outcome) {
  const auto command = commandOf(ticket, true);
  if (!command) return;
  switch (outcome.end) {
    case CommandOutcome::End::kCancelled:
      command->progress->finish("Cancelled");
      respondError(command->id, kRequestCancelled, "Request cancelled");
      return;
    case CommandOutcome::End::kFailed:
      command->progress->finish(outcome.connectionBroken ? "The connection broke" : "Failed");
      respondError(command->id, kRequestFailed, outcome.failure,
                   outcome.noRecord ? json{{"noRecord", true}} : json(nullptr));
      return;
    case CommandOutcome::End::kDone:
      break;
  }
  const std::string upToDate =
      outcome.upToDate == 0 ? std::string() : std::to_string(outcome.upToDate) + " up to date, ";
  command->progress->finish(std::to_string(outcome.compiled) + " compiled, " + upToDate +
                            counted(outcome.errors, "error", "errors") + ", " +
                            counted(outcome.warnings, "warning", "warnings"));
  json result = {{"status", 0},
                 {"compiled", outcome.compiled},
                 {"upToDate", outcome.upToDate},
                 {"errors", outcome.errors},
                 {"warnings", outcome.warnings}};
  if (!outcome.readersOf.empty()) result["readersOf"] = outcome.readersOf;
  respond(command->id, std::move(result));
}

// ---------------------------------------------------------------------------
// Diagnostics, on the compile thread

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
  if (absolute.empty() || absolute[0] != '/') absolute = workspaceFolder_ + "/" + path;
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documentUris_.find(absolute);
    uri = it != documentUris_.end() ? it->second : uriFromPath(korvo::basic::asUtf8(absolute));
  }
  notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", diagnostics}});
}

// ---------------------------------------------------------------------------
// Output, from both threads

void LanguageServer::respond(const json& id, json result) {
  sink_.send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void LanguageServer::respondError(const json& id, int code, const std::string& message, json data) {
  json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  sink_.send({{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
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

}  // namespace korvo::lsp
