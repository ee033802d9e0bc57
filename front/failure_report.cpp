#include "failure_report.h"

#include <exception>
#include <iostream>

#include "log.h"

namespace korvo {

int runReportingFailures(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    logError(e.what());
  } catch (...) {
    std::cout << "Unknown failure." << std::endl;
    logError("Unknown failure.");
  }
  return 1;
}

}  // namespace korvo
