#pragma once
// The one kind of error raised for bytes from the server that cannot be decoded:
// a Boost.System system_error carrying errc::bad_message, the same exception family
// the connection raises for transport failures.
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <string>

namespace korvo {
namespace lib_base {

// Raises boost::system::system_error(errc::bad_message, what).
[[noreturn]] inline void throwProtocolError(const std::string& what) {
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::bad_message), what);
}

// The server ended the connection: a read found its end, or a write moved
// nothing. It keeps the generic error 95 that callers test for, but its text
// says what happened rather than the code's own "Operation not supported".
class ConnectionClosed : public boost::system::system_error {
 public:
  ConnectionClosed()
      : boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::operation_not_supported)) {}
  const char* what() const noexcept override { return "Connection closed by the server"; }
};

}  // namespace lib_base
}  // namespace korvo
