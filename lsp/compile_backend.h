#pragma once
// What the language server needs from a compile session: one connection that
// is opened once and then compiles files or folders, one compile at a time,
// with progress and cancellation. The shipped program plugs the real compile
// session in behind this interface (session_backend.cpp); the tests use a
// scripted double.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error_collector.h"
#include "lsp_settings.h"

namespace korvo::lsp {

// Progress of one compile; called from the compile's own threads.
class CompileProgress {
 public:
  virtual ~CompileProgress() = default;
  virtual void total(std::size_t n) = 0;  // before the first file is done
  virtual void fileDone(std::size_t done, std::size_t total, const std::string& path) = 0;
};

// What a compile does with the build record of its target (the one plexac
// keeps too): every compile the server acknowledges is recorded; an
// incremental one also skips the files that the record and the server both
// say are up to date.
enum class RecordUse { kRecordOnly, kIncremental };

struct CompileResult {
  int status = 0;                 // 0, or -1 when the compile failed as a whole
  bool connectionBroken = false;  // the connection is gone: open it again before the next compile
  bool cancelled = false;
  std::string failure;  // why, in words, when status != 0
  // The report: messages by source path as it was passed in, or "NOSOURCE".
  std::map<std::string, std::vector<korvo::basic::MessageCompile>> messages;
  std::vector<std::string> compiled;  // paths the server was asked to compile
  // Paths skipped as up to date; the messages of their last compile are in
  // `messages` under their path.
  std::vector<std::string> upToDate;
};

class CompileBackend {
 public:
  virtual ~CompileBackend() = default;
  // Connects, logs in and sets the compile parameters; the connection stays
  // open. False with the reason in *why.
  virtual bool open(std::string* why) = 0;
  virtual bool isOpen() const = 0;
  virtual CompileResult compileFiles(const std::vector<std::string>& paths,
                                     CompileProgress* progress, const std::atomic<bool>* cancel,
                                     RecordUse use) = 0;
  virtual CompileResult compileFolder(const std::string& folder, CompileProgress* progress,
                                      const std::atomic<bool>* cancel, RecordUse use) = 0;
  virtual void close() = 0;
  // Why the build record cannot be used (compiles then neither skip nor
  // record); empty when it can. It may change after a compile: a write that
  // fails ends the record's use.
  virtual std::string recordProblem() const = 0;
  // Whether the last open() failed because the server refused the user name
  // or the password: opening again with the same settings is refused again.
  virtual bool loginRefused() const { return false; }
  // The sources that the build record knows read the include file, sorted;
  // empty when it knows none or cannot be used.
  virtual std::vector<std::string> readersOf(const std::string& /*includePath*/) { return {}; }
};

// Makes the backend for the resolved settings; called on the compile thread.
using CompileBackendFactory =
    std::function<std::unique_ptr<CompileBackend>(const ProjectSettings& settings)>;

}  // namespace korvo::lsp
