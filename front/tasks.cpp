#include "tasks.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compile_driver.h"
#include "interruption.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "patch_manager.h"
#include "progress_line.h"
#include "state.h"
#include "wait_limit.h"

namespace korvo {

namespace {

using korvo::compile::EnvironmentInfo;
using korvo::lib_base::KorvoConnectionManager;
using korvo::lib_base::PatchManager;
using korvo::lib_base::PlexaCompileMultiThread;

// A wait that outlasted PLEXAC_TIMEOUT ends the task where it stands: its
// text on a line of its own, then the task's report when the task prints one,
// and the result of a failed task. The state file is not written.
template <class Task>
int endingOnTimeout(KorvoConnectionManager& connection, bool printsReport, Task task) {
  try {
    return task();
  } catch (const korvo::lib_base::ServerTimeout& e) {
    logError(e.what());
    std::cout << e.what() << '\n';
    if (printsReport) {
      connection.getCollector().Add("NOSOURCE", korvo::basic::MessageCompile(-1, 0, 0, e.what()));
      std::cout << connection.getCollectorJson();
    }
    std::cout << std::flush;
    return -1;
  }
}

// The task object of type Connection on its own copy of env, with the run's
// state store and connection settings; body runs the task on it.
template <class Connection, class Body>
int runOn(EnvironmentInfo env, const TaskInputs& in, bool printsReport, Body body) {
  Connection connection(std::move(env));
  connection.setStateStore(&in.state);
  connection.configure(in.settings);
  return endingOnTimeout(connection, printsReport, [&] { return body(connection); });
}

// The command line's report: the text of a connection error that ended the
// compile on a line of its own, then the JSON report without a line end.
class PrintedReport : public korvo::lib_base::CompileReportSink {
 public:
  void connectionError(const std::string& text) override { std::cout << text << '\n' << std::flush; }
  void report(const korvo::basic::ErrorCollector& collector) override {
    std::cout << collector.to_json() << std::flush;
  }
};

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

// compileMode 1 compiles a folder, 2 the files named in a list file.
int compile(const TaskInputs& in, int compileMode, const std::string& path) {
  korvo::progress::ProgressLine* const progress = progressLine();
  return runOn<PlexaCompileMultiThread>(in.env, in, true, [&](PlexaCompileMultiThread& compiler) {
    compiler.compileMode = compileMode;
    // A folder compile reads the whole folder anyway; the server may read there too.
    if (compileMode == 1) compiler.fileService().allowReadsBelow(path);
    compiler.setProgress(progress);
    PrintedReport printed;
    return compiler.compile(path, &printed);
  });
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
    {{"compileFolder"}, [](const TaskInputs& in) { return compile(in, 1, in.values.compileFolder); }},
    {{"compileFiles"}, [](const TaskInputs& in) { return compile(in, 2, in.values.compileFiles); }},
    {{"masterDir", "destPath"},
     [](const TaskInputs& in) {
       return runOn<PatchManager>(patchEnvironment(in), in, true, [&](PatchManager& patch) {
         return patch.buildRpoDiff(in.values.masterDir);
       });
     }},
    {{"originBuildPatch", "destPath"},
     [](const TaskInputs& in) {
       return runOn<PatchManager>(patchEnvironment(in), in, true, [&](PatchManager& patch) {
         return patch.build(in.values.originBuildPatch);
       });
     }},
    {{"apply"},
     [](const TaskInputs& in) {
       return runOn<PatchManager>(in.env, in, true,
                                  [&](PatchManager& patch) { return patch.apply(in.values.apply); });
     }},
    // 0 when the defragmentation succeeded, -1 otherwise.
    {{"defrag"},
     [](const TaskInputs& in) {
       return runOn<PlexaCompileMultiThread>(in.env, in, true, [](PlexaCompileMultiThread& compiler) {
         PrintedReport printed;
         return compiler.defragRpo(&printed) ? 0 : -1;
       });
     }},
    // Prints the server's answer without a line end; 0.
    {{"testcase"},
     [](const TaskInputs& in) {
       return runOn<KorvoConnectionManager>(in.env, in, false, [&](KorvoConnectionManager& connection) {
         std::cout << connection.executeTestCase(in.values.testcase);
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
