#include "compile_scheduler.h"

#include <algorithm>
#include <filesystem>

#include "diagnostics.h"

namespace korvo::lsp {

namespace {

constexpr int kError = 1;
constexpr int kWarning = 2;
constexpr int kInfo = 3;

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return text;
}

// Words of several lines as one line.
std::string oneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else if (c != '\r') {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// "1 file", "2 files".
std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool sameSession(const ProjectSettings& a, const ProjectSettings& b) {
  return a.server == b.server && a.port == b.port && a.environment == b.environment &&
         a.user == b.user && a.build == b.build && a.include == b.include &&
         a.password == b.password && a.problems == b.problems;
}

}  // namespace

const char* stateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kCompiling:
      return "compiling";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kRefused:
      return "refused";
    case ConnectionState::kUnconfigured:
      return "unconfigured";
  }
  return "disconnected";
}

// The progress of one compile, fed from the compile's threads: the count in
// the status, and the command's own progress.
class CompileScheduler::Progress : public CompileProgress {
 public:
  Progress(CompileScheduler& scheduler, std::optional<std::uint64_t> ticket, std::size_t total)
      : scheduler_(scheduler), ticket_(ticket), total_(total) {
    scheduler_.setStatus(ConnectionState::kCompiling, {}, {}, 0, total_);
  }
  void total(std::size_t n) override {
    std::size_t done = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      total_ = n;
      done = done_;
    }
    scheduler_.setStatus(ConnectionState::kCompiling, {}, {}, done, n);
  }
  void fileDone(std::size_t done, std::size_t total, const std::string& path) override {
    std::size_t known = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (total > 0) total_ = total;
      done_ = std::max(done_, done);
      known = total_;
      done = done_;
    }
    scheduler_.setStatus(ConnectionState::kCompiling, {}, {}, done, known);
    if (ticket_) scheduler_.events_.commandProgress(*ticket_, done, known, path);
  }

 private:
  CompileScheduler& scheduler_;
  std::optional<std::uint64_t> ticket_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
};

CompileScheduler::CompileScheduler(SchedulerEvents& events, SchedulerOptions options)
    : events_(events), options_(std::move(options)) {}

CompileScheduler::~CompileScheduler() { stop(); }

// ---------------------------------------------------------------------------
// The caller's thread

void CompileScheduler::start(ProjectSettings settings, std::vector<std::string> workspaceFolders) {
  if (thread_.joinable()) return;
  settings_ = std::move(settings);
  workspaceFolders_ = std::move(workspaceFolders);
  if (!settings_.usable()) {
    say(kError, "plexac-lsp cannot compile: " + joinLines(settings_.problems), true, true);
  }
  settingsStatus();
  reconnectDue_ = settings_.usable();
  nextAttempt_ = std::chrono::steady_clock::now();
  retryDelay_ = std::chrono::milliseconds(0);
  thread_ = std::thread([this] { loop(); });
}

void CompileScheduler::queueSave(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pendingSet_.insert(path).second) pendingFiles_.push_back(path);
  wake_.notify_all();
}

void CompileScheduler::queueCommand(SchedulerCommand command) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(Queued{std::move(command)});
  wake_.notify_all();
}

CompileScheduler::Cancelled CompileScheduler::cancel(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->command.ticket == ticket) {
      commands_.erase(it);
      return Cancelled::kDequeued;
    }
  }
  if (runningTicket_ && *runningTicket_ == ticket && runningCancel_) {
    *runningCancel_ = true;
    return Cancelled::kRunning;
  }
  return Cancelled::kUnknown;
}

void CompileScheduler::changeSettings(ProjectSettings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  changedSettings_ = std::move(settings);
  wake_.notify_all();
}

std::vector<std::uint64_t> CompileScheduler::stop() {
  std::vector<std::uint64_t> abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (runningCancel_) *runningCancel_ = true;
    for (const Queued& q : commands_) abandoned.push_back(q.command.ticket);
    commands_.clear();
    wake_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return abandoned;
}

// ---------------------------------------------------------------------------
// Compile thread

