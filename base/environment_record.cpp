#include "environment_record.h"

namespace korvo::compile {

EnvironmentInfo environmentRecord(const ConnectionValues& values) {
  EnvironmentInfo env;
  env.serverVersion = values.build;
  env.server = values.server;
  env.user = values.user;
  env.port = values.port;
  env.environment = values.environment;
  env.compile_force_recompile = true;
  env.compile_threads = 4;
  env.is4gl = false;
  env.compileFolderRegex = values.folderRegex;
  env.includeList = values.include;
  env.deskClientPath = values.workingFolder;
  return env;
}

}  // namespace korvo::compile
