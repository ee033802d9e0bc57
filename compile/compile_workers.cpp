// The threads of the compile pipeline: the walkers that select files, the
// preprocessor workers, the compile worker and the resource step.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/filesystem.hpp>

#include "compile_driver.h"
#include "log.h"
#include "run_files.h"
#include "srcprep_bridge.h"

namespace fs = boost::filesystem;

namespace korvo::lib_base {

namespace {

const char kNoSource[] = "NOSOURCE";

korvo::basic::MessageCompile clientError(const std::string& text) {
  return korvo::basic::MessageCompile(-1, 0, 0, text);
}

bool compileRegex(const std::string& regexText, boost::regex& out, std::string& problem) {
  try {
    out.assign(regexText, boost::regex::perl | boost::regex::icase);
    return true;
  } catch (const boost::regex_error& e) {
    problem = "Invalid regular expression " + regexText + ": " + e.what();
    return false;
  }
}

}  // namespace

void PlexaCompileMultiThread::reportUnreadable(const std::string& path) {
  std::string reason;
  boost::system::error_code ec;
  if (fs::is_directory(path, ec)) {
    reason = "it is a folder";
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY);
    reason = fd < 0 ? std::strerror(errno) : "read error";
    if (fd >= 0) ::close(fd);
  }
  const std::string text = "Can't read the file: " + reason;
  logError("Error on read file:" + path + " - " + reason);
  collector.Add(path, clientError(text));
}

void PlexaCompileMultiThread::walk(const CompileSelection& selection) {
  switch (selection.kind) {
    case CompileSelection::Kind::Folder:
      return FilesDirectoryWorker(this, selection.path, selection.regexText);
    case CompileSelection::Kind::ListFile:
      return TextFileWorker(this, selection.path, selection.regexText);
    case CompileSelection::Kind::Paths:
      return PathListWorker(this, selection.paths);
  }
}

void PlexaCompileMultiThread::selectFile(const std::string& full, const boost::regex* expression) {
  if (expression != nullptr && !boost::regex_search(full, *expression)) return;
  const fs::path path(full);
  const std::string name = path.filename().string();
  std::time_t modified = 0;
  const double checksum = genCheckSum(full, &modified);
  if (checksum < 0) {
    // Missing, unreadable or not a file: say so under its own path instead of
    // leaving it to the log.
    reportUnreadable(full);
    return;
  }

  if (!env.compile_force_recompile) {
    bool needed;
    {
      std::lock_guard<std::mutex> lock(connectionMutex);
      needed = needCompile(name, checksum);
    }
    if (!needed) {
      collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, 1, "Source " + name + " Skipped!"));
      return;
    }
  }

  QueueMultiThread item{};
  item.checksum = checksum;
  item.modified = modified;
  if (!QueueMultiThread::setField(item.sourcePath, full)) {
    collector.Add(kNoSource, clientError("Path too long: " + full));
    return;
  }
  CompilePipeline& pipeline = run->pipeline;
  if (isSourceExtesion(path.extension().string())) {
    if (!pipeline.srcPrepGate.push(pipeline.filesToSrcPrep, item)) return;
  } else {
    while (!pipeline.resourcesToAppServer.push(item)) {
    }
  }
  run->selected.fetch_add(1);
}

void PlexaCompileMultiThread::FilesDirectoryWorker(PlexaCompileMultiThread* driver, std::string folder,
                                                   std::string regexText) {
  try {
    boost::regex expression;
    std::string problem;
    if (!compileRegex(regexText, expression, problem)) return driver->failWalk(problem);

    // The entries' types come from the directory listing itself, so walking a
    // tree costs no stat() per file (only per symbolic link).
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return driver->failWalk("Folder " + folder + " does not exist or is not a folder.");
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    if (ec) return driver->failWalk("Folder " + folder + " cannot be read: " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (driver->run->pipeline.forceThreadExit.load()) return;
      std::error_code typeError;
      if (!it->is_regular_file(typeError)) continue;
      driver->selectFile(it->path().string(), &expression);
    }
    if (ec) driver->failWalk("Folder " + folder + " cannot be read: " + ec.message());
  } catch (const fs::filesystem_error& e) {
    driver->failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    driver->failConnection("Error in FilesDirectoryWorker:", e.what());
  } catch (const std::exception& e) {
    driver->failWalk(e.what());
  }
}

void PlexaCompileMultiThread::TextFileWorker(PlexaCompileMultiThread* driver, std::string listFile,
                                             std::string regexText) {
  try {
    boost::regex expression;
    std::string problem;
    if (!compileRegex(regexText, expression, problem)) return driver->failWalk(problem);

    std::ifstream in(listFile);
    if (!in) {
      // No lines: the build is opened and closed with nothing in it.
      const std::string text = "Can't open the list file " + listFile;
      logError(text);
      driver->collector.Add(kNoSource, clientError(text));
      return;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (driver->run->pipeline.forceThreadExit.load()) return;
      // Lists written on Windows end their lines in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      driver->selectFile(line, &expression);
    }
  } catch (const fs::filesystem_error& e) {
    driver->failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    driver->failConnection("Error in TextFileWorker:", e.what());
  } catch (const std::exception& e) {
    driver->failWalk(e.what());
  }
}

void PlexaCompileMultiThread::PathListWorker(PlexaCompileMultiThread* driver,
                                             std::vector<std::string> paths) {
  try {
    for (const std::string& path : paths) {
      if (driver->run->pipeline.forceThreadExit.load()) return;
      driver->selectFile(path, nullptr);
    }
  } catch (const fs::filesystem_error& e) {
    driver->failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    driver->failConnection("Error in PathListWorker:", e.what());
  } catch (const std::exception& e) {
    driver->failWalk(e.what());
  }
}

