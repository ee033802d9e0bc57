#include "compile_driver.h"

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "log.h"
#include "run_files.h"
#include "messages_requests.h"
#include "srcprep_bridge.h"
#include "state.h"
#include "wait_limit.h"

namespace fs = boost::filesystem;

namespace korvo::lib_base {

namespace {

const char kNoSource[] = "NOSOURCE";

bool containsNoCase(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& item : list)
    if (item.size() == value.size() && boost::algorithm::iequals(item, value)) return true;
  return false;
}

// Starts and joins the pipeline threads. Leaving the scope early (an exception
// while threads run) stops every worker and joins it, so no thread outlives
// the driver.
class PipelineThreads {
 public:
  ~PipelineThreads() {
    if (!threads_.empty()) stopAllWorkers();
    joinAll();
  }
  template <class F>
  boost::thread* start(F f) {
    threads_.push_back(std::make_unique<boost::thread>(std::move(f)));
    return threads_.back().get();
  }
  void joinAll() {
    for (auto& t : threads_)
      if (t->joinable()) t->join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<boost::thread>> threads_;
};

// Undoes the output redirection when the pipeline is left on any path.
struct RedirectGuard {
  RedirectGuard() { korvo::compile::SrcPrepWarpper::startRedirect(); }
  ~RedirectGuard() { korvo::compile::SrcPrepWarpper::stopRedirect(); }
};

}  // namespace

PlexaCompileMultiThread::PlexaCompileMultiThread(korvo::compile::EnvironmentInfo env_)
    : KorvoConnectionManager(std::move(env_)),
      sourceExtensions{".prw", ".prg", ".prx", ".kwh", ".kwl", ".kww", ".ppx", ".ppp", ".mzsq"},
      fourGlExtensions{".4gl", ".per"} {}

bool PlexaCompileMultiThread::checkAdminAccess() { return KorvoConnectionManager::checkAdminAccess(); }

int PlexaCompileMultiThread::compile(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  const auto finishProgress = [&] {
    if (progress == nullptr) return;
    korvo::progress::Summary s = summary();
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress->finish(s);
  };
  if (!startAndCheckAdmin()) {
    finishProgress();
    printReport();
    return -1;
  }
  const korvo::basic::StateEnv* last = korvo::basic::State::getInstance()->getLastState();
  srcprepInfo = getSrcprepInfo(last != nullptr ? last->getSrcprepParams() : std::string());

  int result = -1;
  if (checkParameters()) {
    if (compileMode == 1)
      result = compileSources(path);
    else if (compileMode == 2)
      result = compileText(path);
  }
  closeQuietly();
  finishProgress();
  printReport();
  return result;
}

bool PlexaCompileMultiThread::checkParameters() {
  boost::system::error_code ec;
  if (!env.deskClientPath.empty() && fs::exists(env.deskClientPath, ec)) {
    if (env.is4gl) return true;
    if (!env.passwordCipher.empty()) return true;
    collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, 0, "Invalid passwordCipher"));
    return false;
  }
  collector.Add(kNoSource, korvo::basic::MessageCompile(
                               -1, 0, 0, env.deskClientPath + " is missing, empty or invalid."));
  return false;
}

int PlexaCompileMultiThread::compileSources(const std::string& folder) {
  return StartMultiThreadCompile(folder, env.compileFolderRegex, true);
}

int PlexaCompileMultiThread::compileText(const std::string& listFile) {
  return StartMultiThreadCompile(listFile, env.compileFolderRegex, false);
}

