#pragma once
// A new folder with a name no other run uses, for the tests and the
// benchmarks. Header only, so that a benchmark takes it without linking the
// tests' support library.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace plexa_test {

// Makes a new, empty folder below the system temporary folder, named `prefix`
// and 16 random hex digits, with the mode of an ordinary mkdir; returns its
// path. Throws std::system_error when it cannot be made.
inline std::filesystem::path makeUniqueDir(const std::string& prefix) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    const std::filesystem::path dir = parent / (prefix + hex);
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    error = errno;
  }
  throw std::system_error(error, std::generic_category(),
                          "cannot make a folder " + prefix + "... below " + parent.string());
}

}  // namespace plexa_test
