#pragma once
// PlexaCompileMultiThread: the compile driver. On the connection it holds it
// compiles a folder, the files of a list or a set of paths into the
// environment's RPO with a small thread pipeline (walker -> preprocessor
// workers -> compile worker, resources last), and it defragments the RPO.
// Every compilation gets its own queues, flags, gates and working folder; one
// driver may compile many times.
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/streambuf.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "build_record.h"
#include "compile_api.h"
#include "connection.h"
#include "environment_info.h"
#include "error_collector.h"
#include "is_compiled_questions.h"
#include "record_gate.h"
#include "report_sink.h"
#include "run_files.h"
#include "verdict.h"
#include "work_queue.h"

namespace korvo::lib_base {

using korvo::compileapi::CompileObserver;
using korvo::compileapi::CompileResult;
using korvo::compileapi::RecordUse;

struct RecordOptions {
  // Must outlive the compile; null: kNone.
  korvo::buildrecord::BuildRecord* record = nullptr;
  RecordUse use = RecordUse::kNone;
  // The project's root: paths below it are recorded relative to it, so that
  // a checkout at another place shares the record. Empty: none.
  std::string root;
  // The files and the clock as the record sees them; none: the system's.
  std::optional<RecordFiles> files;
};

// The files one compilation takes: a folder walked recursively, the lines of
// a list file, or the paths given. Folder and list paths are tested against
// the expression; given paths are taken as they are.
//
// Sources never leave the tree they were found in: a folder walk sends only
// files whose real path lies inside the folder's real path, and when `within`
// is given (an editor's workspace folders), only files inside one of those
// are compiled. Anything else gets a warning under its path and is not read.
// The files of a list file are taken wherever they are: the user named them.
struct CompileSelection {
  enum class Kind { Folder, ListFile, Paths };
  Kind kind = Kind::Folder;
  std::string path;                 // folder or list file
  std::string regexText;            // folder and list file only
  std::vector<std::string> paths;   // Kind::Paths
  std::vector<std::string> within;  // Folder and Paths: the folders files must stay inside
};

// Closes the connection; a connection that is already gone is only logged,
// and the state store is saved all the same.
void closeQuietly(Connection& connection);

class PlexaCompileMultiThread {
 public:
  // Largest file a compilation reads: a selected file above it is refused
  // from its size on disk, before a byte of it is read.
  static constexpr std::uintmax_t kMaxSourceFileSize = 32u * 1024u * 1024u;

  // The driver compiles on `connection`, which must outlive it; its report
  // is the connection's collector.
  explicit PlexaCompileMultiThread(Connection& connection);
  ~PlexaCompileMultiThread();
  PlexaCompileMultiThread(const PlexaCompileMultiThread&) = delete;
  PlexaCompileMultiThread& operator=(const PlexaCompileMultiThread&) = delete;

  Connection& connection() { return connection_; }

  // Logs in (or reuses the stored login), takes the compile parameters and
  // checks the local parameters. False with the reasons in the collector; the
  // connection is then closed when it was opened.
  bool prepareCompile();
  bool checkParameters();
  // Runs the pipeline once on the open, checked connection: build start, the
  // selected files, build end. A set cancel flag stops every worker; files
  // still queued are dropped.
  // With a build record, a compile records what the server acknowledged
  // and, incremental, skips what is up to date.
  // The result's messages are left to the caller (the connection's report).
  CompileResult StartMultiThreadCompile(const CompileSelection& selection,
                                        CompileObserver* observer, const std::atomic<bool>* cancel,
                                        const RecordOptions& record = {});

  bool isSourceExtesion(const std::string& extension) const;
  bool is4glSourceExtesion(const std::string& extension) const;
  // Asks the server whether the RPO lacks this source with this checksum.
  bool needCompile(const std::string& name, double checksum);

  // Source submission and result parsing; `modified` is the file's last-write
  // time. The messages of the compile go to the report, and to `messages`
  // when given.
  bool sendSource(const std::string& path, boost::asio::streambuf& content, double checksum,
                  std::time_t modified,
                  std::vector<korvo::basic::MessageCompile>* messages = nullptr);
  bool sendSource4gl(const std::string& path, boost::asio::streambuf& content, double checksum,
                     std::time_t modified,
                     std::vector<korvo::basic::MessageCompile>* messages = nullptr);
  bool sendResource(const std::string& path, boost::asio::streambuf& content, double checksum,
                    std::time_t modified);
  void parseCompileReturn(const std::string& path, bool success, const std::string& answer,
                          std::vector<korvo::basic::MessageCompile>* messages = nullptr);

  // Defragments the RPO; true when the server reports it done. The report goes
  // to the sink when one is given.
  bool defragRpo(korvo::basic::ReportSink* sink = nullptr);

  // Folder of preprocessor worker `index` inside the running compilation's
  // private working folder; made on first use. Throws std::runtime_error.
  std::string workerDirectory(int index);

  // The folder below which compilations make their working folders (its
  // PlexaMultiThread subfolder); empty, the default, is the temporary directory.
  void setWorkRoot(const std::string& folder) { workRoot = folder; }

 private:
  // The threads of the pipeline: the walkers (one per kind of selection), the
  // preprocessor workers, the compile worker, and the resource step that
  // runs on the calling thread.
  void FilesDirectoryWorker(const std::string& folder, const std::string& regexText);
  void TextFileWorker(const std::string& listFile, const std::string& regexText);
  void PathListWorker(const std::vector<std::string>& paths);
  void srcprepWorker(int index);
  void appServerCompileWorker();
  void appServerResourceWorker();

  std::vector<std::string> sourceExtensions;
  std::vector<std::string> fourGlExtensions;
  std::vector<std::string> srcprepInfo;