void CompileScheduler::loop() {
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
    std::optional<SchedulerCommand> command;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;  // stop() came while connecting
      if (!pendingFiles_.empty()) {
        files.swap(pendingFiles_);
        pendingSet_.clear();
        runningTicket_.reset();
        runningCancel_ = cancel;
      } else if (!commands_.empty()) {
        command = std::move(commands_.front().command);
        cancel = commands_.front().cancel;
        commands_.pop_front();
        runningTicket_ = command->ticket;
        runningCancel_ = cancel;
      } else {
        continue;
      }
    }
    if (command) {
      runCommand(*command, cancel);
    } else {
      compileSaves(std::move(files), cancel);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runningTicket_.reset();
      runningCancel_.reset();
    }
    if (backend_ && backend_->isOpen()) setStatus(ConnectionState::kConnected);
  }
  if (backend_) backend_->close();
  backend_.reset();
}

void CompileScheduler::applySettings(ProjectSettings changed) {
  if (sameSession(settings_, changed)) {
    // Nothing that the session depends on; the next folder compile uses the switch.
    settings_.incremental = changed.incremental;
    return;
  }
  if (backend_) backend_->close();
  backend_.reset();
  settings_ = std::move(changed);
  shownOutage_.clear();
  brokenWhy_.clear();
  refusedWhy_.clear();
  retryDelay_ = std::chrono::milliseconds(0);
  nextAttempt_ = std::chrono::steady_clock::now();
  reconnectDue_ = settings_.usable();
  if (settings_.usable()) {
    say(kInfo,
        "The settings changed: connecting to " + serverName() + ", environment " +
            settings_.environment + ".",
        false);
  } else {
    say(kError, "plexac-lsp cannot compile: " + joinLines(settings_.problems), true, true);
  }
  settingsStatus();
}

void CompileScheduler::settingsStatus() {
  if (settings_.usable()) {
    setStatus(ConnectionState::kConnecting);
  } else if (settings_.untrustedServer) {
    setStatus(ConnectionState::kRefused, oneLine(joinLines(settings_.problems)), {"trust"});
  } else {
    setStatus(ConnectionState::kUnconfigured, oneLine(joinLines(settings_.problems)),
              settings_.fixes);
  }
}

bool CompileScheduler::ensureOpen() {
  if (!settings_.usable() || !refusedWhy_.empty()) {
    // Nothing can be compiled until the settings change; said once per save or command.
    std::vector<std::string> files;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files.swap(pendingFiles_);
      pendingSet_.clear();
    }
    const std::string why = settings_.usable() ? std::string("the server refused the login")
                                               : std::string("the settings are incomplete");
    for (const auto& f : files) say(kError, "Not compiled: " + f + ": " + why + ".", false);
    failQueued(settings_.usable()
                   ? "The server " + serverName() + " refused the login: " + oneLine(refusedWhy_)
                   : "plexac-lsp cannot compile: " + joinLines(settings_.problems));
    return false;
  }
  if (backend_ && backend_->isOpen()) return true;
  if (!backend_) {
    // Sources never leave the workspace: the session keeps to its folders.
    ProjectSettings session = settings_;
    session.workspaceFolders = workspaceFolders_;
    backend_ = options_.backendFactory(session);
  }
  bool wasDisconnected = false;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    wasDisconnected = statusSent_ && status_.state == ConnectionState::kDisconnected;
  }
  // Attempts during an outage leave the state as it is.
  if (!wasDisconnected) setStatus(ConnectionState::kConnecting);
  std::string why;
  if (backend_ && backend_->open(&why)) {
    if (!shownOutage_.empty())
      say(kInfo, "plexac-lsp: connected to " + serverName() + " again.", true);
    else if (!brokenWhy_.empty())
      say(kInfo,
          "The connection to " + serverName() + " broke (" + brokenWhy_ +
              ") and was made again at once.",
          false);
    brokenWhy_.clear();
    say(kInfo, "Connected to " + serverName() + ", environment " + settings_.environment + ".",
        false);
    shownOutage_.clear();
    reconnectDue_ = false;
    retryDelay_ = std::chrono::milliseconds(0);
    setStatus(ConnectionState::kConnected);
    warnAboutRecord();
    return true;
  }
  const bool refused = backend_ && backend_->loginRefused();
  if (backend_) backend_->close();
  if (!backend_) why = "no compile session could be made";
  backend_.reset();
  if (why.empty()) why = "the server refused the connection without a reason";
  if (refused) {
    // The same user and password would be refused again, and a server that
    // locks accounts after failed logins would lock the user out: no new
    // attempt until the settings change.
    refusedWhy_ = why;
    reconnectDue_ = false;
    brokenWhy_.clear();
    shownOutage_.clear();
    say(kError,
        "plexac-lsp: " + serverName() + " refused the login: " + why +
            " No new login is tried until the user, the password or the server settings change.",
        true, true);
    setStatus(ConnectionState::kRefused, oneLine(why), {"password", "user"});
    failQueued("The server " + serverName() + " refused the login: " + oneLine(why));
    return false;
  }
  retryDelay_ =
      retryDelay_.count() == 0 ? options_.firstRetry : std::min(retryDelay_ * 2, options_.maxRetry);
  reconnectDue_ = true;
  nextAttempt_ = std::chrono::steady_clock::now() + retryDelay_;
  const std::string text = "plexac-lsp: not connected to " + serverName() + ": " + why;
  if (!brokenWhy_.empty()) {
    // The connection broke and cannot be made again: one message for both.
    say(kError,
        "plexac-lsp: disconnected from " + serverName() + ": " + brokenWhy_ +
            "; connecting again fails: " + why +
            ". Diagnostics shown so far stay; connecting again in the background.",
        true);
    brokenWhy_.clear();
    shownOutage_ = why;
  } else if (why != shownOutage_) {
    say(kError,
        text + " (" + settingsOrigin() +
            "). Diagnostics shown so far stay; connecting again in the background.",
        true);
    shownOutage_ = why;
  }
  say(kError, text + "; next attempt in " + std::to_string(retryDelay_.count()) + " ms.", false);
  setStatus(ConnectionState::kDisconnected, oneLine(why));
  failQueued("Not connected to " + serverName() + ": " + why);
  return false;
}

