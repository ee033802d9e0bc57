#pragma once
// The types of a compile that every caller shares: the command-line client,
// the language server and the compile session below them. One result, one
// record mode and one observer, so that nothing is copied field by field
// between layers.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "error_collector.h"

namespace korvo::compileapi {

// What a compile does with the build record of its target.
enum class RecordUse {
  kNone,         // nothing: every file is sent, nothing is recorded
  kRecordOnly,   // every file is sent, and each compile the server acknowledges is recorded
  kIncremental,  // files that are up to date (and that the server holds) are skipped; the rest
                 // are sent and recorded
};

// Progress of a compile; called from the compile's own threads, so the calls
// may come from several threads at once. Every operation is optional.
class CompileObserver {
 public:
  virtual ~CompileObserver() = default;
  // The selection is complete: n files were selected. Comes before the
  // first fileDone().
  virtual void total(std::size_t /*n*/) {}
  // One selected file is handled (sent, skipped, or failed before it could
  // be); `total` is the count of the whole selection.
  virtual void fileDone(std::size_t /*done*/, std::size_t /*total*/, const std::string& /*path*/) {}
  // A selected file is about to be sent to the server; `reason` says why it
  // is not up to date ("new", "include X changed", ...).
  virtual void compiling(const std::string& /*path*/, const std::string& /*reason*/) {}
};

// How one compile ended.
struct CompileResult {
  int status = 0;                 // 0, or -1 when the compile failed as a whole
  bool connectionBroken = false;  // the connection is gone: open it again before the next compile
  bool cancelled = false;
  std::string failure;          // why, in words, when status != 0
  std::string connectionError;  // the connection error's own text, when it broke
  // The report: messages by source path as it was passed in, or "NOSOURCE"
  // for those without a file.
  std::map<std::string, std::vector<korvo::basic::MessageCompile>> messages;
  std::vector<std::string> compiled;  // paths handed to the server, in order
  std::size_t compiledSources = 0;    // sources the server compiled
  std::size_t skippedSources = 0;     // sources the server already had
  std::size_t upToDateSources = 0;    // files skipped as up to date (incremental)
  // Paths skipped as up to date, in order; the messages of their last
  // compile are in `messages` under their path.
  std::vector<std::string> upToDate;
};

}  // namespace korvo::compileapi
