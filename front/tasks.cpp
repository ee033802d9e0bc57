#include "tasks.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "build_record.h"
#include "compile_driver.h"
#include "compile_progress.h"
#include "compile_session.h"
#include "interruption.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "patch_manager.h"
#include "progress_line.h"
#include "report_sink.h"
#include "state.h"
#include "test_case_runner.h"
#include "wait_limit.h"

namespace korvo {

namespace {

using korvo::compile::EnvironmentInfo;
using korvo::lib_base::CompileResult;
using korvo::lib_base::CompileSession;
using korvo::lib_base::KorvoConnectionManager;
using korvo::lib_base::PatchManager;
using korvo::lib_base::PlexaCompileMultiThread;

// The command line's report: the text of a connection error that ended the
// task on a line of its own, then the JSON report without a line end; a
// task's result text without a line end.
class PrintedReport : public korvo::basic::ReportSink {
 public:
  void connectionError(const std::string& text) override {
    std::cout << text << '\n' << std::flush;
  }
  void report(const korvo::basic::ErrorCollector& collector) override {
    std::cout << collector.to_json() << std::flush;
  }
  void result(const std::string& text) override { std::cout << text << std::flush; }
};

// A wait that outlasted PLEXAC_TIMEOUT ends the task where it stands: its
// text on a line of its own, then the task's report when the task prints one,
// and the result of a failed task. The state file is not written.
int endOnTimeout(const std::string& text, korvo::basic::ErrorCollector* report) {
  logError(text);
  std::cout << text << '\n';
  if (report != nullptr) {
    report->Add(korvo::lib_base::kNoSource,
                korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, text));
    std::cout << report->to_json();
  }
  std::cout << std::flush;
  return -1;
}

template <class Task>
int endingOnTimeout(KorvoConnectionManager& connection, bool printsReport, Task task) {
  try {
    return task();
  } catch (const korvo::lib_base::ServerTimeout& e) {
    return endOnTimeout(e.what(), printsReport ? &connection.getCollector() : nullptr);
  }
}

// A TCP connection on its own copy of env, with the run's state store and
// connection settings; body runs the task on it.
template <class Body>
int runOn(EnvironmentInfo env, const TaskInputs& in, bool printsReport, Body body) {
  KorvoConnectionManager connection(std::move(env));
  connection.setStateStore(&in.state);
  connection.configure(in.settings);
  return endingOnTimeout(connection, printsReport, [&] { return body(connection); });
}

// The status line of a compilation goes to standard error, and only when
// that is a terminal (PLEXAC_PROGRESS=0 or 1 decides instead): callers that
// merge the two streams see nothing there.
// The line lives as long as the process, so that an interruption can always
// remove it before its own line.
korvo::progress::ProgressLine* progressLine() {
  const char* forced = std::getenv("PLEXAC_PROGRESS");
  const std::optional<std::string> setting =
      forced == nullptr ? std::nullopt : std::optional<std::string>(forced);
  if (!korvo::progress::progressWanted(setting, ::isatty(STDERR_FILENO) == 1)) return nullptr;
  static korvo::progress::ProgressLine* const line = [] {
    auto* created = new korvo::progress::ProgressLine(STDERR_FILENO);
    clearOnInterruption(created);
    return created;
  }();
  return line;
}

enum class CompileKind { kFolder, kList };

// The status line, and with --explain one line on standard error for each
// file sent, saying why it is compiled.
class CompileWatcher : public korvo::lib_base::CompileObserver {
 public:
  CompileWatcher(korvo::progress::ProgressLine* line, bool explain)
      : line_(line), explain_(explain) {}
  void fileDone(std::size_t done, std::size_t total, const std::string& path) override {
    // The total is the whole selection's from the first file on.
    if (line_ != nullptr) line_->update(done, total, true, path);
  }
  void compiling(const std::string& path, const std::string& reason) override {
    if (!explain_) return;
    const std::string text = "plexac explain: " + path + ": " + reason;
    if (line_ != nullptr) return line_->note(text);
    std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << text << '\n' << std::flush;
  }

