#include "local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace korvo::lib_base {

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string lexicalPath(const std::string& path, const std::string& workingFolder) {
  const std::filesystem::path given(path);
  std::string text = (given.is_absolute() ? given : std::filesystem::path(workingFolder) / given)
                         .lexically_normal()
                         .string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string lexicalPath(const std::string& path) {
  // When the working folder cannot be read, a relative path stays relative.
  std::error_code ec;
  return lexicalPath(path, std::filesystem::current_path(ec).string());
}

std::string absolutePathAsGiven(const std::string& path, const std::string& workingFolder) {
  if (path.empty() || path[0] == '/' || workingFolder.empty()) return path;
  return workingFolder.back() == '/' ? workingFolder + path : workingFolder + "/" + path;
}

bool isWithinFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size() || folder.back() == '/') return true;
  return path[folder.size()] == '/';
}

}  // namespace korvo::lib_base