void PlexaCompileMultiThread::srcprepWorker(PlexaCompileMultiThread* driver, int index) {
  std::string workerDir;
  std::string dirProblem;
  try {
    workerDir = driver->workerDirectory(index);
  } catch (const std::exception& e) {
    // No working folder: the worker still takes its share of the sources (so
    // the walker never waits for room in vain) and reports each of them.
    dirProblem = e.what();
    logError("Error in srcprepWorker:" + dirProblem);
  }
  const auto process = [&](const QueueMultiThread& item) {
    if (dirProblem.empty()) {
      driver->preprocessItem(item, workerDir);
    } else {
      driver->collector.Add(item.sourcePath, clientError(dirProblem));
      driver->fileHandled(item.sourcePath);
    }
  };

  CompilePipeline& pipeline = driver->run->pipeline;
  QueueMultiThread item;
  while (!pipeline.forceThreadExit.load()) {
    const uint64_t key = pipeline.srcPrepGate.prepareWait();
    if (pipeline.srcPrepGate.pop(pipeline.filesToSrcPrep, item)) {
      process(item);
      continue;
    }
    if (pipeline.doneSrcprep.load()) {
      // Nothing more arrives: drain what is left, then end.
      while (!pipeline.forceThreadExit.load() && pipeline.srcPrepGate.pop(pipeline.filesToSrcPrep, item))
        process(item);
      return;
    }
    pipeline.srcPrepGate.wait(key);
  }
}

void PlexaCompileMultiThread::preprocessItem(QueueMultiThread item, const std::string& workerDir) {
  CompilePipeline& pipeline = run->pipeline;
  const std::string count = std::to_string(pipeline.srcprepCount.fetch_add(1) + 1);
  // The worker's folder is private to this process and this worker. Every run
  // prefixes its output names with its own number, so two sources of the same
  // name never share output files, and no folder is made per source; the
  // compile worker removes the outputs after sending.
  const std::string outputPrefix = workerDir + "/" + count + ".";
  const std::string source = item.sourcePath;
  try {
    if (!QueueMultiThread::setField(item.ppoDir, outputPrefix)) {
      collector.Add(source, clientError("Path too long: " + outputPrefix));
      fileHandled(source);
      return;
    }
    korvo::compile::SrcPrep prep(source, env, srcprepInfo, count, outputPrefix, false);
    if (prep.Run()) {
      if (!pipeline.appServerGate.push(pipeline.filesToAppServer, item)) prep.removePpo();
      return;
    }
    prep.ReadErrorFile();
    collector.Add(source, prep.getErrorMessage());
    prep.removeTmpFiles();
  } catch (const std::exception& e) {
    logError("Error in srcprepWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  }
  fileHandled(source);
}

void PlexaCompileMultiThread::appServerCompileWorker(PlexaCompileMultiThread* driver) {
  CompilePipeline& pipeline = driver->run->pipeline;
  try {
    QueueMultiThread item;
    while (!pipeline.forceThreadExit.load()) {
      const uint64_t key = pipeline.appServerGate.prepareWait();
      if (pipeline.appServerGate.pop(pipeline.filesToAppServer, item)) {
        driver->compileItem(item);
        continue;
      }
      if (pipeline.doneSendSource.load()) {
        while (!pipeline.forceThreadExit.load() &&
               pipeline.appServerGate.pop(pipeline.filesToAppServer, item))
          driver->compileItem(item);
        return;
      }
      pipeline.appServerGate.wait(key);
    }
  } catch (const boost::system::system_error& e) {
    driver->failConnection("Error in appServerCompileWorker:", e.what());
  }
}

void PlexaCompileMultiThread::compileItem(const QueueMultiThread& item) {
  const std::string source = item.sourcePath;
  try {
    korvo::compile::SrcPrep prep(source, item.ppoDir, false);
    if (!prep.ReadPPO()) {
      collector.Add(source, prep.getErrorMessage());
      prep.removeTmpFiles();
      fileHandled(source);
      return;
    }
    // The text is in memory now: the file goes before the server is asked, so
    // nothing of this source stays behind, whatever the answer.
    prep.removePpo();
    {
      std::lock_guard<std::mutex> lock(connectionMutex);
      recordCompiled(source);
      sendSource(source, prep.getPpoStream(), item.checksum, item.modified);
    }
  } catch (const fs::filesystem_error& e) {
    logError("Error in appServerCompileWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  } catch (const boost::system::system_error&) {
    // The run's folder goes as a whole when the compilation ends.
    throw;
  } catch (const std::exception& e) {
    logError("Error in appServerCompileWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  }
  fileHandled(source);
}

void PlexaCompileMultiThread::appServerResourceWorker(PlexaCompileMultiThread* driver) {
  CompileRun& run = *driver->run;
  const auto stopped = [&run] {
    return run.pipeline.forceThreadExit.load() || (run.cancel != nullptr && run.cancel->load());
  };
  QueueMultiThread item;
  while (!stopped() && run.pipeline.resourcesToAppServer.pop(item)) driver->sendResourceItem(item);
}

void PlexaCompileMultiThread::sendResourceItem(const QueueMultiThread& item) {
  const std::string source = item.sourcePath;
  try {
    boost::asio::streambuf content;
    if (!item.readFile(content)) {
      reportUnreadable(source);
      fileHandled(source);
      return;
    }
    std::string extension = fs::path(source).extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    recordCompiled(source);
    if (env.is4gl && is4glSourceExtesion(extension))
      sendSource4gl(source, content, item.checksum, item.modified);
    else
      sendResource(source, content, item.checksum, item.modified);
  } catch (const fs::filesystem_error& e) {
    logError("Error in appServerResourceWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  }
  fileHandled(source);
}

}  // namespace korvo::lib_base