 private:
  korvo::progress::ProgressLine* const line_;
  const bool explain_;
  std::mutex mutex_;
};

std::optional<std::string> processVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Says on standard error that the build record is not (or no longer) used as
// it should be; the report on standard output stays as it is.
void warnAboutRecord(const std::string& problem, bool incremental) {
  std::cerr << "plexac: warning: " << problem
            << (incremental ? "; the files are compiled as without --incremental." : ".")
            << std::endl;
}

// The build record of the run's target (server, port, environment) in the
// cache folder. Every compile records into it what the server acknowledged,
// so that a later incremental run knows what the RPO holds; only an
// incremental run skips by it. A record that cannot be used makes a full
// build, which an incremental run says once.
std::shared_ptr<korvo::buildrecord::BuildRecord> openBuildRecord(const EnvironmentInfo& env,
                                                                 bool incremental) {
  std::shared_ptr<korvo::buildrecord::BuildRecord> record =
      korvo::buildrecord::BuildRecord::openInCacheFolder(processVariable,
                                                         {env.server, env.port, env.environment});
  if (incremental && !record->problem().empty()) warnAboutRecord(record->problem(), true);
  return record;
}

// A patch replaces programs of the target's RPO with what no record of this
// machine has seen: every entry of the target's record is compiled again by
// the next incremental run. Marked before the patch is sent, so that a patch
// that fails half-way leaves no entry trusted either.
void unconfirmRecord(const EnvironmentInfo& env) {
  const std::shared_ptr<korvo::buildrecord::BuildRecord> record = openBuildRecord(env, false);
  if (!record->usable() || !record->unconfirmAll(korvo::buildrecord::Unconfirmed::kPatchApplied)) {
    // No record, nothing to mark; a record that cannot be marked is said.
    if (!record->file().empty()) warnAboutRecord(record->problem(), false);
  }
}

// One compile session for the whole run: a folder, or the files named in a
// list file. The report covers the login, the compile and the close.
int compile(const TaskInputs& in, CompileKind kind, const std::string& path) {
  korvo::progress::ProgressLine* const progress = progressLine();
  const auto started = std::chrono::steady_clock::now();
  korvo::lib_base::CompileServices services;
  services.stateStore = &in.state;
  services.waitLimitMs = in.settings.waitLimitMs;
  services.serverFiles = in.settings.serverFiles;
  // A folder compile reads the whole folder anyway; the server may read there too.
  if (kind == CompileKind::kFolder) services.readableFolders.push_back(path);
  const bool incremental = in.values.incremental;
  services.buildRecord = openBuildRecord(in.env, incremental);
  const std::string recordProblem = services.buildRecord->problem();
  // Paths below the project are recorded relative to it: the folder of the
  // .plexac that configured the run, else the folder compiled (none for a list).
  services.recordRoot = in.values.projectFolder;
  const korvo::lib_base::RecordUse use = incremental ? korvo::lib_base::RecordUse::kIncremental
                                                     : korvo::lib_base::RecordUse::kRecordOnly;
  CompileSession session(in.env, services);
  PrintedReport printed;
  CompileResult outcome;
  const auto finish = [&] {
    if (progress == nullptr) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    korvo::progress::Summary summary =
        korvo::lib_base::compileSummary(outcome, session.report(), seconds);
    summary.incremental = incremental;
    progress->finish(summary);
  };

  if (!session.open(nullptr)) {
    if (session.openFailure()) {
      // As every task: a run-out wait ends it with its report, any other
      // failure of the connection ends the run.
      try {
        std::rethrow_exception(session.openFailure());
      } catch (const korvo::lib_base::ServerTimeout& e) {
        korvo::basic::ErrorCollector report = session.report();
        return endOnTimeout(e.what(), &report);
      }
    }
    finish();
    printed.report(session.report());
    return -1;
  }
  CompileWatcher watcher(progress, in.values.explain);
  outcome = kind == CompileKind::kFolder ? session.compileFolder(path, &watcher, nullptr, use)
                                         : session.compileList(path, &watcher, nullptr, use);
  // A write that failed during the run: the record is not trusted any more.
  if (services.buildRecord->problem() != recordProblem)
    warnAboutRecord(services.buildRecord->problem(), incremental);
  if (!outcome.connectionError.empty()) {
    // The status line goes first; the report follows on a line of its own.
    if (progress != nullptr) progress->clear();
    printed.connectionError(outcome.connectionError);
  }
  session.close();
  finish();
  printed.report(session.report());
  return outcome.status;
}

// The environment record of a patch build: the patch goes to --destPath.
EnvironmentInfo patchEnvironment(const TaskInputs& in) {
  EnvironmentInfo env = in.env;
  env.pathPatchBuild = in.values.destPath;
  return env;
}

struct Task {
  // Options that select the task, all of them present; two at most.
  const char* options[2];
  int (*run)(const TaskInputs& in);
};

// In the order they are tried.
const Task kTasks[] = {
    {{"compileFolder"},
     [](const TaskInputs& in) {
       return compile(in, CompileKind::kFolder, in.values.compileFolder);
     }},
    {{"compileFiles"},
     [](const TaskInputs& in) { return compile(in, CompileKind::kList, in.values.compileFiles); }},
    {{"masterDir", "destPath"},
     [](const TaskInputs& in) {
       return runOn(patchEnvironment(in), in, true, [&](KorvoConnectionManager& connection) {
         PrintedReport printed;
         return PatchManager(connection, printed).buildRpoDiff(in.values.masterDir);
       });
     }},
    {{"originBuildPatch", "destPath"},
     [](const TaskInputs& in) {
       return runOn(patchEnvironment(in), in, true, [&](KorvoConnectionManager& connection) {
         PrintedReport printed;
         return PatchManager(connection, printed).build(in.values.originBuildPatch);
       });
     }},
    {{"apply"},
     [](const TaskInputs& in) {
       unconfirmRecord(in.env);
       return runOn(in.env, in, true, [&](KorvoConnectionManager& connection) {
         PrintedReport printed;
         return PatchManager(connection, printed).apply(in.values.apply);
       });
     }},
    // 0 when the defragmentation succeeded, -1 otherwise.
    {{"defrag"},
     [](const TaskInputs& in) {
       return runOn(in.env, in, true, [](KorvoConnectionManager& connection) {
         PrintedReport printed;
         return PlexaCompileMultiThread(connection).defragRpo(&printed) ? 0 : -1;
       });
     }},
    // Prints the server's answer without a line end; 0.
    {{"testcase"},
     [](const TaskInputs& in) {
       return runOn(in.env, in, false, [&](KorvoConnectionManager& connection) {
         std::cout << korvo::lib_base::executeTestCase(connection, in.values.testcase);
         return 0;
       });
     }},
};

bool selected(const Task& task, const boost::program_options::variables_map& vm) {
  for (const char* option : task.options)
    if (option != nullptr && vm.count(option) == 0) return false;
  return true;
}

}  // namespace

int runSelectedTask(const TaskInputs& inputs, const boost::program_options::variables_map& vm) {
  for (const Task& task : kTasks)
    if (selected(task, vm)) return task.run(inputs);
  return 0;
}

}  // namespace korvo
