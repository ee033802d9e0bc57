#pragma once
// Runs the part of a run that follows the options and turns an exception that
// escapes it (a closed connection, a file-system error) into an orderly report.
#include <functional>

namespace korvo {

// Returns body's result. When body throws, prints the exception's text and a
// line end on standard output, logs the text at severity error and returns 1.
int runReportingFailures(const std::function<int()>& body);

}  // namespace korvo
