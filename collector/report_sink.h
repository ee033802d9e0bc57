#pragma once
// ReportSink: where a task's outcome goes. No task prints; the program hands
// each task a sink and decides what reaches the user (plexac prints it on
// standard output, a long-running program keeps it).
#include <string>

#include "error_collector.h"

namespace korvo::basic {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // The connection error that ended a task early, in words. Comes before the
  // report, at most once per task.
  virtual void connectionError(const std::string& text) = 0;
  // The task's report of messages, once, at its end.
  virtual void report(const ErrorCollector& collector) = 0;
  // A task's result in words instead of a report (a patch built or applied).
  virtual void result(const std::string& text) = 0;
};

}  // namespace korvo::basic
