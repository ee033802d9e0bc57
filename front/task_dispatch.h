#pragma once
// One function per task of the client. Each builds its task object from its
// own copy of the environment record, runs it and returns the task's result.
#include <string>

#include "environment_info.h"
#include "progress_line.h"

namespace korvo::lib_base {
struct ConnectionSettings;
}

namespace korvo {

// Every task's connection gets the process's connection settings (wait
// limit, the server's file access), read once at start-up.
using korvo::lib_base::ConnectionSettings;

// compileMode 1 compiles a folder, 2 the files named in a list file.
// `progress` (none when null) shows the status line and the summary.
int runCompile(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
               int compileMode, const std::string& path, korvo::progress::ProgressLine* progress);
int runBuildPatchDiff(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                      const std::string& masterDir);
int runBuildPatchList(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                      const std::string& listFile);
int runApplyPatch(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                  const std::string& patchFile);
// 0 when the defragmentation succeeded, -1 otherwise.
int runDefrag(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings);
// Prints the server's answer without a line end; 0.
int runTestCase(korvo::compile::EnvironmentInfo env, const ConnectionSettings& settings,
                const std::string& name);

}  // namespace korvo
