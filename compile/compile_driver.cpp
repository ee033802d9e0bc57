#include "compile_driver.h"

#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "checksum.h"
#include "log.h"
#include "messages_requests.h"
#include "run_files.h"
#include "shared_lists.h"
#include "srcprep_bridge.h"
#include "state.h"
#include "wait_limit.h"

namespace fs = std::filesystem;

namespace korvo::lib_base {

namespace {

bool containsNoCase(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& item : list)
    if (item.size() == value.size() && boost::algorithm::iequals(item, value)) return true;
  return false;
}

// How often a thread that waits for the pipeline looks at the cancel flag.
constexpr int kCancelPollMs = 20;

// A pipeline thread whose end can be awaited with a time limit.
class PipelineThread {
 public:
  template <class F>
  explicit PipelineThread(F f)
      : thread_([this, f = std::move(f)]() mutable {
          struct Finished {
            PipelineThread& self;
            ~Finished() {
              std::lock_guard<std::mutex> lock(self.mutex_);
              self.finished_ = true;
              self.ended_.notify_all();
            }
          } finished{*this};
          f();
        }) {}
  // Joins the thread if it ends within the time given; false otherwise.
  bool tryJoinFor(std::chrono::milliseconds limit) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ended_.wait_for(lock, limit, [this] { return finished_; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Starts and joins the pipeline threads. Leaving the scope early (an exception
// while threads run) stops every worker and joins it, so no thread outlives
// the compilation.
class PipelineThreads {
 public:
  explicit PipelineThreads(CompilePipeline& pipeline) : pipeline_(pipeline) {}
  ~PipelineThreads() {
    if (!threads_.empty()) pipeline_.stopAllWorkers();
    joinAll();
  }
  template <class F>
  PipelineThread* start(F f) {
    threads_.push_back(std::make_unique<PipelineThread>(std::move(f)));
    return threads_.back().get();
  }
  void joinAll() {
    for (auto& t : threads_)
      if (t->joinable()) t->join();
    threads_.clear();
  }

 private:
  CompilePipeline& pipeline_;
  std::vector<std::unique_ptr<PipelineThread>> threads_;
};

}  // namespace

void closeQuietly(Connection& connection) {
  try {
    connection.close();
  } catch (const std::exception& e) {
    // The connection is already gone; the socket is released with the object.
    logError(std::string("Error on close:") + e.what());
    try {
      if (connection.getStateStore() != nullptr) connection.getStateStore()->save();
    } catch (const std::exception& saveError) {
      logError(std::string("Error on saving the state:") + saveError.what());
    }
  }
}

PlexaCompileMultiThread::PlexaCompileMultiThread(Connection& connection)
    : sourceExtensions(std::begin(korvo::shared::kCompiledExtensions),
                       std::end(korvo::shared::kCompiledExtensions)),
      fourGlExtensions{".4gl", ".per"},
      connection_(connection),
      env(connection.getEnvironment()),
      collector(connection.getCollector()) {}

PlexaCompileMultiThread::~PlexaCompileMultiThread() = default;

bool PlexaCompileMultiThread::prepareCompile() {
  if (!connection_.startAndCheckAdmin()) return false;
  srcprepInfo = getSrcprepInfo(connection_.getCompileParams());
  if (checkParameters()) return true;
  closeQuietly(connection_);
  return false;
}

bool PlexaCompileMultiThread::checkParameters() {
  std::error_code ec;
  if (!env.deskClientPath.empty() && fs::exists(env.deskClientPath, ec)) {
    if (env.is4gl) return true;
    if (!env.passwordCipher.empty()) return true;
    collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, korvo::basic::kError,
                                                          "Invalid passwordCipher"));
    return false;
  }
  collector.Add(kNoSource, korvo::basic::MessageCompile(
                               -1, 0, korvo::basic::kError,
                               env.deskClientPath + " is missing, empty or invalid."));
  return false;
}

CompileResult PlexaCompileMultiThread::StartMultiThreadCompile(const CompileSelection& selection,
                                                               CompileObserver* observer,
                                                               const std::atomic<bool>* cancel,
                                                               const RecordOptions& record) {
  CompileResult result;
  // A fresh set of queues, flags and gates for this compilation alone; it
  // goes, with the working folder and everything in it, on every path out.
  run = std::make_unique<CompileRun>();
  run->observer = observer;
  run->cancel = cancel;
  struct RunEnd {
    std::unique_ptr<CompileRun>& run;
    ~RunEnd() { run.reset(); }
  } runEnd{run};
  const auto finish = [&](int status) {
    std::lock_guard<std::mutex> lock(run->mutex);
    result.status = status;
    result.compiled = run->compiled;
    // Why the walk failed, when it did; the caller says why anything else did.
    result.failure = run->walkFailure;
    result.compiledSources = run->compiledSources.load();
    result.skippedSources = run->skippedSources.load();
    result.upToDateSources = run->upToDateSources.load();
    result.upToDate = run->upToDate;
    return result;
  };

  try {
    run->folder = std::make_unique<korvo::runfiles::WorkFolder>(workRoot);
  } catch (const std::exception& e) {
    failWalk(e.what());
    return finish(-1);
  }

  startRecord(record);
  CompilePipeline& pipeline = run->pipeline;
  const auto cancelRequested = [cancel] { return cancel != nullptr && cancel->load(); };
  // What the calling thread does with the connection, for the report when it breaks.
  std::string activity = "starting the build";
  try {
    connection_.startBuild(kCompileBuildType, 0, env.environment);
    activity = "compiling";
    {
      PipelineThreads threads(pipeline);
      PipelineThreads walkerThread(pipeline);
      // Joins one thread; meanwhile a cancel request stops every worker.
      const auto await = [&](PipelineThread* t) {
        while (!t->tryJoinFor(std::chrono::milliseconds(kCancelPollMs)))
          if (cancelRequested() && !pipeline.forceThreadExit.load()) pipeline.stopAllWorkers();
      };
      const int workers = env.compile_threads > 0 ? env.compile_threads : 1;
      std::vector<PipelineThread*> preprocessors;
      for (int i = 0; i < workers; ++i)
        preprocessors.push_back(threads.start([this, i] { srcprepWorker(i); }));
      PipelineThread* compiler = threads.start([this] { appServerCompileWorker(); });
      await(walkerThread.start([this, &selection] { walk(selection); }));
      walkerThread.joinAll();
      logInfo("dirThread Finish.");

      pipeline.doneSrcprep.store(true);
      pipeline.srcPrepGate.notifyAll();
      for (PipelineThread* t : preprocessors) await(t);

      pipeline.doneSendSource.store(true);
      pipeline.appServerGate.notifyAll();
      await(compiler);
      threads.joinAll();
    }

    bool fileSystemFull;
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      fileSystemFull = run->fileSystemFailed && run->connectionFailure.empty();
    }
    if (fileSystemFull) {
      // The connection still works: the build is closed, nothing more is sent.
      activity = "ending the build";
      connection_.endBuild();
      return finish(-1);
    }
    if (pipeline.forceThreadExit.load()) {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        text = run->connectionFailure;
      }
      if (!text.empty()) {
        // A worker lost the connection: nothing more can be sent on it.
        result.connectionBroken = true;
        result.connectionError = text;
        return finish(-1);
      }
      // Cancelled: the connection is whole, so the build is ended properly.
      result.cancelled = true;
      activity = "ending the build";
      connection_.endBuild();
      return finish(-1);
    }

