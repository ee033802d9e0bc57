#include "scripted_backend.h"

namespace lsp_test {

using nlohmann::json;

class ScriptedBackend : public korvo::lsp::CompileBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}
  bool open(std::string* why) override {
    open_ = script_->open(why, &refused_);
    return open_;
  }
  bool loginRefused() const override { return refused_; }
  std::vector<std::string> readersOf(const std::string& include) override {
    std::lock_guard<std::mutex> lock(script_->mutex_);
    const auto found = script_->readers_.find(include);
    return found == script_->readers_.end() ? std::vector<std::string>() : found->second;
  }
  bool isOpen() const override { return open_; }
  CompileResult compileFiles(const std::vector<std::string>& paths,
                             korvo::lsp::CompileProgress* progress, const std::atomic<bool>* cancel,
                             korvo::lsp::RecordUse use) override {
    return after(script_->compile({"files", paths, use}, progress, cancel));
  }
  CompileResult compileFolder(const std::string& folder, korvo::lsp::CompileProgress* progress,
                              const std::atomic<bool>* cancel, korvo::lsp::RecordUse use) override {
    return after(script_->compile({"folder", {folder}, use}, progress, cancel));
  }
  std::string recordProblem() const override {
    std::lock_guard<std::mutex> lock(script_->mutex_);
    return script_->recordProblem_;
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    std::lock_guard<std::mutex> lock(script_->mutex_);
    ++script_->closes_;
  }

 private:
  CompileResult after(CompileResult result) {
    if (result.connectionBroken) open_ = false;
    return result;
  }
  std::shared_ptr<BackendScript> script_;
  bool open_ = false;
  bool refused_ = false;
};

void BackendScript::setMessages(const std::string& path,
                                std::vector<korvo::basic::MessageCompile> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_[path] = std::move(messages);
}

void BackendScript::queueResult(CompileResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_.push_back(std::move(result));
}

void BackendScript::setRecordProblem(const std::string& problem) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordProblem_ = problem;
}

void BackendScript::failOpens(int count, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  failingOpens_ = count;
  refusing_ = false;
  openWhy_ = why;
}

void BackendScript::refuseLogins(int count, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  failingOpens_ = count;
  refusing_ = true;
  openWhy_ = why;
}

void BackendScript::setReaders(const std::string& include, std::vector<std::string> readers) {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_[include] = std::move(readers);
}

void BackendScript::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void BackendScript::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

bool BackendScript::waitForCompiles(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool BackendScript::waitForOpens(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return opens_ >= n; });
}

std::vector<CompileCall> BackendScript::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int BackendScript::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

int BackendScript::closes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closes_;
}

bool BackendScript::sawCancel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sawCancel_;
}

korvo::lsp::CompileBackendFactory BackendScript::factory() {
  // The script outlives the server in every test; the factory only borrows it.
  std::shared_ptr<BackendScript> self(this, [](BackendScript*) {});
  return [self](const korvo::lsp::ProjectSettings& settings) {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->addresses_.push_back(settings.server + ":" + settings.port);
    }
    return std::make_unique<ScriptedBackend>(self);
  };
}

std::vector<std::string> BackendScript::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_;
}

bool BackendScript::open(std::string* why, bool* refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++opens_;
  changed_.notify_all();
  *refused = false;
  if (failingOpens_ > 0) {
    --failingOpens_;
    *why = openWhy_;
    *refused = refusing_;
    return false;
  }
  return true;
}

CompileResult BackendScript::compile(const CompileCall& call, korvo::lsp::CompileProgress* progress,
                                     const std::atomic<bool>* cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  calls_.push_back(call);
  changed_.notify_all();
  while (held_ && !(cancel && *cancel)) changed_.wait_for(lock, std::chrono::milliseconds(5));
  if (cancel && *cancel) {
    sawCancel_ = true;
    CompileResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  CompileResult result;
  if (!results_.empty()) {
    result = std::move(results_.front());
    results_.pop_front();
  } else {
    for (const auto& path : call.paths) {
      auto it = messages_.find(path);
      if (it != messages_.end() && !it->second.empty()) result.messages[path] = it->second;
      result.compiled.push_back(path);
    }
  }
  lock.unlock();
  if (progress) {
    progress->total(result.compiled.size());
    for (std::size_t i = 0; i < result.compiled.size(); ++i) {
      progress->fileDone(i + 1, result.compiled.size(), result.compiled[i]);
    }
  }
  return result;
}

void RecordingSink::send(const json& message) {
  // What goes over the wire must survive serialisation.
  json copy = json::parse(message.dump());
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(std::move(copy));
  arrived_.notify_all();
}

json RecordingSink::waitFor(const Match& match, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  json found;
  arrived_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& m : messages_) {
      if (match(m) && ++seen == n) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<json> RecordingSink::all(const Match& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<json> out;
  for (const auto& m : messages_) {
    if (match(m)) out.push_back(m);
  }
  return out;
}

std::vector<json> RecordingSink::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

RecordingSink::Match responseTo(const json& id) {
  return [id](const json& m) { return !m.contains("method") && m.contains("id") && m["id"] == id; };
}

RecordingSink::Match notification(const std::string& method) {
  return [method](const json& m) { return !m.contains("id") && m.value("method", "") == method; };
}

RecordingSink::Match diagnosticsFor(const std::string& uri) {
  return [uri](const json& m) {
    return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri;
  };
}

}  // namespace lsp_test
