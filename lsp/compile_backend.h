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

struct CompileResult {
  int status = 0;                 // 0, or -1 when the compile failed as a whole
  bool connectionBroken = false;  // the connection is gone: open it again before the next compile
  bool cancelled = false;
  std::string failure;  // why, in words, when status != 0
  // The report: messages by source path as it was passed in, or "NOSOURCE".
  std::map<std::string, std::vector<korvo::basic::MessageCompile>> messages;
  std::vector<std::string> compiled;  // paths the server was asked to compile
};

class CompileBackend {
 public:
  virtual ~CompileBackend() = default;
  // Connects, logs in and sets the compile parameters; the connection stays
  // open. False with the reason in *why.
  virtual bool open(std::string* why) = 0;
  virtual bool isOpen() const = 0;
  virtual CompileResult compileFiles(const std::vector<std::string>& paths,
                                     CompileProgress* progress,
                                     const std::atomic<bool>* cancel) = 0;
  virtual CompileResult compileFolder(const std::string& folder, CompileProgress* progress,
                                      const std::atomic<bool>* cancel) = 0;
  virtual void close() = 0;
};

// Makes the backend for the resolved settings; called on the compile thread.
using CompileBackendFactory =
    std::function<std::unique_ptr<CompileBackend>(const ProjectSettings& settings)>;

}  // namespace korvo::lsp
