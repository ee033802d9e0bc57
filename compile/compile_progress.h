#pragma once
// The status line of a compile: an observer that shows each handled file on
// a ProgressLine, and the summary line's counts from a compile's outcome.
#include <cstddef>
#include <string>

#include "compile_driver.h"
#include "compile_session.h"
#include "error_collector.h"
#include "progress_line.h"

namespace korvo::lib_base {

class StatusLineObserver : public CompileObserver {
 public:
  // The line must outlive the observer.
  explicit StatusLineObserver(korvo::progress::ProgressLine& line) : line_(line) {}
  void fileDone(std::size_t done, std::size_t total, const std::string& path) override {
    // The total is the whole selection's from the first file on.
    line_.update(done, total, true, path);
  }

 private:
  korvo::progress::ProgressLine& line_;
};

// The summary of a compile: its counts, and the errors and warnings of the
// report it printed.
korvo::progress::Summary compileSummary(const CompileResult& outcome,
                                        const korvo::basic::ErrorCollector& report, double seconds);

}  // namespace korvo::lib_base
