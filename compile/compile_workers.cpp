// The threads of the compile pipeline: the walkers that select files, the
// preprocessor workers, the compile worker and the resource step.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string_view>

#include "checksum.h"
#include "compile_driver.h"
#include "fd.h"
#include "local_file.h"
#include "log.h"
#include "run_files.h"
#include "srcprep.h"
#include "srcprep_bridge.h"

namespace fs = boost::filesystem;

namespace korvo::lib_base {

namespace {

korvo::basic::MessageCompile clientError(const std::string& text) {
  return korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, text);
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

const char kNotSelected[] = "Not compiled: not selected by --folderRegex";

// The warning under a selected file that leaves its tree: `tree` is the
// folder as the user gave it, or empty for the workspace; `throughLink` says
// that the name is inside and a link takes it out.
std::string outsideTree(const std::string& tree, bool throughLink) {
  if (!tree.empty()) return "Not compiled: links outside " + tree;
  return throughLink ? "Not compiled: links outside the workspace"
                     : "Not compiled: outside the workspace";
}

bool insideAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (isWithinFolder(path, folder)) return true;
  }
  return false;
}

std::string sizeText(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Why the file system of `folder` takes no more files, or "" when it still
// does. Asked only after the preprocessor could not write its output.
std::string fileSystemFull(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) == 0 && (info.f_bavail == 0 || info.f_favail == 0))
    return std::strerror(ENOSPC);
  // Room is left, or unknown: a small write shows whether it is enough.
  const std::string probe = folder + "/.space-probe";
  korvo::fd::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errno == ENOSPC || errno == EDQUOT || errno == EROFS ? std::strerror(errno) : "";
  static const char block[65536] = {};
  std::string reason;
  if (::write(*fd, block, sizeof block) < 0 || ::fsync(*fd) != 0) {
    if (errno == ENOSPC || errno == EDQUOT || errno == EROFS || errno == EIO)
      reason = std::strerror(errno);
  }
  fd.close();
  ::unlink(probe.c_str());
  return reason;
}

}  // namespace

void PlexaCompileMultiThread::reportUnreadable(const std::string& path, std::string reason) {
  if (reason.empty()) {
    // Asked again without waiting on the file: a FIFO must not stall the report.
    struct stat info {};
    const korvo::fd::Fd fd(openRegularFile(path, &info, &reason));
    if (fd) reason = "read error";
  }
  const std::string text = "Can't read the file: " + reason;
  logError("Error on read file:" + path + " - " + reason);
  collector.Add(path, clientError(text));
}

void PlexaCompileMultiThread::walk(const CompileSelection& selection) {
  if (!prepareConfinement(selection)) return;
  switch (selection.kind) {
    case CompileSelection::Kind::Folder:
      FilesDirectoryWorker(selection.path, selection.regexText);
      break;
    case CompileSelection::Kind::ListFile:
      TextFileWorker(selection.path, selection.regexText);
      break;
    case CompileSelection::Kind::Paths:
      PathListWorker(selection.paths);
      break;
  }
  // The answers to the last questions decide their files before the walk ends.
  try {
    releaseQuestions();
  } catch (const boost::system::system_error& e) {
    failConnection("Error in the walk:", "asking whether the files up to date are compiled", e);
    releaseQuestions();
  }
}

