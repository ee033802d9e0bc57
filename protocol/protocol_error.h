#pragma once
// The one kind of error raised for bytes from the server that cannot be decoded:
// a Boost.System system_error carrying errc::bad_message, the same exception family
// the connection raises for transport failures.
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace korvo {
namespace lib_base {

// Raises boost::system::system_error(errc::bad_message, what).
[[noreturn]] inline void throwProtocolError(const std::string& what) {
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::bad_message), what);
}

}  // namespace lib_base
}  // namespace korvo
