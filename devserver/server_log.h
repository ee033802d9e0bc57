#pragma once
// One-line log records of the development server on standard error,
// serialised across connection threads.
#include <string>

namespace korvo::devserver {

void serverLog(const std::string& text);

}  // namespace korvo::devserver