bool PlexaCompileMultiThread::prepareConfinement(const CompileSelection& selection) {
  for (const std::string& folder : selection.within) {
    const std::string lexical = lexicalPath(folder);
    run->within.push_back(lexical);
    const std::string real = realPath(lexical);
    if (!real.empty() && real != lexical) run->within.push_back(real);
    if (!real.empty()) run->includeRoots.push_back(real);
  }
  // The include folders the user gave, wherever they are.
  const std::string& list = env.includeList;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    const std::string real = entry.empty() ? std::string() : realPath(entry);
    if (!real.empty()) run->includeRoots.push_back(real);
    start = end + 1;
  }
  switch (selection.kind) {
    case CompileSelection::Kind::ListFile:
      return true;
    case CompileSelection::Kind::Paths:
      run->pathsWithin = !selection.within.empty();
      return true;
    case CompileSelection::Kind::Folder:
      break;
  }
  run->treeShown = selection.path;
  run->treeReal = realPath(selection.path);
  if (!run->treeReal.empty()) run->includeRoots.push_back(run->treeReal);
  // A folder that does not resolve fails the walk itself, as before.
  if (!selection.within.empty() && !run->treeReal.empty()) {
    const bool byName = insideAny(lexicalPath(selection.path), run->within);
    if (!byName || !insideAny(run->treeReal, run->within)) {
      collector.Add(selection.path,
                    korvo::basic::MessageCompile(-1, 0, 1, outsideTree("", byName)));
      return false;
    }
  }
  // A folder compile reads the whole folder anyway; the server may read there too.
  std::lock_guard<std::mutex> lock(connectionMutex);
  connection_.fileService().allowReadsBelow(selection.path);
  return true;
}

std::string PlexaCompileMultiThread::leavesTree(const std::string& full, bool isLink) const {
  if (isLink && !run->treeReal.empty()) {
    // Only a link can lead out of a walked folder: the walk follows no folder links.
    const std::string real = realPath(full);
    if (real.empty() || !isWithinFolder(real, run->treeReal))
      return outsideTree(run->treeShown, true);
  }
  if (run->pathsWithin) {
    const std::string lexical = lexicalPath(full);
    if (!insideAny(lexical, run->within)) return outsideTree("", false);
    const std::string real = realPath(lexical);
    if (!real.empty() && !insideAny(real, run->within)) return outsideTree("", true);
  }
  return std::string();
}

bool PlexaCompileMultiThread::selects(const std::string& full, const boost::regex* expression) {
  return expression == nullptr || boost::regex_search(full, *expression);
}

void PlexaCompileMultiThread::queueAll(const std::vector<SelectedFile>& selected) {
  // The whole selection is known before its first file is queued, so the
  // progress has its real total from the start.
  run->selectedFiles.store(selected.size());
  if (run->observer != nullptr) run->observer->total(selected.size());
  for (const SelectedFile& file : selected) {
    if (run->pipeline.forceThreadExit.load()) return;
    // A worker waits for the connection that the walker's questions hold.
    if (run->connectionWanted.load() > 0) releaseQuestions();
    const std::string outside = leavesTree(file.path, file.isLink);
    if (!outside.empty()) {
      // Not a byte of it is read, and the server never learns of it.
      collector.Add(file.path, korvo::basic::MessageCompile(-1, 0, 1, outside));
      fileHandled(file.path);
      continue;
    }
    queueSelected(file.path);
  }
}

void PlexaCompileMultiThread::queueSelected(const std::string& full) {
  const fs::path path(full);
  const std::string name = path.filename().string();
  struct stat info {};
  const bool statted = ::stat(full.c_str(), &info) == 0;
  if (statted && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > kMaxSourceFileSize) {
    // Refused before it is read, so that its size never reaches memory.
    collector.Add(full, clientError("The file is " + sizeText(info.st_size) + ", more than the " +
                                    sizeText(kMaxSourceFileSize) +
                                    " a compiled file may have; it was not read."));
    fileHandled(full);
    return;
  }
  std::time_t modified = 0;
  double checksum = 0;
  RecordGate& gate = *run->gate;
  // A file its record knows unchanged by size and times needs no read.
  if (!statted || !gate.recordedChecksum(full, name, info, checksum, modified))
    checksum = genCheckSum(full, &modified);
  if (checksum < 0) {
    // Missing, unreadable or not a file: say so under its own path instead of
    // leaving it to the log.
    reportUnreadable(full);
    fileHandled(full);
    return;
  }

  // An incremental compile asks the server only about the files its record
  // finds up to date.
  if (!env.compile_force_recompile && !gate.skipping()) {
    bool needed;
    {
      std::lock_guard<std::mutex> lock(connectionMutex);
      needed = needCompile(name, checksum);
    }
    if (!needed) {
      collector.Add(kNoSource, korvo::basic::MessageCompile(-1, 0, korvo::basic::kWarning,
                                                            "Source " + name + " Skipped!"));
      run->skippedSources.fetch_add(1);
      fileHandled(full);
      return;
    }
  }

  QueueMultiThread item;
  item.checksum = checksum;
  item.modified = modified;
  item.sourcePath = full;
  const bool source = isSourceExtesion(path.extension().string());
  if (gate.admitAhead(full, name, checksum, source, item.ticket) ==
      RecordGate::Admission::kAskServer) {
    // Up to date by the record: the server's answer is read later; the file
    // is skipped or queued then.
    askAhead(std::move(item), source);
    return;
  }
  // A push may wait for a worker, which may wait for the connection.
  releaseQuestions();
  pushItem(std::move(item), source);
}

