#pragma once
// One function per task of the client. Each builds its task object from its
// own copy of the environment record, hands it the run's state store, runs it
// and returns the task's result. Reports are printed on standard output.
#include <string>

#include "environment_info.h"

namespace korvo::basic {
class State;
}

namespace korvo {

// compileMode 1 compiles a folder, 2 the files named in a list file.
int runCompile(korvo::compile::EnvironmentInfo env, korvo::basic::State& state, int compileMode,
               const std::string& path);
int runBuildPatchDiff(korvo::compile::EnvironmentInfo env, korvo::basic::State& state,
                      const std::string& masterDir);
int runBuildPatchList(korvo::compile::EnvironmentInfo env, korvo::basic::State& state,
                      const std::string& listFile);
int runApplyPatch(korvo::compile::EnvironmentInfo env, korvo::basic::State& state,
                  const std::string& patchFile);
// 0 when the defragmentation succeeded, -1 otherwise.
int runDefrag(korvo::compile::EnvironmentInfo env, korvo::basic::State& state);
// Prints the server's answer without a line end; 0.
int runTestCase(korvo::compile::EnvironmentInfo env, korvo::basic::State& state, const std::string& name);

}  // namespace korvo
