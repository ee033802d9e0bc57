#pragma once
// FileManager: the table of local files that the server opens, creates, reads,
// writes, positions and closes through its own requests, and the source of the
// 4GL include files it fetches. Every connection owns one table; it is closed
// and forgotten with the connection.
//
// The table grants only what the task handed to the server (ServerFileAccess::
// kTask): reads of the files the task named and of files below the folders it
// reads anyway, creates and writes directly inside the folder named for a
// download, include files (by their real path) inside the 4GL source folder,
// the folders it reads and the include folders, regular files only. A refused
// request gets the protocol's failure value (handle -1, include not found) and
// is reported, with the path, through the reporter. ServerFileAccess::kUnrestricted lifts the
// folder checks.
//
// Handles start at 1 and are never reused within a table; at most
// kMaxOpenHandles are open at once. A closed handle stays known: closing it
// again answers true, reading it answers nothing.
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "fd.h"
#include "local_files.h"

namespace korvo {
namespace lib_base {

enum class ServerFileAccess {
  kTask,          // only what the task handed to the server
  kUnrestricted,  // any path the user can reach (PLEXAC_SERVER_FILES=unrestricted)
};

// The access chosen by PLEXAC_SERVER_FILES: unset or empty gives kTask,
// "unrestricted" gives kUnrestricted. Any other value throws
// std::invalid_argument with a readable text.
ServerFileAccess serverFileAccessFromEnvironment();

class FileManager : public LocalFiles {
 public:
  static constexpr std::size_t kMaxRead = 32768;
  // Files open at once; a further open or create answers -1.
  static constexpr std::size_t kMaxOpenHandles = 256;
  // Largest include file sent: the preprocessor's own bound on its output.
  static constexpr std::size_t kMaxIncludeBytes = 32u * 1024u * 1024u;

  // Receives the text of every refusal and failed write, once each.
  using Reporter = std::function<void(const std::string&)>;

  explicit FileManager(ServerFileAccess access = ServerFileAccess::kTask, Reporter reporter = {});
  ~FileManager() override;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  void setAccess(ServerFileAccess access) { access_ = access; }
  ServerFileAccess access() const { return access_; }
  void setReporter(Reporter reporter) { reporter_ = std::move(reporter); }

  // ---- what the task hands to the server
  // Files below this folder may be read.
  void allowReadsBelow(const std::string& folder);
  // This file may be read.
  void allowRead(const std::string& file);
  // Include folders, separated by ';' (the --include list); their files may be
  // read and fetched as include files.
  void allowIncludeFolders(const std::string& list);
  // The folder of the 4GL source being compiled: include names are looked up
  // in it, and its files may be read.
  void setSource4glFolder(const std::string& folder);
  const std::string& source4glFolder() const { return source4glFolder_; }
  // Files may be created directly inside this folder until endDownloads().
  void allowDownloadsIn(const std::string& folder);
  void endDownloads();

  // ---- the server's requests
  // Open an existing file for reading; -1 when refused or it cannot be opened.
  int32_t fileOpen(const std::string& path, int32_t mode = 0) override;
  // Create (or cut to length 0) a file for writing; -1 when refused or it
  // cannot be created.
  int32_t fileCreate(const std::string& path, const std::string& secondText = "") override;
  // Append up to 32768 bytes from the current position to buf; returns their number.
  int32_t fileRead(int32_t handle, boost::asio::streambuf& buf) override;
  // Write the first count bytes of buf's readable data; returns the bytes
  // that reached the file (0 for unknown or closed handles).
  int32_t fileWrite(int32_t handle, const boost::asio::streambuf& buf, int32_t count) override;
  // Origin 0 from the start, 1 from the current position, other values from the end.
  // Returns the new position (0xFFFFFFFF when positioning failed or the handle
  // is closed, 0 for unknown handles).
  uint32_t fileSeek(int32_t handle, int32_t origin, int32_t offset) override;
  // False for unknown handles; true for open and already closed ones.
  bool fileClose(int32_t handle) override;
  // The include file `name` of the 4GL source folder: its bytes followed by
  // CR LF into content, true; false with errorText when it is refused or
  // cannot be read.
  bool readInclude(const std::string& name, boost::asio::streambuf& content,
                   std::string& errorText) override;

  // Closes every open file. Files this table created and the server did not
  // close are removed: they are unfinished downloads.
  void closeAll();

  // ---- downloads
  enum class DownloadState {
    kNone,      // this table created no file of that name
    kOpen,      // created and not closed by the server
    kFailed,    // a write or the final flush failed
    kComplete,  // created, every write taken whole, closed
  };
  DownloadState downloadState(const std::string& path, std::string* reason = nullptr) const;
  // Removes a file that this table created (never any other file).
  void discardDownload(const std::string& path);

  // "l:" paths lose the prefix and get slashes for backslashes; others stay as they are.
  static std::string preparePath(const std::string& path);
  // The prepared path made absolute against the working directory and
  // normalised without touching the file system ("." and ".." resolved).
  static std::string absolutePath(const std::string& path);

 private:
  struct OpenFile {
    korvo::fd::Fd fd;
    std::string path;
    bool writable = false;
  };
  struct Download {
    bool created = false;  // the file did not exist before this table made it
    bool closed = false;
    bool failed = false;
    std::string reason;
  };

  void report(const std::string& text);
  // True when path lies strictly below one of the folders.
  static bool below(const std::string& path, const std::set<std::string>& folders);
  bool readAllowed(const std::string& canonical) const;
  bool tableFull(const std::string& what, const std::string& path);
  int32_t registerFile(korvo::fd::Fd fd, const std::string& path, bool writable);
  OpenFile* find(int32_t handle);
  bool known(int32_t handle) const { return handle >= 1 && handle < nextHandle_; }
  void failDownload(const std::string& path, const std::string& reason);

  ServerFileAccess access_;
  Reporter reporter_;
  int32_t nextHandle_ = 1;
  std::map<int32_t, OpenFile> open_;
  bool reportedFull_ = false;

  std::set<std::string> readFolders_;     // canonical
  std::string lastReadFolder_;            // as last given, to skip repeats
  std::set<std::string> readFiles_;       // canonical
  std::set<std::string> includeFolders_;  // canonical
  std::string source4glFolder_;           // as given
  std::string source4glCanonical_;
  std::string downloadFolder_;                 // canonical; empty: no creates
  std::map<std::string, Download> downloads_;  // by absolute path
};

}  // namespace lib_base
}  // namespace korvo
