#include "task_dispatch.h"

#include <iostream>
#include <utility>

#include "compile_driver.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "patch_manager.h"
#include "wait_limit.h"

namespace korvo {

namespace {

// A wait that outlasted PLEXAC_TIMEOUT ends the task where it stands: its
// text on a line of its own, then the task's report when the task prints one,
// and the result of a failed task. The state file is not written.
template <class Task>
int endingOnTimeout(korvo::lib_base::KorvoConnectionManager& connection, bool printsReport, Task task) {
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

}  // namespace

int runCompile(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
               int compileMode, const std::string& path, korvo::progress::ProgressLine* progress) {
  korvo::lib_base::PlexaCompileMultiThread compiler(std::move(env));
  compiler.configure(settings);
  compiler.compileMode = compileMode;
  // A folder compile reads the whole folder anyway; the server may read there too.
  if (compileMode == 1) compiler.fileService().allowReadsBelow(path);
  compiler.setProgress(progress);
  return endingOnTimeout(compiler, true, [&] { return compiler.compile(path); });
}

int runBuildPatchDiff(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                      const std::string& masterDir) {
  korvo::lib_base::PatchManager patch(std::move(env));
  patch.configure(settings);
  return endingOnTimeout(patch, true, [&] { return patch.buildRpoDiff(masterDir); });
}

int runBuildPatchList(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                      const std::string& listFile) {
  korvo::lib_base::PatchManager patch(std::move(env));
  patch.configure(settings);
  return endingOnTimeout(patch, true, [&] { return patch.build(listFile); });
}

int runApplyPatch(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                  const std::string& patchFile) {
  korvo::lib_base::PatchManager patch(std::move(env));
  patch.configure(settings);
  return endingOnTimeout(patch, true, [&] { return patch.apply(patchFile); });
}

int runDefrag(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings) {
  korvo::lib_base::PlexaCompileMultiThread compiler(std::move(env));
  compiler.configure(settings);
  return endingOnTimeout(compiler, true, [&] { return compiler.defragRpo() ? 0 : -1; });
}

int runTestCase(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                const std::string& name) {
  korvo::lib_base::KorvoConnectionManager connection(std::move(env));
  connection.configure(settings);
  return endingOnTimeout(connection, false, [&] {
    std::cout << connection.executeTestCase(name);
    return 0;
  });
}

}  // namespace korvo
