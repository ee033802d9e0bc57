#include "wait_limit.h"

#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <stdexcept>

namespace korvo::lib_base {

namespace {
constexpr long kMaxSeconds = 86400;
}

int waitLimitFromEnvironment() {
  const char* text = std::getenv("PLEXAC_TIMEOUT");
  if (text == nullptr || *text == '\0') return -1;
  long seconds = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9' && seconds <= kMaxSeconds; ++p) seconds = seconds * 10 + (*p - '0');
  if (*p != '\0' || seconds < 1 || seconds > kMaxSeconds)
    throw std::invalid_argument(std::string("Invalid PLEXAC_TIMEOUT \"") + text +
                                "\": a whole number of seconds from 1 to 86400 is expected.");
  return static_cast<int>(seconds * 1000);
}

ServerTimeout::ServerTimeout(const std::string& what)
    : boost::system::system_error(
          boost::system::errc::make_error_code(boost::system::errc::timed_out), what) {}

}  // namespace korvo::lib_base
