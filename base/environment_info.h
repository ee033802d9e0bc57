#pragma once
// All settings of one run. Every server-facing object keeps its own copy.
#include <string>

namespace korvo::compile {

struct EnvironmentInfo {
  std::string deskClientPath;
  std::string serverVersion;
  std::string server;
  std::string port;
  std::string environment;
  std::string user;
  std::string passwordCipher;
  std::string includeList;
  std::string pathPatchBuild;
  std::string compileFolderRegex;
  bool compile_force_recompile = false;
  int compile_threads = 0;
  bool is4gl = false;
  bool enableCoverage = false;
};

}  // namespace korvo::compile