void CompileScheduler::failQueued(const std::string& why, bool noRecord) {
  std::deque<Queued> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed.swap(commands_);
  }
  CommandOutcome outcome;
  outcome.end = CommandOutcome::End::kFailed;
  outcome.failure = why;
  outcome.noRecord = noRecord;
  for (const Queued& q : failed) events_.commandFinished(q.command.ticket, outcome);
}

void CompileScheduler::compileSaves(std::vector<std::string> paths,
                                    std::shared_ptr<std::atomic<bool>> cancel) {
  // A save is always compiled; what the server acknowledges is recorded.
  Progress progress(*this, std::nullopt, paths.size());
  CompileResult result =
      backend_->compileFiles(paths, &progress, cancel.get(), RecordUse::kRecordOnly);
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
  events_.compiled(result, result.status == 0 ? paths : std::vector<std::string>(), paths);
  if (result.status != 0) {
    say(kError,
        "plexac-lsp: the compile failed: " +
            (result.failure.empty() ? std::string("no reason given") : result.failure),
        true);
  }
}

void CompileScheduler::runCommand(const SchedulerCommand& command,
                                  std::shared_ptr<std::atomic<bool>> cancel) {
  const bool folder = command.kind == CommandKind::kCompileFolder;
  CommandOutcome outcome;
  std::vector<std::string> paths = command.paths;
  if (!folder) {
    // An include file is never sent: the sources that read it are compiled
    // instead, as far as the build record knows them.
    paths.clear();
    std::set<std::string> seen;
    const auto add = [&](const std::string& p) {
      if (seen.insert(p).second) paths.push_back(p);
    };
    for (const std::string& p : command.paths) {
      if (!isIncludeFile(p)) {
        add(p);
        continue;
      }
      std::vector<std::string> readers;
      for (const std::string& reader : backend_->readersOf(p)) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(reader, ec)) readers.push_back(reader);
      }
      if (readers.empty()) {
        const std::string problem = backend_->recordProblem();
        outcome.end = CommandOutcome::End::kFailed;
        outcome.noRecord = true;
        outcome.failure = "No build record knows the readers of " + p +
                          (problem.empty() ? std::string(": compile the folder once to make it")
                                           : ": " + problem);
        events_.commandFinished(command.ticket, outcome);
        return;
      }
      outcome.readersOf[p] = readers.size();
      for (const std::string& reader : readers) add(reader);
    }
  }
  events_.commandStarted(command,
                         folder ? command.paths.front() : count(paths.size(), "file", "files"));
  Progress progress(*this, command.ticket, folder ? 0 : paths.size());

  // A folder compile skips what is up to date unless the settings say no; the
  // files named are always compiled.
  const RecordUse use =
      folder && settings_.incremental ? RecordUse::kIncremental : RecordUse::kRecordOnly;
  CompileResult result = folder
                             ? backend_->compileFolder(paths.front(), &progress, cancel.get(), use)
                             : backend_->compileFiles(paths, &progress, cancel.get(), use);
  warnAboutRecord();
  for (const auto& entry : result.messages) {
    for (const auto& m : entry.second)
      (m.type == korvo::basic::kError ? outcome.errors : outcome.warnings) += 1;
  }
  if (result.connectionBroken) {
    outcome.end = CommandOutcome::End::kFailed;
    outcome.connectionBroken = true;
    outcome.failure = "The connection to " + serverName() + " broke: " + result.failure;
    events_.commandFinished(command.ticket, outcome);
    connectionBroke(result.failure);
    return;
  }
  // Whatever was compiled before a cancellation is published too, and the
  // files skipped as up to date with the messages of their last compile.
  std::vector<std::string> handled = result.compiled;
  handled.insert(handled.end(), result.upToDate.begin(), result.upToDate.end());
  std::vector<std::string> checked = handled;
  if (!folder && result.status == 0 && !result.cancelled) checked = paths;
  std::vector<std::string> sources = handled;
  if (!folder) sources.insert(sources.end(), paths.begin(), paths.end());
  events_.compiled(result, checked, sources);
  outcome.compiled = result.compiled.size();
  outcome.upToDate = result.upToDate.size();
  if (result.cancelled) {
    outcome.end = CommandOutcome::End::kCancelled;
  } else if (result.status != 0) {
    outcome.end = CommandOutcome::End::kFailed;
    outcome.failure = result.failure.empty() ? std::string("The compile failed") : result.failure;
  }
  events_.commandFinished(command.ticket, outcome);
}

