#pragma once
// The file checksum that the server keeps for every compiled source, and the
// preprocessor arguments taken from the login's compile parameters.
#include <ctime>
#include <string>
#include <vector>

namespace korvo::lib_base {

// The file's checksum, -1 when it cannot be read or is not a regular file; `modified`
// (when given) receives its last-write time, read from the open file.
double genCheckSum(const std::string& path, std::time_t* modified = nullptr);

// The compile-parameter text split at runs of spaces, empty pieces dropped.
std::vector<std::string> getSrcprepInfo(const std::string& text);

}  // namespace korvo::lib_base
