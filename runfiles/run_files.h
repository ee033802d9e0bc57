#pragma once
// The files that belong to one compilation and to no other: its private
// working folder below <temp>/PlexaMultiThread, and downloads still being
// written. Any number of processes of any number of users share one
// temporary directory, and one process may compile several times, also at
// once: each compilation makes a folder of its own (unique name, mode 0700),
// so no compilation reads, overwrites or removes another one's files.
// Everything here is safe to call from several threads.
#include <map>
#include <mutex>
#include <string>

namespace korvo::runfiles {

// The shared parent of every compilation's folder: <temp>/PlexaMultiThread.
std::string workingRoot();
// The same below another folder: <folder>/PlexaMultiThread.
std::string workingRoot(const std::string& folder);

// The private folder of one compilation, <root>/<pid>-XXXXXX with mode 0700,
// removed with everything in it when the object goes. Making it first sweeps
// the folders of this user's runs whose process no longer exists.
class WorkFolder {
 public:
  // Makes the folder below workingRoot(parent), or below workingRoot() when
  // parent is empty. Throws std::runtime_error with a readable text when the
  // folder cannot be made.
  explicit WorkFolder(const std::string& parent = std::string());
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }
  // Folder of preprocessor worker `index` inside this folder, made once.
  // Throws std::runtime_error like the constructor.
  std::string workerFolder(int index);

 private:
  std::string path_;
  std::mutex mutex_;
  std::map<int, std::string> workers_;
};

// Removes the folders below `root` that runs of the current user left behind
// and whose process no longer exists; returns how many went.
int sweepStaleFolders(const std::string& root);

// A file that a download is writing; forgotten again once it is complete.
void trackDownload(const std::string& path);
void forgetDownload(const std::string& path);
// Removes every tracked download (they are all incomplete).
void removeUnfinishedDownloads();

// For an interrupted run: removes this process's folders below workingRoot()
// and the unfinished downloads, and refuses to make any folder afterwards, so
// a worker still running cannot leave a file behind.
void removeAllForExit();

}  // namespace korvo::runfiles
