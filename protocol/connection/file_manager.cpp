// The table of local files used by the server's file requests of one connection.
#include "file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "local_file.h"
#include "run_files.h"

namespace korvo {
namespace lib_base {

namespace {

std::string systemReason(int error) { return std::strerror(error); }

std::string parentOf(const std::string& absolute) {
  const std::size_t slash = absolute.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : absolute.substr(0, slash);
}

std::string nameOf(const std::string& absolute) {
  const std::size_t slash = absolute.find_last_of('/');
  return slash == std::string::npos ? absolute : absolute.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder handed to the server, with its links resolved where it exists.
std::string canonicalFolder(const std::string& folder) {
  const std::string absolute = FileManager::absolutePath(folder);
  const std::string real = realPath(absolute);
  return real.empty() ? absolute : real;
}

// The path of an open descriptor as the kernel sees it; empty when unknown.
std::string descriptorPath(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return std::string();
  return std::string(link, static_cast<std::size_t>(n));
}

bool isRegular(int fd, struct stat* info) {
  return ::fstat(fd, info) == 0 && S_ISREG(info->st_mode);
}

void blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The name under which a created file is known: its folder with links
// resolved, then its own name (never followed).
std::string downloadKey(const std::string& path) {
  const std::string absolute = FileManager::absolutePath(path);
  const std::string parentReal = realPath(parentOf(absolute));
  return parentReal.empty() ? absolute : join(parentReal, nameOf(absolute));
}

std::string outside(const std::string& what, const std::string& path) {
  return "The server asked to " + what + " " + path +
         ", outside the folders of this task; refused.";
}

}  // namespace

ServerFileAccess serverFileAccessFromEnvironment() {
  const char* text = std::getenv("PLEXAC_SERVER_FILES");
  if (text == nullptr || *text == '\0') return ServerFileAccess::kTask;
  if (std::strcmp(text, "unrestricted") == 0) return ServerFileAccess::kUnrestricted;
  throw std::invalid_argument(std::string("Invalid PLEXAC_SERVER_FILES \"") + text +
                              "\": \"unrestricted\" or nothing is expected.");
}

FileManager::FileManager(ServerFileAccess access, Reporter reporter)
    : access_(access), reporter_(std::move(reporter)) {}

FileManager::~FileManager() { closeAll(); }

std::string FileManager::preparePath(const std::string& path) {
  if (path.compare(0, 2, "l:") != 0) return path;
  std::string prepared = path.substr(2);
  std::replace(prepared.begin(), prepared.end(), '\\', '/');
  return prepared;
}

std::string FileManager::absolutePath(const std::string& path) {
  const std::string prepared = preparePath(path);
  std::string whole = prepared;
  if (prepared.empty() || prepared[0] != '/') {
    char cwd[PATH_MAX];
    whole = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/") + "/" + prepared;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

void FileManager::report(const std::string& text) {
  if (reporter_) reporter_(text);
}

bool FileManager::below(const std::string& path, const std::set<std::string>& folders) {
  if (folders.empty()) return false;
  // Every folder that holds the path, from the nearest up to the root.
  std::size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0) {
    if (folders.count(path.substr(0, slash)) != 0) return true;
    slash = path.find_last_of('/', slash - 1);
  }
  return path.size() > 1 && path[0] == '/' && folders.count("/") != 0;
}

bool FileManager::readAllowed(const std::string& canonical) const {
  if (below(canonical, readFolders_) || below(canonical, includeFolders_)) return true;
  if (!source4glCanonical_.empty() && below(canonical, {source4glCanonical_})) return true;
  if (readFiles_.count(canonical) != 0) return true;
  const auto download = downloads_.find(canonical);
  return download != downloads_.end() && download->second.created;
}

void FileManager::allowReadsBelow(const std::string& folder) {
  // Sources of one folder come one after the other: resolve the folder once.
  if (folder == lastReadFolder_ && !folder.empty()) return;
  lastReadFolder_ = folder;
  readFolders_.insert(canonicalFolder(folder));
}

void FileManager::allowRead(const std::string& file) { readFiles_.insert(canonicalFolder(file)); }

void FileManager::allowIncludeFolders(const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string folder = list.substr(start, end - start);
    if (!folder.empty()) {
      includeFolders_.insert(canonicalFolder(folder));
    }
    start = end + 1;
  }
}

void FileManager::setSource4glFolder(const std::string& folder) {
  source4glFolder_ = folder;
  source4glCanonical_ = folder.empty() ? std::string() : canonicalFolder(folder);
}

void FileManager::allowDownloadsIn(const std::string& folder) {
  downloadFolder_ = canonicalFolder(folder);
}

void FileManager::endDownloads() { downloadFolder_.clear(); }

bool FileManager::tableFull(const std::string& what, const std::string& path) {
  if (open_.size() < kMaxOpenHandles) return false;
  if (!reportedFull_) {
    reportedFull_ = true;
    report("The server asked to " + what + " " + path + " with " + std::to_string(kMaxOpenHandles) +
           " files of this task already open; refused.");
  }
  return true;
}

int32_t FileManager::registerFile(korvo::fd::Fd fd, const std::string& path, bool writable) {
  const int32_t handle = nextHandle_++;
  OpenFile entry;
  entry.fd = std::move(fd);
  entry.path = path;
  entry.writable = writable;
  open_.emplace(handle, std::move(entry));
  return handle;
}

FileManager::OpenFile* FileManager::find(int32_t handle) {
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : &it->second;
}

int32_t FileManager::fileOpen(const std::string& path, int32_t /*mode*/) {
  const std::string absolute = absolutePath(path);
  if (tableFull("open", absolute)) return -1;

  std::string target = preparePath(path);
  if (access_ == ServerFileAccess::kTask) {
    const std::string real = realPath(absolute);
    if (real.empty()) {
      // A missing file inside the task's folders is an ordinary failure.
      if (!readAllowed(absolute)) report(outside("open", absolute));
      return -1;
    }
    if (!readAllowed(real)) {
      report(outside("open", absolute));
      return -1;
    }
    target = real;
  }

  struct stat info;
  std::string why;
  korvo::fd::Fd fd = openRegularFile(target, &info, &why);
  if (!fd) {
    if (info.st_mode != 0)
      report("The server asked to open " + absolute + ", which is not a regular file; refused.");
    return -1;
  }
  if (access_ == ServerFileAccess::kTask) {
    // The file opened must be the one checked, also if a link changed meanwhile.
    const std::string opened = descriptorPath(fd.get());
    if (opened.empty() || !readAllowed(opened)) {
      report(outside("open", absolute));
      return -1;
    }
  }
  return registerFile(std::move(fd), absolute, false);
}

int32_t FileManager::fileCreate(const std::string& path, const std::string& /*secondText*/) {
  const std::string absolute = absolutePath(path);
  const std::string name = nameOf(absolute);
  const std::string parentReal = realPath(parentOf(absolute));
  const std::string key = parentReal.empty() ? absolute : join(parentReal, name);
  if (tableFull("create", absolute)) return -1;

  korvo::fd::Fd fd;
  bool created = false;
  if (access_ == ServerFileAccess::kTask) {
    if (downloadFolder_.empty() || parentReal != downloadFolder_ || name.empty()) {
      report(outside("create", absolute));
      return -1;
    }
    const korvo::fd::Fd folder(::open(downloadFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return -1;
    fd = korvo::fd::Fd(::openat(folder.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    created = static_cast<bool>(fd);
    if (!fd && errno == EEXIST) {
      // Never through a link, never another user's file: the folder may be a
      // shared /tmp where anyone can plant a name.
      fd = korvo::fd::Fd(::openat(folder.get(), name.c_str(),
                                  O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      const int openError = errno;
      struct stat info;
      std::string problem;
      if (!fd && openError == ELOOP)
        problem = "a symbolic link";
      else if (fd && !isRegular(fd.get(), &info))
        problem = "not a regular file";
      else if (fd && info.st_uid != ::geteuid())
        problem = "a file of another user";
      else if (fd && info.st_nlink > 1)
        problem = "a file with more than one name";
      if (!problem.empty()) {
        report("The server asked to create " + key + ", " + problem + "; refused.");
        return -1;
      }
      if (fd && ::ftruncate(fd.get(), 0) != 0) fd.close();
    }
  } else {
    const std::string prepared = preparePath(path);
    fd = korvo::fd::Fd(::open(prepared.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    created = static_cast<bool>(fd);
    if (!fd && errno == EEXIST)
      fd = korvo::fd::Fd(
          ::open(prepared.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  }
  if (!fd) return -1;
  blocking(fd.get());

  Download& download = downloads_[key];
  download.created = download.created || created;
  download.closed = false;
  download.failed = false;
  download.reason.clear();
  if (download.created) korvo::runfiles::trackDownload(key);
  return registerFile(std::move(fd), key, true);
}

int32_t FileManager::fileRead(int32_t handle, boost::asio::streambuf& buf) {
  OpenFile* file = find(handle);
  if (file == nullptr) return 0;
  // Read straight into the buffer's free space; only what arrived is committed.
  const auto room = buf.prepare(kMaxRead);
  char* data = static_cast<char*>(room.data());
  std::size_t got = 0;
  while (got < kMaxRead) {
    const ssize_t n = ::read(file->fd.get(), data + got, kMaxRead - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.commit(got);
  return static_cast<int32_t>(got);
}

void FileManager::failDownload(const std::string& path, const std::string& reason) {
  Download& download = downloads_[path];
  if (download.failed) return;
  download.failed = true;
  download.reason = reason;
  report("Could not write " + path + ": " + reason);
}

int32_t FileManager::fileWrite(int32_t handle, const boost::asio::streambuf& buf, int32_t count) {
  OpenFile* file = find(handle);
  if (file == nullptr || !file->writable) {
    // Bytes meant for a download went nowhere: what is being written now is
    // missing them.
    for (const auto& entry : open_)
      if (entry.second.writable)
        failDownload(entry.second.path, "the server wrote to handle " + std::to_string(handle) +
                                            ", which is not open for writing");
    return 0;
  }
  // Never write more than the buffer really holds.
  const std::size_t n =
      std::min<std::size_t>(count > 0 ? static_cast<std::size_t>(count) : 0, buf.size());
  const auto* data = static_cast<const char*>(buf.data().data());
  std::size_t written = 0;
  while (written < n) {
    const ssize_t w = ::write(file->fd.get(), data + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failDownload(file->path, systemReason(w < 0 ? errno : ENOSPC));
      break;
    }
    written += static_cast<std::size_t>(w);
  }
  return static_cast<int32_t>(written);
}

uint32_t FileManager::fileSeek(int32_t handle, int32_t origin, int32_t offset) {
  OpenFile* file = find(handle);
  if (file == nullptr) return known(handle) ? 0xFFFFFFFFu : 0u;
  const int whence = origin == 0 ? SEEK_SET : (origin == 1 ? SEEK_CUR : SEEK_END);
  const off_t position = ::lseek(file->fd.get(), offset, whence);
  return static_cast<uint32_t>(position < 0 ? -1 : position);
}

bool FileManager::fileClose(int32_t handle) {
  OpenFile* file = find(handle);
  if (file == nullptr) return known(handle);
  if (file->writable) {
    // What the server wrote must be on the disk before the task takes it.
    if (::fdatasync(file->fd.get()) != 0 && errno != EINVAL && errno != EROFS)
      failDownload(file->path, systemReason(errno));
    if (!file->fd.close() && errno != EINTR) failDownload(file->path, systemReason(errno));
    auto download = downloads_.find(file->path);
    if (download != downloads_.end()) download->second.closed = true;
    korvo::runfiles::forgetDownload(file->path);
  }
  open_.erase(handle);
  return true;
}

bool FileManager::readInclude(const std::string& name, boost::asio::streambuf& content,
                              std::string& errorText) {
  content.consume(content.size());
  errorText.clear();
  const std::string notFound = "Failed to open include file";
  const std::string path = source4glFolder_ + "/" + name;

  std::string target = path;
  if (access_ == ServerFileAccess::kTask) {
    const std::string prepared = preparePath(name);
    const bool absoluteName = !prepared.empty() && (prepared[0] == '/' || prepared[0] == '\\');
    const std::string real = absoluteName ? std::string() : realPath(path);
    // Inside the project: the include folders, the source's own folder and
    // the folders the task reads anyway (the compiled folder).
    if (absoluteName ||
        (!real.empty() && !below(real, includeFolders_) && !below(real, readFolders_) &&
         (source4glCanonical_.empty() || !below(real, {source4glCanonical_})))) {
      report("The server asked for the include file " + name +
             ", outside the include folders of this task; refused.");
      errorText = notFound;
      return false;
    }
    if (real.empty()) {
      errorText = notFound;
      return false;
    }
    target = real;
  }

  struct stat info;
  std::string why;
  const korvo::fd::Fd fd = openRegularFile(target, &info, &why);
  if (!fd && info.st_mode == 0) {
    errorText = notFound;
    return false;
  }
  std::string problem;
  if (!fd)
    problem =
        "The server asked for the include file " + path + ", which is not a regular file; refused.";
  else if (static_cast<std::size_t>(info.st_size) > kMaxIncludeBytes)
    problem = "The include file " + path + " is larger than " + std::to_string(kMaxIncludeBytes) +
              " bytes, the preprocessor's bound; refused.";
  if (!problem.empty()) {
    report(problem);
    errorText = notFound;
    return false;
  }
  std::size_t total = 0;
  bool failed = false;
  for (;;) {
    const auto room = content.prepare(65536);
    const ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    content.commit(static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
    if (total > kMaxIncludeBytes) {
      failed = true;
      report("The include file " + path + " is larger than " + std::to_string(kMaxIncludeBytes) +
             " bytes, the preprocessor's bound; refused.");
      break;
    }
  }
  if (failed) {
    content.consume(content.size());
    errorText = notFound;
    return false;
  }
  std::ostream out(&content);
  out << "\r\n";
  return true;
}

void FileManager::closeAll() {
  for (auto& entry : open_) {
    OpenFile& file = entry.second;
    file.fd.close();
    if (!file.writable) continue;
    auto download = downloads_.find(file.path);
    if (download == downloads_.end()) continue;
    // The server never closed it: not a whole download. Only a file this
    // table made itself is removed.
    if (download->second.created) ::unlink(file.path.c_str());
    korvo::runfiles::forgetDownload(file.path);
    download->second.failed = true;
    download->second.reason = "the server did not close it";
  }
  open_.clear();
}

FileManager::DownloadState FileManager::downloadState(const std::string& path,
                                                      std::string* reason) const {
  const std::string key = downloadKey(path);
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) {
    if (reason) *reason = "the server did not send it";
    return DownloadState::kNone;
  }
  const Download& d = it->second;
  if (d.failed) {
    if (reason) *reason = d.reason;
    return DownloadState::kFailed;
  }
  if (!d.closed) {
    if (reason) *reason = "the server did not close it";
    return DownloadState::kOpen;
  }
  return DownloadState::kComplete;
}

void FileManager::discardDownload(const std::string& path) {
  const std::string key = downloadKey(path);
  const auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  if (it->second.created) ::unlink(key.c_str());
  korvo::runfiles::forgetDownload(key);
  downloads_.erase(it);
}

}  // namespace lib_base
}  // namespace korvo
