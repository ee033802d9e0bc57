#pragma once
// The one way this program opens a file it is going to read: regular files
// only, and nothing on the way may wait. A FIFO, a terminal or a device named
// where a file is expected (or put in its place by a link or a rename while a
// run goes on) is refused with its kind in words, never opened for a read
// that blocks. Every reader of a user's file uses it: the file checksum, the
// signatures of the build record, the file service and the preprocessor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fd.h"

namespace korvo::fd {

// What kind of file a mode describes, in words ("a FIFO", "a folder", ...).
inline std::string fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Why a file of this mode is not read ("it is a folder", "it is a FIFO, not a
// regular file").
inline std::string notRegularReason(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  return "it is " + fileKind(mode) + ", not a regular file";
}

// Opens `path` for reading when it is a regular file. A name that is not one
// is not opened at all (opening a device can have effects of its own); the
// open itself does not wait (O_NONBLOCK, O_NOCTTY, O_CLOEXEC), and the opened
// descriptor's fstat() decides, so that a file swapped in between the two
// looks is refused too. On success the descriptor reads blocking again and
// *info describes the open file (size, times, device and inode). Without a
// descriptor *why says why in words ("it is a FIFO, not a regular file", or
// the system's text) and info->st_mode is the type of what was found there,
// 0 when nothing could be looked at (errno is kept).
inline Fd openRegularFile(const std::string& path, struct stat* info, std::string* why) {
  *info = {};
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    const int error = errno;
    *why = std::strerror(error);
    errno = error;
    return {};
  }
  if (!S_ISREG(named.st_mode)) {
    info->st_mode = named.st_mode;
    *why = notRegularReason(named.st_mode);
    return {};
  }
  Fd fd;
  do {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) {
    const int error = errno;
    *why = std::strerror(error);
    errno = error;
    return {};
  }
  // The name may have changed between the two looks: the descriptor decides.
  if (::fstat(fd.get(), info) != 0) {
    const int error = errno;
    *info = {};
    *why = std::strerror(error);
    errno = error;
    return {};
  }
  if (!S_ISREG(info->st_mode)) {
    *why = notRegularReason(info->st_mode);
    return {};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace korvo::fd
