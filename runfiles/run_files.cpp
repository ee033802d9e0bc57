#include "run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

namespace korvo::runfiles {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Both guarded by lock(). `closed` is the interrupted process's last word: it
// is about to end, and no folder may appear any more.
std::set<std::string> downloads;
bool closed = false;

std::string errnoText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// The shared parent is made world-writable with the sticky bit, like /tmp, so
// that every user can make a run folder in it and none can remove another's.
void ensureRoot(const std::string& root) {
  if (::mkdir(root.c_str(), 0777) == 0) {
    ::chmod(root.c_str(), 01777);
    return;
  }
  if (errno != EEXIST) throw std::runtime_error(errnoText("Can't create", root, errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    throw std::runtime_error(errnoText("Can't read", root, errno));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(root + " is not a folder.");
  // A parent made by an older client of this user is opened up to the others.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 01777) ::chmod(root.c_str(), 01777);
}

// "<pid>-XXXXXX" names a run folder of process pid.
bool folderProcess(const std::string& name, pid_t& pid) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || name.size() - dash != 7) return false;
  for (std::size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  errno = 0;
  const long value = std::strtol(name.c_str(), nullptr, 10);
  if (errno != 0 || value <= 0) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string makeRunFolder(const std::string& root) {
  // Held throughout, so no folder appears once an interrupted run has removed them.
  std::lock_guard<std::mutex> guard(lock());
  if (closed) throw std::runtime_error("The run was interrupted.");
  ensureRoot(root);
  sweepStaleFolders(root);
  std::string pattern = root + "/" + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error(errnoText("Can't create a working folder in", root, errno));
  return buffer.data();
}

void removeTree(const std::string& path) {
  boost::system::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string workingRoot() { return workingRoot(fs::temp_directory_path().string()); }

std::string workingRoot(const std::string& folder) { return folder + "/PlexaMultiThread"; }

WorkFolder::WorkFolder(const std::string& parent)
    : path_(makeRunFolder(parent.empty() ? workingRoot() : workingRoot(parent))) {}

WorkFolder::~WorkFolder() { removeTree(path_); }

std::string WorkFolder::workerFolder(int index) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::lock_guard<std::mutex> closedGuard(lock());
  if (closed) throw std::runtime_error("The run was interrupted.");
  auto it = workers_.find(index);
  if (it != workers_.end()) return it->second;
  const std::string path = path_ + "/thread" + std::to_string(index);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(errnoText("Can't create", path, errno));
  workers_.emplace(index, path);
  return path;
}

int sweepStaleFolders(const std::string& root) {
  int removed = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (!folderProcess(it->path().filename().string(), pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || !processGone(pid)) continue;
    removeTree(it->path().string());
    ++removed;
  }
  return removed;
}

void trackDownload(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock());
  downloads.insert(path);
}

void forgetDownload(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock());
  downloads.erase(path);
}

void removeUnfinishedDownloads() {
  std::lock_guard<std::mutex> guard(lock());
  for (const auto& path : downloads) ::unlink(path.c_str());
  downloads.clear();
}

void removeAllForExit() {
  std::lock_guard<std::mutex> guard(lock());
  closed = true;
  for (const auto& path : downloads) ::unlink(path.c_str());
  downloads.clear();
  // Every folder of this process, whichever compilation made it.
  const std::string mine = std::to_string(::getpid()) + "-";
  boost::system::error_code ec;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(workingRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (name.rfind(mine, 0) == 0 && folderProcess(name, pid))
      folders.push_back(it->path().string());
  }
  for (const auto& folder : folders) {
    // A worker may still be writing; try again until the folder is gone.
    for (int attempt = 0; attempt < 20; ++attempt) {
      removeTree(folder);
      if (::access(folder.c_str(), F_OK) != 0) break;
    }
  }
}

}  // namespace korvo::runfiles
