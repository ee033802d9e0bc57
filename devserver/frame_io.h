#pragma once
// The server side's view of the wire: the client's connection preamble, the
// greeting, whole frames read from and written to a blocking TCP socket, and
// bounded builders/readers for message bodies (big-endian primitives).
//
// Malformed input (bad preamble, bad signature, inconsistent or oversized
// lengths, a body field that runs past the end) raises WireFormatError.
// Transport failures (including the peer closing mid-frame) raise
// boost::system::system_error from Boost.Asio.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::devserver {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::tcp;

// Malformed data received from a client (or built wrongly by a caller).
class WireFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::uint16_t kSignature = 0xAB21;
constexpr std::uint16_t kReplyId = 0x413A;   // reply to a client request (alternative id)
constexpr std::uint16_t kAnswerId = 0xC16E;  // reply from the server, answer from the client
constexpr std::uint16_t kCommitBit = 0x8000;
constexpr std::uint16_t kEndBit = 0x4000;  // set: the sender awaits nothing

// Bytes of a frame that are not body: N(4) signature(2) N(4) L(4) component(2) id(2).
constexpr std::size_t kFrameOverhead = 18;
// Largest frame length field N accepted by default (64 MiB).
constexpr std::uint32_t kDefaultMaxFrameLength = 64u * 1024u * 1024u;

// Preamble sent by the client with a 14-character timestamp.
constexpr std::size_t kPreambleSize = 134;
constexpr const char* kPreambleMagic = "--VOLKANDRIX-B";
// Greeting sent by default: 18 bytes, the status at offset 17.
constexpr std::size_t kGreetingStatusOffset = 17;
constexpr std::size_t kDefaultGreetingSize = 18;

// True when the message id asks for a reply (end bit clear).
inline bool isRequestId(std::uint16_t id) { return (id & kEndBit) == 0; }

// ---------------------------------------------------------------- preamble

struct Preamble {
  std::string magic;        // the first 14 bytes as text
  int connectionType = -1;  // byte 15
  std::string user;         // left-aligned user field, NUL padding removed
  std::string userRight;    // right-aligned copy of the user name, padding removed
  std::string host;         // host field, padding removed
  std::string timestamp;    // text between offset 115 and the 5-byte tail
  Bytes raw;                // every byte as received
  bool valid = false;       // magic, separators, matching user copies and tail all correct
  std::string problem;      // why it is not valid (empty when valid)
};

// Decodes a preamble block of any timestamp length (at least 120 bytes).
// Never throws for content problems: they are reported through valid/problem.
Preamble parsePreamble(const Bytes& raw);

// Reads exactly `size` bytes from the socket and parses them.
Preamble readPreamble(tcp::socket& socket, std::size_t size = kPreambleSize);

// Greeting of `size` bytes (zeros) with the status at offset 17 when it fits.
Bytes makeGreeting(int status, std::size_t size = kDefaultGreetingSize);

// ------------------------------------------------------------------ frames

struct Frame {
  std::uint16_t component = 1;
  std::uint16_t id = 0;
  Bytes body;
};

// The complete wire form of a frame (kFrameOverhead + body bytes).
Bytes encodeFrame(const Frame& frame);
Bytes encodeFrame(std::uint16_t component, std::uint16_t id, const Bytes& body);

// Reads one whole frame. Checks the signature, that both length fields agree
// (N == N', L == N - 10, L >= 4) and that N <= maxLength, before allocating
// anything for the body. The body is not reserved at the announced length:
// it starts at 64 KiB and at most doubles with the bytes received. Throws
// WireFormatError on bad data and boost::system::system_error on transport
// errors or end of stream.
Frame readFrame(tcp::socket& socket, std::uint32_t maxLength = kDefaultMaxFrameLength);

// As readFrame, but returns nullopt when the peer closed the connection
// cleanly before the first byte of a frame.
std::optional<Frame> tryReadFrame(tcp::socket& socket,
                                  std::uint32_t maxLength = kDefaultMaxFrameLength);

// As readFrame, but fills `frame`, reusing the storage its body already has
// (no allocation when frames of the same size follow each other). After a
// failure the body holds what had been reserved for the frame so far.
void readFrameInto(tcp::socket& socket, Frame& frame,
                   std::uint32_t maxLength = kDefaultMaxFrameLength);

