#pragma once
// The rotating diagnostic log PlexaDebugBridgeC_%N.log in the temporary directory.
#include <string>

namespace korvo {

// Starts the log once per process. Throws boost::filesystem::filesystem_error
// when the temporary directory cannot be determined.
void initLogging();

void logInfo(const std::string& text);
void logError(const std::string& text);

}  // namespace korvo