void PlexaCompileMultiThread::pushItem(QueueMultiThread item, bool source) {
  CompilePipeline& pipeline = run->pipeline;
  if (source) {
    pipeline.srcPrepGate.push(pipeline.filesToSrcPrep, std::move(item));
  } else {
    pipeline.resourceGate.push(pipeline.resourcesToAppServer, std::move(item));
  }
}

void PlexaCompileMultiThread::FilesDirectoryWorker(const std::string& folder,
                                                   const std::string& regexText) {
  try {
    boost::regex expression;
    std::string problem;
    if (!compileRegex(regexText, expression, problem)) return failWalk(problem);

    // The entries' types come from the directory listing itself, so walking a
    // tree costs no stat() per file (only per symbolic link).
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return failWalk("Folder " + folder + " does not exist or is not a folder.");
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    if (ec) return failWalk("Folder " + folder + " cannot be read: " + ec.message());
    std::vector<SelectedFile> selected;
    for (; it != end; it.increment(ec)) {
      if (run->pipeline.forceThreadExit.load()) return;
      std::error_code typeError;
      // A FIFO or a device among the files is reported under its path (the
      // read refuses it), never passed over in silence: it stands where a
      // file of the project may be expected.
      namespace sfs = std::filesystem;
      const sfs::file_status status = it->status(typeError);
      if (!sfs::is_regular_file(status) && !sfs::is_fifo(status) && !sfs::is_block_file(status) &&
          !sfs::is_character_file(status))
        continue;
      std::string full = it->path().string();
      if (selects(full, &expression))
        selected.push_back({std::move(full), it->is_symlink(typeError)});
    }
    const std::error_code walkError = ec;
    queueAll(selected);
    if (walkError) failWalk("Folder " + folder + " cannot be read: " + walkError.message());
  } catch (const fs::filesystem_error& e) {
    failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    failConnection("Error in FilesDirectoryWorker:",
                   "asking whether the files of " + folder + " need compiling", e);
  } catch (const std::exception& e) {
    failWalk(e.what());
  }
}

void PlexaCompileMultiThread::TextFileWorker(const std::string& listFile,
                                             const std::string& regexText) {
  try {
    boost::regex expression;
    std::string problem;
    if (!compileRegex(regexText, expression, problem)) return failWalk(problem);

    // A list that cannot be read ends the compilation as a failure, like a
    // folder that does not exist.
    std::error_code typeError;
    if (std::filesystem::is_directory(listFile, typeError))
      return failWalk("Can't open the list file " + listFile + ": it is a folder");
    std::ifstream in(listFile);
    if (!in) return failWalk("Can't open the list file " + listFile + ": " + std::strerror(errno));
    std::string line;
    std::vector<SelectedFile> selected;
    while (std::getline(in, line)) {
      if (run->pipeline.forceThreadExit.load()) return;
      // Lists written on Windows end their lines in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // A listed file was meant to be compiled: leaving it out is said.
      if (selects(line, &expression))
        selected.push_back({line});
      else
        collector.Add(line,
                      korvo::basic::MessageCompile(-1, 0, korvo::basic::kWarning, kNotSelected));
    }
    const int readError = in.bad() ? errno : 0;
    queueAll(selected);
    if (readError != 0)
      failWalk("Can't read the list file " + listFile + ": " + std::strerror(readError));
  } catch (const fs::filesystem_error& e) {
    failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    failConnection("Error in TextFileWorker:",
                   "asking whether the files of " + listFile + " need compiling", e);
  } catch (const std::exception& e) {
    failWalk(e.what());
  }
}

