#pragma once
// The environment record of a compile connection, made in one place for every
// program: the connection values it is given, and the defaults that no
// program changes (every file recompiled, four preprocessor threads, the
// Plexa dialect). The password is sealed by the caller, which alone knows
// where it came from.
#include <string>

#include "environment_info.h"
#include "shared_lists.h"

namespace korvo::compile {

// The files a folder compile takes unless told otherwise.
constexpr const char* kDefaultFolderRegex = korvo::shared::kDefaultFolderRegex;

struct ConnectionValues {
  std::string server;
  std::string port;
  std::string environment;
  std::string user;
  std::string build;    // the server's build, as the login states it
  std::string include;  // include folders; empty for none
  std::string folderRegex = kDefaultFolderRegex;
  std::string workingFolder;  // where relative paths start
};

EnvironmentInfo environmentRecord(const ConnectionValues& values);

}  // namespace korvo::compile
