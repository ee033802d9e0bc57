#include "cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fd.h"

namespace fs = std::filesystem;

namespace korvo::buildrecord {

namespace {

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The user's own folder below a shared one: a real folder of this user (never
// a link), 0700. Empty with the reason otherwise.
std::string ownSubfolder(const std::string& parent, std::string& why) {
  const std::string name = "plexac-" + std::to_string(::geteuid());
  const std::string path = (fs::path(parent) / name).string();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "the cache folder " + parent + " is shared with other users, and the private folder " +
          name + " cannot be made in it: " + std::strerror(errno);
    return {};
  }
  // Opened without following a link, and checked on the descriptor: what is
  // checked is what is used.
  const korvo::fd::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    why = "the cache folder " + parent + " is shared with other users, and " + path +
          " is not a folder of this user: " + std::strerror(errno);
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    why = "the cache folder " + parent + " is shared with other users, and " + path +
          " belongs to another user";
    return {};
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    why = "the folder " + path + " cannot be made private: " + std::strerror(errno);
    return {};
  }
  return path;
}

}  // namespace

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

std::string privateCacheFolder(const std::string& folder, std::string& why) {
  if (folder.empty()) {
    why = "no cache folder given";
    return {};
  }
  // Missing folders are made one by one, each 0700 whatever the umask; a
  // folder that was there already is left as it is.
  fs::path made;
  for (const auto& part : fs::path(folder)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::chmod(made.c_str(), 0700);
    } else if (errno != EEXIST) {
      why = "cannot make the folder " + made.string() + ": " + std::strerror(errno);
      return {};
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    why = "cannot use the folder " + folder + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
    return {};
  }
  const uid_t me = ::geteuid();
  if (info.st_uid == me && (info.st_mode & 077) == 0) return folder;
  // Shared. Only where no other user may rename its entries is a folder of
  // our own inside it ours for good.
  const bool othersMayRename =
      (info.st_uid != me && info.st_uid != 0) ||
      ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0);
  if (othersMayRename) {
    why = "the cache folder " + folder + " is shared with other users (" +
          (info.st_uid == me
               ? std::string("mode ") + octal(info.st_mode)
               : "owner " + std::to_string(info.st_uid) + ", mode " + octal(info.st_mode)) +
          "), and another user could replace a private folder made in it; it is left as it is";
    return {};
  }
  return ownSubfolder(folder, why);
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
