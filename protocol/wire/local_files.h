#pragma once
// LocalFiles: what the server's own requests may do on the local machine.
// The messages decode a request and call one of these; the connection hands
// in its file table, which decides what the server may reach. Each answer is
// the protocol's value: a handle or -1, a byte count, a position, a flag.
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <string>

namespace korvo {
namespace lib_base {

class LocalFiles {
 public:
  virtual ~LocalFiles() = default;

  // A handle of an existing file opened for reading; -1 when refused or it
  // cannot be opened.
  virtual int32_t fileOpen(const std::string& path, int32_t mode) = 0;
  // A handle of a file created (or cut to length 0) for writing; -1 when
  // refused or it cannot be created.
  virtual int32_t fileCreate(const std::string& path, const std::string& secondText) = 0;
  // Appends up to 32768 bytes from the current position to buf; returns their number.
  virtual int32_t fileRead(int32_t handle, boost::asio::streambuf& buf) = 0;
  // Writes the first count bytes of buf's readable data; returns the bytes
  // that reached the file.
  virtual int32_t fileWrite(int32_t handle, const boost::asio::streambuf& buf, int32_t count) = 0;
  // Origin 0 from the start, 1 from the current position, other values from
  // the end; returns the new position.
  virtual uint32_t fileSeek(int32_t handle, int32_t origin, int32_t offset) = 0;
  virtual bool fileClose(int32_t handle) = 0;
  // The bytes of the include file `name` followed by CR LF into content,
  // true; false with errorText when it is refused or cannot be read.
  virtual bool readInclude(const std::string& name, boost::asio::streambuf& content,
                           std::string& errorText) = 0;
};

}  // namespace lib_base
}  // namespace korvo
