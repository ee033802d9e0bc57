#pragma once
// The rotating diagnostic log PlexaDebugBridgeC_%N.log in the temporary directory.
#include <string>

namespace korvo {

// Starts the log once per process. Throws boost::filesystem::filesystem_error
// when the temporary directory cannot be determined. Later calls do nothing.
void initLogging();

// One record at severity info or error. Records written before initLogging()
// are dropped.
void logInfo(const std::string& text);
void logError(const std::string& text);

}  // namespace korvo
