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

bool isWithinFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size() || folder.back() == '/') return true;
  return path[folder.size()] == '/';
}

std::string fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

namespace {

// Why a file of this mode is not read.
std::string refusal(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  return "it is " + fileKind(mode) + ", not a regular file";
}

}  // namespace

korvo::fd::Fd openRegularFile(const std::string& path, struct stat* info, std::string* why) {
  // A name that is not a regular file now is not even opened: opening a
  // device can have effects of its own.
  if (::stat(path.c_str(), info) != 0) {
    *why = std::strerror(errno);
    return {};
  }
  if (!S_ISREG(info->st_mode)) {
    *why = refusal(info->st_mode);
    return {};
  }
  korvo::fd::Fd fd;
  do {
    fd = korvo::fd::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) {
    *why = std::strerror(errno);
    return {};
  }
  // The name may have changed between the two looks: the descriptor decides.
  if (::fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode)) {
    *why = S_ISREG(info->st_mode) ? std::strerror(errno) : refusal(info->st_mode);
    return {};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace korvo::lib_base