void CompileScheduler::warnAboutRecord() {
  const std::string problem = backend_ ? backend_->recordProblem() : std::string();
  if (problem == shownRecordProblem_) return;
  shownRecordProblem_ = problem;
  if (problem.empty()) return;
  const std::string text = problem + "; every file is compiled, none is skipped as up to date.";
  Notice notice;
  notice.type = kWarning;
  notice.text = "plexac-lsp: " + text;
  notice.show = true;
  notice.standardError = text;
  events_.notice(notice);
}

void CompileScheduler::connectionBroke(const std::string& failure) {
  if (backend_) backend_->close();
  backend_.reset();  // a fresh session for the next attempt
  // Said once the first attempt to connect again has failed, with its reason
  // too; an attempt that succeeds makes it a line in the log.
  brokenWhy_ = failure.empty() ? std::string("the connection broke") : failure;
  shownOutage_.clear();
  reconnectDue_ = true;
  nextAttempt_ = std::chrono::steady_clock::now();  // the first attempt at once, then backing off
  retryDelay_ = std::chrono::milliseconds(0);
  setStatus(ConnectionState::kDisconnected, oneLine(brokenWhy_));
}

void CompileScheduler::say(int type, const std::string& text, bool show, bool setup) {
  Notice notice;
  notice.type = type;
  notice.text = text;
  notice.show = show;
  notice.setup = setup;
  events_.notice(notice);
}

void CompileScheduler::setStatus(ConnectionState state, std::string reason,
                                 std::vector<std::string> fix, std::size_t done,
                                 std::size_t total) {
  SchedulerStatus status;
  status.state = state;
  status.server = settings_.server;
  status.port = settings_.port;
  status.environment = settings_.environment;
  status.done = done;
  status.total = total;
  status.reason = std::move(reason);
  status.fix = std::move(fix);
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (statusSent_ && status == status_) return;
  status_ = status;
  statusSent_ = true;
  events_.statusChanged(status_);
}

std::string CompileScheduler::serverName() const { return settings_.server + ":" + settings_.port; }

std::string CompileScheduler::settingsOrigin() const {
  const auto from = [this](const char* key) {
    const auto found = settings_.sources.find(key);
    return std::string("the ") + key + " from " +
           (found != settings_.sources.end() ? found->second : std::string("the defaults"));
  };
  return from("server") + ", " + from("port");
}

}  // namespace korvo::lsp