void PlexaCompileMultiThread::PathListWorker(const std::vector<std::string>& paths) {
  try {
    std::vector<SelectedFile> selected;
    for (const std::string& path : paths) selected.push_back({path});
    queueAll(selected);
  } catch (const fs::filesystem_error& e) {
    failWalk(e.what());
  } catch (const boost::system::system_error& e) {
    failConnection("Error in PathListWorker:", "asking whether the given files need compiling", e);
  } catch (const std::exception& e) {
    failWalk(e.what());
  }
}

void PlexaCompileMultiThread::srcprepWorker(int index) {
  std::string workerDir;
  std::string dirProblem;
  try {
    workerDir = workerDirectory(index);
  } catch (const std::exception& e) {
    // No working folder: the worker still takes its share of the sources (so
    // the walker never waits for room in vain) and reports each of them.
    dirProblem = e.what();
    logError("Error in srcprepWorker:" + dirProblem);
  }
  const auto process = [&](QueueMultiThread& item) {
    if (dirProblem.empty()) {
      preprocessItem(std::move(item), workerDir);
    } else {
      collector.Add(item.sourcePath, clientError(dirProblem));
      fileHandled(item.sourcePath);
    }
  };

  CompilePipeline& pipeline = run->pipeline;
  QueueMultiThread item;
  while (!pipeline.forceThreadExit.load()) {
    const uint64_t key = pipeline.srcPrepGate.prepareWait();
    if (pipeline.srcPrepGate.pop(pipeline.filesToSrcPrep, item)) {
      process(item);
      continue;
    }
    if (pipeline.doneSrcprep.load()) {
      // Nothing more arrives: drain what is left, then end.
      while (!pipeline.forceThreadExit.load() &&
             pipeline.srcPrepGate.pop(pipeline.filesToSrcPrep, item))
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
    item.ppoDir = outputPrefix;
    {
      // An include may lie in the project's folders and in the source's own.
      std::vector<std::string> roots = run->includeRoots;
      const std::string ownFolder =
          realPath(std::filesystem::path(lexicalPath(source)).parent_path().string());
      if (!ownFolder.empty()) roots.push_back(ownFolder);
      const korvo::buildrecord::IncludeScan scan = run->gate->scan(item.ticket, source, roots);
      if (!scan.outside.empty()) {
        const std::string text = "Include outside the project: " + scan.outside;
        collector.Add(
            source,
            scan.outsideLine > 0
                ? korvo::basic::MessageCompile(scan.outsideLine, 1, korvo::basic::kError, text)
                : korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, text));
        fileHandled(source);
        return;
      }
    }
    korvo::compile::SrcPrep prep(source, env, srcprepInfo, count, outputPrefix, false);
    if (prep.Run()) {
      if (!pipeline.appServerGate.push(pipeline.filesToAppServer, std::move(item)))
        prep.removePpo();
      return;
    }
    if (prep.getStatus() == SRCPREP_IO_ERROR) {
      // A full file system fails every source alike: one error for the run
      // instead of one unreadable result per source.
      const std::string reason = fileSystemFull(workerDir);
      if (!reason.empty()) {
        prep.removeTmpFiles();
        failFileSystem(workerDir, reason);
        return;
      }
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

void PlexaCompileMultiThread::appServerCompileWorker() {
  CompilePipeline& pipeline = run->pipeline;
  try {
    QueueMultiThread item;
    while (!pipeline.forceThreadExit.load()) {
      const uint64_t key = pipeline.appServerGate.prepareWait();
      if (pipeline.appServerGate.pop(pipeline.filesToAppServer, item)) {
        compileItem(item);
        continue;
      }
      if (pipeline.doneSendSource.load()) {
        while (!pipeline.forceThreadExit.load() &&
               pipeline.appServerGate.pop(pipeline.filesToAppServer, item))
          compileItem(item);
        return;
      }
      pipeline.appServerGate.wait(key);
    }
  } catch (const boost::system::system_error& e) {
    failConnection("Error in appServerCompileWorker:", "compiling", e);
  }
}

void PlexaCompileMultiThread::compileItem(QueueMultiThread& item) {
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
    RecordGate& gate = *run->gate;
    const auto bytes = prep.getPpoStream().data();
    if (gate.skipAfterPreprocessing(
            source, item.ticket,
            std::string_view(static_cast<const char*>(bytes.data()), bytes.size())))
      return;
    bool accepted;
    std::vector<korvo::basic::MessageCompile> messages;
    {
      const std::unique_lock<std::mutex> lock = lockConnection();
      recordCompiled(source);
      const std::string reason = gate.beforeSend(item.ticket);
      if (run->observer != nullptr) run->observer->compiling(source, reason);
      accepted = sendSource(source, prep.getPpoStream(), item.checksum, item.modified,
                            item.ticket.active ? &messages : nullptr);
    }
    // Acknowledged: a connection that broke meanwhile threw before this.
    gate.afterSend(item.ticket, accepted, messages);
    run->compiledSources.fetch_add(1);
  } catch (const fs::filesystem_error& e) {
    logError("Error in appServerCompileWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  } catch (const boost::system::system_error& e) {
    // The run's folder goes as a whole when the compilation ends.
    failConnection("Error in appServerCompileWorker:", "compiling " + source, e);
    return;
  } catch (const std::exception& e) {
    logError("Error in appServerCompileWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  }
  fileHandled(source);
}

void PlexaCompileMultiThread::appServerResourceWorker() {
  const auto stopped = [this] {
    return run->pipeline.forceThreadExit.load() || (run->cancel != nullptr && run->cancel->load());
  };
  QueueMultiThread item;
  while (!stopped() && run->pipeline.resourceGate.pop(run->pipeline.resourcesToAppServer, item))
    sendResourceItem(item);
}

void PlexaCompileMultiThread::sendResourceItem(QueueMultiThread& item) {
  const std::string source = item.sourcePath;
  try {
    boost::asio::streambuf content;
    RecordGate& gate = *run->gate;
    // With a record, the bytes sent are the bytes signed; a file that cannot
    // be read that way is read as always, to say why, and not recorded.
    std::string signedBytes;
    if (gate.readSigned(source, item.ticket, signedBytes)) {
      // The bytes sent as they are: the same check as a source's
      // preprocessed text (accepted last time, held by the server).
      if (gate.skipAfterPreprocessing(source, item.ticket, signedBytes)) return;
      std::ostream(&content).write(signedBytes.data(),
                                   static_cast<std::streamsize>(signedBytes.size()));
    } else {
      std::string reason;
      if (!item.readFile(content, &reason)) {
        reportUnreadable(source, reason);
        fileHandled(source);
        return;
      }
    }
    std::string extension = fs::path(source).extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    recordCompiled(source);
    const std::string reason = gate.beforeSend(item.ticket);
    if (run->observer != nullptr) run->observer->compiling(source, reason);
    bool accepted;
    std::vector<korvo::basic::MessageCompile> messages;
    if (env.is4gl && is4glSourceExtesion(extension)) {
      accepted = sendSource4gl(source, content, item.checksum, item.modified,
                               item.ticket.active ? &messages : nullptr);
      run->compiledSources.fetch_add(1);
    } else {
      accepted = sendResource(source, content, item.checksum, item.modified);
    }
    gate.afterSend(item.ticket, accepted, messages);
  } catch (const fs::filesystem_error& e) {
    logError("Error in appServerResourceWorker:" + source + " - " + e.what());
    collector.Add(source, clientError(e.what()));
  } catch (const boost::system::system_error& e) {
    failConnection("Error in appServerResourceWorker:", "sending " + source, e);
    throw;
  }
  fileHandled(source);
}

}  // namespace korvo::lib_base
