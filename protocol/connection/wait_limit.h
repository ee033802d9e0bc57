#pragma once
// How long the client waits for the server. By default it waits as long as the
// server takes: a live server may work for hours. PLEXAC_TIMEOUT (seconds)
// bounds the connect and every single wait for data; a wait that runs out
// raises ServerTimeout. Independently, TCP keep-alive ends the wait when the
// server's host or the path to it dies.
#include <boost/system/system_error.hpp>
#include <string>

namespace korvo::lib_base {

// Milliseconds from PLEXAC_TIMEOUT, or -1 when it is unset or empty. Throws
// std::invalid_argument with a readable text for anything but a whole number
// of seconds from 1 to 86400.
int waitLimitFromEnvironment();

// A wait for the server that outlasted PLEXAC_TIMEOUT.
class ServerTimeout : public boost::system::system_error {
 public:
  explicit ServerTimeout(const std::string& what);
};

}  // namespace korvo::lib_base
