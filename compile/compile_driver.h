#pragma once
// PlexaCompileMultiThread: the server connection that compiles a folder or the
// files of a list into the environment's RPO with a small thread pipeline
// (walker -> preprocessor workers -> compile worker, resources last), and that
// defragments the RPO.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>
#include <boost/regex.hpp>

#include "environment_info.h"
#include "korvo_connection_manager.h"
#include "progress_line.h"
#include "work_queue.h"

namespace korvo::lib_base {

class PlexaCompileMultiThread : public KorvoConnectionManager {
 public:
  // Largest file a compilation reads: a selected file above it is refused
  // from its size on disk, before a byte of it is read.
  static constexpr std::uintmax_t kMaxSourceFileSize = 32u * 1024u * 1024u;

  explicit PlexaCompileMultiThread(korvo::compile::EnvironmentInfo env);

  // Status line and summary of the compilation; none by default. The line
  // must outlive the compilation.
  void setProgress(korvo::progress::ProgressLine* line) { progress = line; }

  bool checkAdminAccess() override;

  // The whole compilation of a folder (compileMode 1) or a list file (2):
  // 0 once every selected file was handled, -1 when the login, the parameter
  // check or the walk failed or the connection broke. Prints the JSON report.
  int compile(const std::string& path);
  bool checkParameters();
  int compileSources(const std::string& folder);
  int compileText(const std::string& listFile);
  // Runs the pipeline; 0 or -1 as for compile.
  int StartMultiThreadCompile(const std::string& path, const std::string& regexText, bool isFolder);

  bool isSourceExtesion(const std::string& extension) const;
  bool is4glSourceExtesion(const std::string& extension) const;
  // Asks the server whether the RPO lacks this source with this checksum.
  bool needCompile(const std::string& name, double checksum);

  // Source submission and result parsing; `modified` is the file's last-write time.
  bool sendSource(const std::string& path, boost::asio::streambuf& content, double checksum,
                  std::time_t modified);
  bool sendSource4gl(const std::string& path, boost::asio::streambuf& content, double checksum,
                     std::time_t modified);
  bool sendResource(const std::string& path, boost::asio::streambuf& content, double checksum,
                    std::time_t modified);
  void parseCompileReturn(const std::string& path, bool success, const std::string& answer);

  // Defragments the RPO; true when the server reports it done. Prints the report.
  bool defragRpo();

  // Thread functions; each receives the driver.
  static void FilesDirectoryWorker(PlexaCompileMultiThread* driver, std::string folder,
                                   std::string regexText);
  static void TextFileWorker(PlexaCompileMultiThread* driver, std::string listFile,
                             std::string regexText);
  static void srcprepWorker(PlexaCompileMultiThread* driver, int index);
  static void appServerCompileWorker(PlexaCompileMultiThread* driver);
  static void appServerResourceWorker(PlexaCompileMultiThread* driver);

  // Folder of preprocessor worker `index` inside this process's private
  // working folder; made on first use. Throws std::runtime_error.
  static std::string workerDirectory(int index);

  int compileMode = 1;

 protected:
  std::vector<std::string> sourceExtensions;
  std::vector<std::string> fourGlExtensions;
  std::vector<std::string> srcprepInfo;

 private:
  // Tests one path found by a walker and queues it; false when the
  // expression does not select it.
  bool selectFile(const std::string& full, const boost::regex& expression);
  // Reads the checksum of a selected file (refusing it when it is too large
  // or unreadable) and queues it.
  void queueSelected(const std::string& full);
  // The walk cannot go on: one NOSOURCE error, the compilation ends with -1.
  void failWalk(const std::string& text);
  // A connection error: the first one gives a NOSOURCE error saying what was
  // being done (`activity`) and is remembered; every worker is stopped.
  void failConnection(const std::string& where, const std::string& activity,
                      const boost::system::system_error& error);
  // The file system of the working folder takes no more output: one NOSOURCE
  // error, every worker stopped, the compilation ends with -1.
  void failFileSystem(const std::string& workerDir, const std::string& reason);
  // One selected file reached its end in the pipeline (compiled, refused or failed).
  void fileFinished(const std::string& path);
  korvo::progress::Summary summary() const;
  void preprocessItem(QueueMultiThread item, const std::string& workerDir);
  void compileItem(const QueueMultiThread& item);
  void sendResourceItem(const QueueMultiThread& item);
  // A selected file that cannot be read: an error under its own path.
  void reportUnreadable(const std::string& path);
  // Closes the connection; a broken connection is only logged.
  void closeQuietly();
  void printReport();

  // One request and its reply at a time on the connection.
  std::mutex connectionMutex;
  // Written by worker threads before they end, read after they were joined.
  std::mutex failureMutex;
  bool walkFailed = false;
  std::string connectionFailure;
  bool fileSystemFailed = false;

  // Progress of the compilation: files selected so far and those that
  // reached their end, the walk's end, and the sources sent to the server.
  korvo::progress::ProgressLine* progress = nullptr;
  std::atomic<std::size_t> selectedFiles{0};
  std::atomic<std::size_t> finishedFiles{0};
  std::atomic<bool> walkEnded{false};
  std::atomic<std::size_t> compiledSources{0};
  std::atomic<std::size_t> skippedSources{0};
};

}  // namespace korvo::lib_base