// Bounds every blocking receive on the socket (SO_RCVTIMEO); readFrameWithin
// uses it to wait for the next frame without a poll() before each one.
void setReceiveTimeout(tcp::socket& socket, int seconds);
void setReceiveTimeout(tcp::socket& socket, std::chrono::milliseconds limit);  // at least 1 ms

enum class FrameWait { kRead, kClosed, kTimedOut };
using FrameDeadline = std::chrono::steady_clock::time_point;

// As readFrameInto, but the wait for the first bytes of the frame ends after
// the socket's receive time-out (kTimedOut), and a peer that closed the
// connection cleanly before the first byte gives kClosed. Once a frame has
// begun, the whole frame must arrive within `frameTime` of its first bytes
// and by `notAfter`; otherwise boost::system::system_error with
// boost::asio::error::timed_out is raised, so that a peer sending a byte now
// and then cannot hold the connection.
FrameWait readFrameWithin(tcp::socket& socket, Frame& frame, std::uint32_t maxLength,
                          std::chrono::milliseconds frameTime,
                          FrameDeadline notAfter = FrameDeadline::max());

// Writes one frame with a single write.
void writeFrame(tcp::socket& socket, const Frame& frame);
void writeFrame(tcp::socket& socket, std::uint16_t component, std::uint16_t id, const Bytes& body);
// Writes one frame whose body is the concatenation of `parts`, gathered into
// a single write without copying them (large file pieces go out as they are).
void writeFrameParts(tcp::socket& socket, std::uint16_t component, std::uint16_t id,
                     std::initializer_list<boost::asio::const_buffer> parts);

// Writes bytes as they are (greetings, fault injection).
void writeRaw(tcp::socket& socket, const Bytes& bytes);

// ------------------------------------------------------------------- bodies

// Builds a message body from wire primitives. All integers big-endian.
class BodyWriter {
 public:
  BodyWriter& byte(std::uint8_t v);
  BodyWriter& flag(bool v) { return byte(v ? 1 : 0); }
  BodyWriter& uint16(std::uint16_t v);
  BodyWriter& int32(std::int32_t v);
  BodyWriter& uint32(std::uint32_t v);
  BodyWriter& int64(std::int64_t v);
  BodyWriter& int64le(std::int64_t v);       // least significant byte first
  BodyWriter& float64(double v);             // IEEE-754, bytes in big-endian order
  BodyWriter& string(const std::string& s);  // bytes, then one NUL
  BodyWriter& buffer(const Bytes& b);        // 4-byte length, then bytes
  BodyWriter& buffer(const std::string& s);
  BodyWriter& raw(const Bytes& b);  // bytes as they are
  BodyWriter& raw(const std::string& s);

  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }
  operator Bytes() const { return bytes_; }  // NOLINT: lets a writer stand where a body is expected

 private:
  Bytes bytes_;
};

// Reads wire primitives from a body; every read that would run past the end
// throws WireFormatError naming the field and the offset. The reader keeps a
// pointer into the body, which must outlive it.
class BodyReader {
 public:
  explicit BodyReader(const Bytes& body);
  explicit BodyReader(Bytes&&) = delete;  // would dangle
  BodyReader(const std::uint8_t* data, std::size_t size);

  std::uint8_t byte();
  bool flag() { return byte() != 0; }
  std::uint16_t uint16();
  std::int32_t int32();
  std::uint32_t uint32();
  std::int64_t int64();
  std::int64_t int64le();
  double float64();
  std::string string();  // up to the NUL (consumed); no NUL before the end throws
  Bytes buffer(
      std::uint32_t maxLength = kDefaultMaxFrameLength);  // length-checked against the body
  std::string bufferText(std::uint32_t maxLength = kDefaultMaxFrameLength);
  // As buffer(), but refers to the bytes inside the body instead of copying them.
  boost::asio::const_buffer bufferView(std::uint32_t maxLength = kDefaultMaxFrameLength);
  Bytes raw(std::size_t n);
  Bytes rest();  // everything not read yet

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ == size_; }

 private:
  const std::uint8_t* need(std::size_t n, const char* field);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// "01 07 30 00" or "01073000" -> bytes; throws std::invalid_argument on bad text.
Bytes hexBytes(const std::string& hex);
// Bytes as lower-case hex pairs separated by spaces (for test messages and logs).
std::string toHex(const Bytes& bytes, std::size_t maxBytes = 256);

}  // namespace korvo::devserver
