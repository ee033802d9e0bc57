#include "task_dispatch.h"

#include <iostream>
#include <utility>

#include "compile_driver.h"
#include "korvo_connection_manager.h"
#include "patch_manager.h"

namespace korvo {

int runCompile(korvo::compile::EnvironmentInfo env, int compileMode, const std::string& path) {
  korvo::lib_base::PlexaCompileMultiThread compiler(std::move(env));
  compiler.compileMode = compileMode;
  return compiler.compile(path);
}

int runBuildPatchDiff(korvo::compile::EnvironmentInfo env, const std::string& masterDir) {
  korvo::lib_base::PatchManager patch(std::move(env));
  return patch.buildRpoDiff(masterDir);
}

int runBuildPatchList(korvo::compile::EnvironmentInfo env, const std::string& listFile) {
  korvo::lib_base::PatchManager patch(std::move(env));
  return patch.build(listFile);
}

int runApplyPatch(korvo::compile::EnvironmentInfo env, const std::string& patchFile) {
  korvo::lib_base::PatchManager patch(std::move(env));
  return patch.apply(patchFile);
}

int runDefrag(korvo::compile::EnvironmentInfo env) {
  korvo::lib_base::PlexaCompileMultiThread compiler(std::move(env));
  return compiler.defragRpo() ? 0 : -1;
}

int runTestCase(korvo::compile::EnvironmentInfo env, const std::string& name) {
  korvo::lib_base::KorvoConnectionManager connection(std::move(env));
  std::cout << connection.executeTestCase(name);
  return 0;
}

}  // namespace korvo