    activity = "sending the resources";
    appServerResourceWorker();
    activity = "ending the build";
    if (cancelRequested()) {
      result.cancelled = true;
      connection_.endBuild();
      return finish(-1);
    }
    connection_.endBuild();
  } catch (const boost::system::system_error& e) {
    failConnection("Error in StartMultiThreadCompile:", activity, e);
    result.connectionBroken = true;
    result.connectionError = e.what();
    return finish(-1);
  }
  bool failed;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    failed = run->walkFailed || run->fileSystemFailed;
  }
  return finish(failed ? -1 : 0);
}

bool PlexaCompileMultiThread::isSourceExtesion(const std::string& extension) const {
  return containsNoCase(sourceExtensions, extension);
}

bool PlexaCompileMultiThread::is4glSourceExtesion(const std::string& extension) const {
  return containsNoCase(fourGlExtensions, extension);
}

bool PlexaCompileMultiThread::needCompile(const std::string& name, double checksum) {
  MessageDbgIsCompiled request(connection_.component(), name, MsuInt(checksum));
  connection_.sendMessage(&request);
  return !request.compiled;
}

std::string PlexaCompileMultiThread::workerDirectory(int index) {
  if (!run || !run->folder) throw std::runtime_error("No compilation is running.");
  return run->folder->workerFolder(index);
}

void PlexaCompileMultiThread::failWalk(const std::string& text) {
  logError(text);
  collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, text));
  std::lock_guard<std::mutex> lock(run->mutex);
  if (!run->walkFailed) run->walkFailure = text;
  run->walkFailed = true;
}

void PlexaCompileMultiThread::failConnection(const std::string& where, const std::string& activity,
                                             const boost::system::system_error& error) {
  const std::string text = error.what();
  logError(where + text);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->connectionFailure.empty()) {
      run->connectionFailure = text;
      first = true;
    }
  }
  if (first) {
    const bool timedOut = dynamic_cast<const ServerTimeout*>(&error) != nullptr;
    collector.Add(kNoSource,
                  korvo::basic::MessageCompile(
                      -1, 0, korvo::basic::kError,
                      (timedOut ? "The wait for the server ended while " + activity
                                : "The connection to the server broke while " + activity) +
                          ": " + text));
  }
  run->pipeline.stopAllWorkers();
}

namespace {

// The mount point of the file system that holds `path`: the last folder on
// the way up that is still on the same device.
std::string mountPointOf(const std::string& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  struct stat here {};
  if (ec || ::stat(at.c_str(), &here) != 0) return path;
  while (at.has_parent_path() && at != at.root_path()) {
    const fs::path parent = at.parent_path();
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != here.st_dev) break;
    at = parent;
  }
  return at.string();
}

}  // namespace

void PlexaCompileMultiThread::failFileSystem(const std::string& workerDir,
                                             const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->fileSystemFailed) return;
    run->fileSystemFailed = true;
  }
  const std::string text = "The file system mounted at " + mountPointOf(workerDir) +
                           " takes no more preprocessed sources (working folder " + workerDir +
                           "): " + reason + ". The compilation stopped.";
  logError(text);
  collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, text));
  run->pipeline.stopAllWorkers();
}

void PlexaCompileMultiThread::fileHandled(const std::string& path) {
  const std::size_t done = run->finishedFiles.fetch_add(1) + 1;
  const std::size_t selected = run->selectedFiles.load();
  if (run->observer != nullptr) run->observer->fileDone(done, selected, path);
}

void PlexaCompileMultiThread::recordCompiled(const std::string& path) {
  std::lock_guard<std::mutex> lock(run->mutex);
  run->compiled.push_back(path);
}

}  // namespace korvo::lib_base
