#include "cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fd.h"

namespace fs = std::filesystem;

namespace korvo::buildrecord {

std::string resolveCacheFolder(const EnvironmentLookup& lookup, std::string* why) {
  const auto value = [&lookup](const char* name) {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  const std::string own = value("PLEXAC_CACHE_DIR");
  if (!own.empty()) return own;
  // Relative values of XDG_CACHE_HOME are invalid and ignored.
  const std::string xdg = value("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return (fs::path(xdg) / "plexac").string();
  const std::string home = value("HOME");
  if (!home.empty()) return (fs::path(home) / ".cache" / "plexac").string();
  if (why != nullptr)
    *why = "no cache folder: neither PLEXAC_CACHE_DIR, XDG_CACHE_HOME nor HOME is set";
  return {};
}

bool preparePrivateFolder(const std::string& folder, std::string& why) {
  if (folder.empty()) {
    why = "no cache folder given";
    return false;
  }
  // Missing folders are made one by one, each 0700 whatever the umask.
  fs::path made;
  for (const auto& part : fs::path(folder)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::chmod(made.c_str(), 0700);
    } else if (errno != EEXIST) {
      why = "cannot make the folder " + made.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    why = "cannot use the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    why = "the folder " + folder + " belongs to another user";
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    why = "the folder " + folder +
          " is open to other users and cannot be made private: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string checkPrivateFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? "" : path + ": " + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return path + " is a symbolic link";
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  if (info.st_uid != ::geteuid()) return path + " belongs to another user";
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
    return path + " is open to other users and cannot be made private: " + std::strerror(errno);
  return {};
}

std::string preparePrivateDatabase(const std::string& path) {
  std::string why = checkPrivateFile(path);
  if (!why.empty()) return why;
  for (const char* suffix : {"-wal", "-shm"}) {
    why = checkPrivateFile(path + suffix);
    if (!why.empty()) return why;
  }
  const korvo::fd::Fd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    ::fchmod(fd.get(), 0600);
  } else if (errno != EEXIST) {
    return "cannot make " + path + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace korvo::buildrecord
