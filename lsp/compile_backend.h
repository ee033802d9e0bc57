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

#include "compile_api.h"
#include "error_collector.h"
#include "lsp_settings.h"

namespace korvo::lsp {

// The compile API's own types: the language server and plexac share them.
// Progress of one compile (called from the compile's own threads).
using CompileProgress = korvo::compileapi::CompileObserver;
// What a compile does with the build record of its target (the one plexac
// keeps too): every compile the server acknowledges is recorded
// (kRecordOnly); an incremental one also skips the files that the record and
// the server both say are up to date.
using RecordUse = korvo::compileapi::RecordUse;
// How one compile ended; `messages` is its report by source path as it was
// passed in, or "NOSOURCE".
using CompileResult = korvo::compileapi::CompileResult;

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