int PlexaCompileMultiThread::StartMultiThreadCompile(const std::string& path,
                                                     const std::string& regexText, bool isFolder) {
  // A fresh start, also when one process compiles more than once.
  forceThreadExit.store(false);
  doneSrcprep.store(false);
  doneSendSource.store(false);
  srcPrepGate.reset(filesToSrcPrep);
  appServerGate.reset(filesToAppServer);
  QueueMultiThread stale;
  while (resourcesToAppServer.pop(stale)) {
  }
  walkFailed = false;
  connectionFailure.clear();
  fileSystemFailed = false;
  selectedFiles.store(0);
  finishedFiles.store(0);
  walkEnded.store(false);
  compiledSources.store(0);
  skippedSources.store(0);

  // The preprocessor's outputs live in a folder of this process alone; it goes
  // with everything in it when the compilation ends, on every path.
  try {
    korvo::runfiles::processFolder();
  } catch (const std::exception& e) {
    failWalk(e.what());
    return -1;
  }
  struct RunFolderGuard {
    ~RunFolderGuard() { korvo::runfiles::removeProcessFolder(); }
  } runFolder;

  // What the calling thread does with the connection, for the report when it breaks.
  std::string activity = "starting the build";
  try {
    RedirectGuard redirect;
    startBuild(builtType, 0, env.environment);
    activity = "compiling";
    {
      PipelineThreads threads;
      PipelineThreads walkerThread;
      const int workers = env.compile_threads > 0 ? env.compile_threads : 1;
      std::vector<boost::thread*> preprocessors;
      for (int i = 0; i < workers; ++i)
        preprocessors.push_back(threads.start([this, i] { srcprepWorker(this, i); }));
      boost::thread* compiler = threads.start([this] { appServerCompileWorker(this); });
      if (isFolder)
        walkerThread.start([this, path, regexText] { FilesDirectoryWorker(this, path, regexText); });
      else
        walkerThread.start([this, path, regexText] { TextFileWorker(this, path, regexText); });
      walkerThread.joinAll();
      logInfo("dirThread Finish.");
      walkEnded.store(true);

      doneSrcprep.store(true);
      srcPrepGate.notifyAll();
      for (boost::thread* t : preprocessors) t->join();

      doneSendSource.store(true);
      appServerGate.notifyAll();
      compiler->join();
      threads.joinAll();
    }

    bool fileSystemFull;
    {
      std::lock_guard<std::mutex> lock(failureMutex);
      fileSystemFull = fileSystemFailed && connectionFailure.empty();
    }
    if (fileSystemFull) {
      // The connection still works: the build is closed, nothing more is sent.
      korvo::compile::SrcPrepWarpper::stopRedirect();
      activity = "ending the build";
      endBuild();
      return -1;
    }
    if (forceThreadExit.load()) {
      // A worker lost the connection: nothing more can be sent on it.
      std::string text;
      {
        std::lock_guard<std::mutex> lock(failureMutex);
        text = connectionFailure;
      }
      korvo::compile::SrcPrepWarpper::stopRedirect();
      if (progress != nullptr) progress->clear();
      // The report follows on a line of its own.
      std::cout << text << '\n' << std::flush;
      return -1;
    }

    activity = "sending the resources";
    appServerResourceWorker(this);
    korvo::compile::SrcPrepWarpper::stopRedirect();
    activity = "ending the build";
    endBuild();
  } catch (const boost::system::system_error& e) {
    failConnection("Error in StartMultiThreadCompile:", activity, e);
    korvo::compile::SrcPrepWarpper::stopRedirect();
    if (progress != nullptr) progress->clear();
    std::cout << e.what() << '\n' << std::flush;
    return -1;
  }
  std::lock_guard<std::mutex> lock(failureMutex);
  return walkFailed || fileSystemFailed ? -1 : 0;
}

bool PlexaCompileMultiThread::isSourceExtesion(const std::string& extension) const {
  return containsNoCase(sourceExtensions, extension);
}

bool PlexaCompileMultiThread::is4glSourceExtesion(const std::string& extension) const {
  return containsNoCase(fourGlExtensions, extension);
}

bool PlexaCompileMultiThread::needCompile(const std::string& name, double checksum) {
  MessageDbgIsCompiled request(component, name, MsuInt(checksum));
  sendMessage(&request);
  return !request.compiled;
}

std::string PlexaCompileMultiThread::workerDirectory(int index) {
  return korvo::runfiles::workerFolder(index);
}

void PlexaCompileMultiThread::failWalk(const std::string& text) {
  logError(text);
  collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, 0, text));
  std::lock_guard<std::mutex> lock(failureMutex);
  walkFailed = true;
}

void PlexaCompileMultiThread::failConnection(const std::string& where, const std::string& activity,
                                             const boost::system::system_error& error) {
  const std::string text = error.what();
  logError(where + text);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (connectionFailure.empty()) {
      connectionFailure = text;
      first = true;
    }
  }
  if (first) {
    const bool timedOut = dynamic_cast<const ServerTimeout*>(&error) != nullptr;
    collector.Add(kNoSource,
                  korvo::basic::MessageCompile(
                      -1, 0, 0,
                      (timedOut ? "The wait for the server ended while " + activity
                                : "The connection to the server broke while " + activity) +
                          ": " + text));
  }
  stopAllWorkers();
}

namespace {

// The mount point of the file system that holds `path`: the last folder on
// the way up that is still on the same device.
std::string mountPointOf(const std::string& path) {
  boost::system::error_code ec;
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
    std::lock_guard<std::mutex> lock(failureMutex);
    if (fileSystemFailed) return;
    fileSystemFailed = true;
  }
  const std::string text = "The file system mounted at " + mountPointOf(workerDir) +
                           " takes no more preprocessed sources (working folder " + workerDir +
                           "): " + reason + ". The compilation stopped.";
  logError(text);
  collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, 0, text));
  stopAllWorkers();
}

void PlexaCompileMultiThread::fileFinished(const std::string& path) {
  const std::size_t done = finishedFiles.fetch_add(1) + 1;
  if (progress != nullptr) progress->update(done, selectedFiles.load(), walkEnded.load(), path);
}

korvo::progress::Summary PlexaCompileMultiThread::summary() const {
  korvo::progress::Summary s;
  s.compiled = compiledSources.load();
  s.skipped = skippedSources.load();
  for (const std::string& key : collector.keys())
    for (const auto& message : collector.get(key)) (message.type == 1 ? s.warnings : s.errors)++;
  return s;
}

void PlexaCompileMultiThread::closeQuietly() {
  try {
    close();
  } catch (const std::exception& e) {
    // The connection is already gone; the socket is released with the object.
    logError(std::string("Error on close:") + e.what());
    try {
      korvo::basic::State::getInstance()->save();
    } catch (const std::exception& saveError) {
      logError(std::string("Error on saving the state:") + saveError.what());
    }
  }
}

void PlexaCompileMultiThread::printReport() { std::cout << getCollectorJson() << std::flush; }

}  // namespace korvo::lib_base
