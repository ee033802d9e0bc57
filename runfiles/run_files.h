#pragma once
// The files that belong to one run of the client and to no other: its private
// working folder below <temp>/PlexaMultiThread, and downloads still being
// written. Any number of processes of any number of users share one
// temporary directory: each process makes a folder of its own (unique name,
// mode 0700), so no run reads, overwrites or removes another run's files.
// Everything here is safe to call from several threads.
#include <string>

namespace korvo::runfiles {

// The shared parent of every run's folder: <temp>/PlexaMultiThread.
std::string workingRoot();

// The run's private folder, made on first use as <root>/<pid>-XXXXXX with mode
// 0700. Making it first sweeps the folders of this user's runs whose process
// no longer exists. Throws std::runtime_error with a readable text when the
// folder cannot be made.
std::string processFolder();

// Folder of preprocessor worker `index` inside the run's folder, made once.
// Throws std::runtime_error like processFolder.
std::string workerFolder(int index);

// Removes the run's folder with everything in it; nothing when none was made.
void removeProcessFolder();

// Removes the folders below `root` that runs of the current user left behind
// and whose process no longer exists; returns how many went.
int sweepStaleFolders(const std::string& root);

// A file that a download is writing; forgotten again once it is complete.
void trackDownload(const std::string& path);
void forgetDownload(const std::string& path);
// Removes every tracked download (they are all incomplete).
void removeUnfinishedDownloads();

// For an interrupted run: removes the run's folder and unfinished downloads,
// and refuses to make any folder afterwards, so a worker still running cannot
// leave a file behind.
void removeAllForExit();

}  // namespace korvo::runfiles