  // Everything that belongs to one run of the pipeline.
  struct CompileRun {
    CompilePipeline pipeline;
    std::unique_ptr<korvo::runfiles::WorkFolder> folder;
    CompileObserver* observer = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // Progress: files selected and those that reached their end, and the
    // sources sent to the server or skipped by it.
    std::atomic<std::size_t> selectedFiles{0};
    std::atomic<std::size_t> finishedFiles{0};
    std::atomic<std::size_t> compiledSources{0};
    std::atomic<std::size_t> skippedSources{0};
    std::atomic<std::size_t> upToDateSources{0};
    // The build record's part in the run; the gate that does nothing when
    // the run uses no record.
    std::unique_ptr<RecordGate> gate;
    // Incremental: the walker asks the server about the files the gate finds
    // up to date without waiting for each answer. While questions are
    // unanswered it holds the connection; a worker that wants it says so in
    // connectionWanted, and the walker reads the answers and lets go.
    struct AwaitedAnswer {
      QueueMultiThread item;  // with the gate's ticket
      bool source = false;
    };
    std::unique_ptr<IsCompiledQuestions> questions;
    std::unique_lock<std::mutex> questionsLock;
    std::deque<AwaitedAnswer> awaited;  // in the order of the questions
    // Answered "not held": queued once the connection is let go.
    std::vector<AwaitedAnswer> serverLacks;
    std::atomic<int> connectionWanted{0};
    // Written by worker threads, read after they were joined.
    std::mutex mutex;
    bool walkFailed = false;
    std::string walkFailure;
    std::string connectionFailure;
    bool fileSystemFailed = false;
    std::vector<std::string> compiled;
    std::vector<std::string> upToDate;
    // The tree selected files must stay in: a folder walk's folder (as given
    // and its real path), and the `within` folders (lexically normalised and
    // real) that every given path is checked against. Set by the walker before
    // it selects anything.
    std::string treeShown;
    std::string treeReal;
    std::vector<std::string> within;
    bool pathsWithin = false;
    // The real paths of the folders an include file may lie in, besides each
    // source's own folder: the walked tree, the `within` folders and the
    // include folders the user gave. Set with the tree.
    std::vector<std::string> includeRoots;
  };

  // Runs the walker of the selection on this thread.
  void walk(const CompileSelection& selection);
  // Takes the tree of the selection (a folder walk's folder, the `within`
  // folders); false, with a warning under the folder, when a folder walk's
  // folder is outside every `within` folder.
  bool prepareConfinement(const CompileSelection& selection);
  // The warning for a selected path that leaves its tree, or "" when it stays
  // inside. `isLink`: a folder walk found it as a symbolic link.
  std::string leavesTree(const std::string& full, bool isLink) const;
  // Whether the expression (when given) selects a path found by a walker.
  static bool selects(const std::string& full, const boost::regex* expression);
  // One path a walker selected; `isLink`: a folder walk found it as a link.
  struct SelectedFile {
    std::string path;
    bool isLink = false;
  };
  // The walk's whole selection: its count goes to the progress and the
  // observer first, then each file is queued. A path that leaves its tree is
  // reported instead of queued.
  void queueAll(const std::vector<SelectedFile>& selected);
  // Reads the checksum of a selected file (refusing it when it is too large
  // or unreadable) and queues it.
  void queueSelected(const std::string& full);
  // The walk cannot go on: one NOSOURCE error, the compilation ends with -1.
  void failWalk(const std::string& text);
  // A connection error: the first one gives a NOSOURCE error saying what was
  // being done (`activity`) and is remembered; every worker is stopped.
  void failConnection(const std::string& where, const std::string& activity,
                      const boost::system::system_error& error);
  // The file system of the working folder takes no more output: one NOSOURCE
  // error, every worker stopped, the compilation ends with -1.
  void failFileSystem(const std::string& workerDir, const std::string& reason);
  void preprocessItem(QueueMultiThread item, const std::string& workerDir);
  void compileItem(QueueMultiThread& item);
  void sendResourceItem(QueueMultiThread& item);
  // The record gate of the run (compile/record_gate.h), made from the options.
  void startRecord(const RecordOptions& options);
  // A file the gate skipped as up to date: its last messages under its
  // path, counted as up to date.
  void skipUpToDate(const std::string& path,
                    const std::vector<korvo::buildrecord::ReplayMessage>& messages);
  // The connection for a worker other than the walker: the walker first
  // reads the answers to its questions and lets go of it.
  std::unique_lock<std::mutex> lockConnection();
  // Walker: the question for a file the gate finds up to date, asked ahead;
  // its answer skips the file or queues it.
  void askAhead(QueueMultiThread item, bool source);
  // Walker: what the answers read so far decide.
  void settleAnswers();
  // Walker: every answer read, the connection let go, the files the server
  // lacks queued. Before the walker queues a file, when a worker wants the
  // connection, and at the end of the walk.
  void releaseQuestions();
  // Walker: a file on its way to the preprocessor or the resource step.
  void pushItem(QueueMultiThread item, bool source);

  // One selected file reached its end in the pipeline (compiled, refused or
  // failed): the observer is told.
  void fileHandled(const std::string& path);
  void recordCompiled(const std::string& path);
  // A selected file that cannot be read: an error under its own path that
  // says why (`reason`; found out without a blocking open when empty).
  void reportUnreadable(const std::string& path, std::string reason = std::string());

  Connection& connection_;
  // The connection's environment record and report.
  const korvo::compile::EnvironmentInfo& env;
  korvo::basic::ErrorCollector& collector;
  std::string workRoot;
  // The compilation that runs now; null between compilations.
  std::unique_ptr<CompileRun> run;
  // One request and its reply at a time on the connection.
  std::mutex connectionMutex;
};

}  // namespace korvo::lib_base
