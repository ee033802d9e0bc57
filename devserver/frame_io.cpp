/*
 * Server-side wire handling: it parses the client's connection preamble, builds the greeting,
 * encodes, reads and writes length-checked frames on a blocking TCP socket, and reads and writes
 * big-endian body fields. A frame read starts with one read of up to 14 head bytes. readFrameRest
 * completes and validates that head, then reads component, id and body in pieces that grow as data
 * arrives. A deadline switches those reads from Boost.Asio's blocking reads to non-blocking
 * recvmsg plus poll on the native descriptor. Writes put the 18-byte head from frameHead in front
 * of the body and send them in one gathered write. BodyReader sends every read through need, which
 * checks bounds and advances one position.
 */
#include "frame_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace korvo::devserver {
namespace {

std::uint32_t be32(const std::uint8_t* p) { return boost::endian::load_big_u32(p); }

std::uint16_t be16(const std::uint8_t* p) { return boost::endian::load_big_u16(p); }

// Appends v in big-endian order, for example 0x01020304 as 01 02 03 04; put16 does the same with
// two bytes.
void put32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  boost::endian::store_big_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

void put16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  boost::endian::store_big_u16(b, v);
  out.insert(out.end(), b, b + 2);
}

// Text of a NUL-padded field without its padding (leading and trailing NULs).
std::string unpad(const std::uint8_t* p, std::size_t n) {
  // Example: the bytes 00 00 'a' 'b' 00 give "ab". An all-NUL field gives an empty string because
  // end stops at begin.
  std::size_t begin = 0;
  while (begin < n && p[begin] == 0) ++begin;
  std::size_t end = n;
  while (end > begin && p[end - 1] == 0) --end;
  return std::string(reinterpret_cast<const char*>(p + begin), end - begin);
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Frame length field N, signature, N again and message length L.
constexpr std::size_t kFrameHeadSize = 14;
// Body bytes reserved before any of them has arrived.
constexpr std::size_t kFirstBodyPiece = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- preamble

Preamble parsePreamble(const Bytes& raw) {
  Preamble p;
  p.raw = raw;
  // The fixed layout is magic 0..13, separator 14, type 15, user 16..47, separator 48,
  // right-aligned user 49..80, separator 81, host 82..113, separator 114, with the timestamp from
  // 115. So 115 fixed bytes plus the 5-byte tail gives 120.
  constexpr std::size_t kMinSize = 120;  // fixed fields plus the 5-byte tail, empty timestamp
  if (raw.size() < kMinSize) {
    p.problem = "preamble too short: " + std::to_string(raw.size()) + " bytes";
    return p;
  }
  const std::uint8_t* b = raw.data();
  // Every field is decoded before validation, so an invalid preamble still carries its contents
  // alongside the problem text.
  p.magic.assign(reinterpret_cast<const char*>(b), 14);
  p.connectionType = b[15];
  p.user = unpad(b + 16, 32);
  p.userRight = unpad(b + 49, 32);
  p.host = unpad(b + 82, 32);
  // With the default 134 bytes the tail starts at 129, so the timestamp is bytes 115..128, 14
  // characters.
  const std::size_t tail = raw.size() - 5;
  p.timestamp.assign(reinterpret_cast<const char*>(b + 115), tail - 115);

  // The checks run in this order, and problem names only the first one that fails.
  if (p.magic != kPreambleMagic) {
    p.problem = "wrong preamble text";
  } else if (b[14] != 0 || b[48] != 0 || b[81] != 0 || b[114] != 0) {
    p.problem = "missing separator byte";
  } else if (p.user != p.userRight) {
    p.problem = "user name copies differ";
  } else if (!allZero(b + tail, 3) || b[tail + 3] != 0x03 || b[tail + 4] != 0x01) {
    p.problem = "wrong preamble tail";
  } else {
    p.valid = true;
  }
  return p;
}

Preamble readPreamble(tcp::socket& socket, std::size_t size) {
  Bytes raw(size);
  // Blocks until all `size` bytes have arrived; end of stream or a socket error throws instead of
  // returning a short block.
  boost::asio::read(socket, boost::asio::buffer(raw));
  return parsePreamble(raw);
}

Bytes makeGreeting(int status, std::size_t size) {
  Bytes g(size, 0);
  // The status is truncated to one byte. A greeting of 17 bytes or fewer is all zeros.
  if (size > kGreetingStatusOffset) g[kGreetingStatusOffset] = std::uint8_t(status);
  return g;
}

// ------------------------------------------------------------------ frames

namespace {

// The 18 bytes in front of a body of `bodySize` bytes.
std::array<std::uint8_t, kFrameOverhead> frameHead(std::uint16_t component, std::uint16_t id,
                                                   std::size_t bodySize) {
  // Capping the body keeps bodySize + 14 inside 32 bits. Example: a 100-byte body gives L = 104,
  // counting component, id and body. It gives N = 114, adding the signature, N' and L, so the
  // whole frame is 118 bytes.
  if (bodySize > kDefaultMaxFrameLength) throw WireFormatError("frame body too large");
  const std::uint32_t l = std::uint32_t(bodySize + 4);
  const std::uint32_t n = l + 10;
  // The fields take 4+2+4+4+2+2 = 18 bytes, exactly kFrameOverhead, so the copy fills the array.
  Bytes out;
  out.reserve(kFrameOverhead);
  put32(out, n);
  put16(out, kSignature);
  put32(out, n);
  put32(out, l);
  put16(out, component);
  put16(out, id);
  std::array<std::uint8_t, kFrameOverhead> head{};
  std::copy(out.begin(), out.end(), head.begin());
  return head;
}

}  // namespace

Bytes encodeFrame(std::uint16_t component, std::uint16_t id, const Bytes& body) {
  const auto head = frameHead(component, id, body.size());
  Bytes out;
  out.reserve(body.size() + kFrameOverhead);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encodeFrame(const Frame& frame) { return encodeFrame(frame.component, frame.id, frame.body); }

namespace {

// Fills the buffers completely. Without a deadline the reads wait as long as
// it takes; with one, data already there is taken without waiting and each
// wait for more ends at the deadline, which raises a timed_out error.
void readAll(tcp::socket& socket, iovec* parts, int count, const FrameDeadline* deadline) {
  // No deadline: each buffer is read in turn with blocking Asio reads.
  if (!deadline) {
    for (int i = 0; i < count; ++i)
      boost::asio::read(socket, boost::asio::buffer(parts[i].iov_base, parts[i].iov_len));
    return;
  }
  // Deadline: Asio is bypassed so each receive can be non-blocking and the wait can be bounded by
  // poll.
  const int fd = socket.native_handle();
  while (count > 0) {
    // Fully filled leading parts are dropped, so recvmsg always starts at a part that still needs
    // bytes. This also covers a zero-length body part.
    if (parts[0].iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (got > 0) {
      std::size_t left = static_cast<std::size_t>(got);
      // Advances the caller's iovecs past the received bytes. Example: parts of 4 and 10 bytes
      // with got = 6 leave the first empty and the second moved 2 bytes on with 8 left.
      for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t used = std::min(left, parts[i].iov_len);
        parts[i].iov_base = static_cast<std::uint8_t*>(parts[i].iov_base) + used;
        parts[i].iov_len -= used;
        left -= used;
      }
      continue;
    }
    // recvmsg returning 0 means the peer closed the connection, so a frame cut short raises eof.
    if (got == 0) throw boost::system::system_error(boost::asio::error::eof, "read frame");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw boost::system::system_error(errno, boost::system::system_category(), "read frame");
    // Rounding up means a remaining 0.3 ms still waits 1 ms instead of spinning with a zero
    // timeout. Zero or less means the deadline has passed.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (wait.count() <= 0)
      throw boost::system::system_error(boost::asio::error::timed_out,
                                        "frame not complete in time");
    pollfd ready{fd, POLLIN, 0};
    // A poll timeout is not checked here. The loop tries recvmsg again, gets EAGAIN and then
    // throws timed_out because the wait has run out.
    if (::poll(&ready, 1,
               static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX))) <
            0 &&
        errno != EINTR)
      throw boost::system::system_error(errno, boost::system::system_category(), "read frame");
  }
}

void readAll(tcp::socket& socket, void* data, std::size_t size, const FrameDeadline* deadline) {
  iovec part{data, size};
  readAll(socket, &part, 1, deadline);
}

// Reads and validates the rest of a frame whose first byte has arrived into
// f; the body keeps the storage it already has when it is large enough.
// With a deadline, the whole frame must have arrived by then.
void readFrameRest(tcp::socket& socket, std::array<std::uint8_t, kFrameHeadSize>& head,
                   std::size_t have, std::uint32_t maxLength, Frame& f,
                   const FrameDeadline* deadline = nullptr) {
  // have is at least 1, because read_some returns a byte or fails. This completes the 14-byte
  // head.
  readAll(socket, head.data() + have, head.size() - have, deadline);
  const std::uint32_t n = be32(head.data());
  const std::uint16_t sig = be16(head.data() + 4);
  const std::uint32_t n2 = be32(head.data() + 6);
  const std::uint32_t l = be32(head.data() + 10);
  if (sig != kSignature)
    throw WireFormatError("bad frame signature " +
                          toHex(Bytes(head.begin() + 4, head.begin() + 6)));
  if (n > maxLength)
    throw WireFormatError("frame length " + std::to_string(n) + " above limit " +
                          std::to_string(maxLength));
  // N >= 14, together with L == N - 10 below, guarantees L >= 4, so bodySize = L - 4 cannot wrap.
  if (n < kFrameHeadSize) throw WireFormatError("frame length " + std::to_string(n) + " too small");
  if (n2 != n)
    throw WireFormatError("frame length fields differ: " + std::to_string(n) + " and " +
                          std::to_string(n2));
  if (l != n - 10)
    throw WireFormatError("message length " + std::to_string(l) + " does not match frame length " +
                          std::to_string(n));

  // The body takes the room it already has at once; beyond that it grows with
  // the bytes that arrive (each step at most doubles it), so a client that
  // announces a large frame and sends little gets little reserved.
  const std::size_t bodySize = l - 4;
  // Example: with an empty body vector and bodySize 200000, the first read takes 65536 bytes, then
  // the loop grows to 131072 and then 200000. A body already holding 1 MiB of capacity reads a
  // 300000-byte body in one piece.
  std::size_t filled = std::min(bodySize, std::max(f.body.capacity(), kFirstBodyPiece));
  f.body.resize(filled);
  // Component, id and the first piece of the body arrive through one scattered read.
  std::array<std::uint8_t, 4> header{};
  iovec parts[2] = {{header.data(), header.size()}, {f.body.data(), f.body.size()}};
  // Component and id come before the body on the wire, so one scattered read fills both without an
  // extra copy.
  readAll(socket, parts, 2, deadline);
  // If the loop runs, filled is at least 64 KiB, so doubling always makes progress. resize may
  // reallocate, which is why data() is taken after it.
  while (filled < bodySize) {
    const std::size_t next = std::min(bodySize, filled * 2);
    f.body.resize(next);
    readAll(socket, f.body.data() + filled, next - filled, deadline);
    filled = next;
  }
  // Component and id are stored only after the whole body has arrived.
  f.component = be16(header.data());
  f.id = be16(header.data() + 2);
}

}  // namespace

std::optional<Frame> tryReadFrame(tcp::socket& socket, std::uint32_t maxLength) {
  std::array<std::uint8_t, kFrameHeadSize> head{};
  boost::system::error_code ec;
  // Takes whatever is already available, up to the 14 head bytes. Only end of stream before any
  // byte gives nullopt; a close later throws in readFrameRest.
  const std::size_t got = socket.read_some(boost::asio::buffer(head), ec);
  if (ec == boost::asio::error::eof) return std::nullopt;
  if (ec) throw boost::system::system_error(ec, "read frame");
  Frame f;
  readFrameRest(socket, head, got, maxLength, f);
  return f;
}

void readFrameInto(tcp::socket& socket, Frame& frame, std::uint32_t maxLength) {
  std::array<std::uint8_t, kFrameHeadSize> head{};
  // The throwing read_some turns end of stream before the first byte into an exception.
  const std::size_t got = socket.read_some(boost::asio::buffer(head));
  readFrameRest(socket, head, got, maxLength, frame);
}

void setReceiveTimeout(tcp::socket& socket, int seconds) {
  setReceiveTimeout(socket, std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void setReceiveTimeout(tcp::socket& socket, std::chrono::milliseconds limit) {
  // Clamped to 1 ms because a zero SO_RCVTIMEO disables the timeout. Example: 1500 ms becomes 1 s
  // plus 500000 µs.
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  const timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "SO_RCVTIMEO");
}

FrameWait readFrameWithin(tcp::socket& socket, Frame& frame, std::uint32_t maxLength,
                          std::chrono::milliseconds frameTime, FrameDeadline notAfter) {
  std::array<std::uint8_t, kFrameHeadSize> head{};
  for (;;) {
    // A plain blocking recv, bounded only by SO_RCVTIMEO. Its expiry shows up as
    // EAGAIN/EWOULDBLOCK and gives kTimedOut.
    const ssize_t got = ::recv(socket.native_handle(), head.data(), head.size(), 0);
    if (got > 0) {
      // The frame deadline is counted from the arrival of the first bytes, capped by notAfter.
      // Example: frameTime 5 s with notAfter 2 s away gives a 2-second deadline.
      const FrameDeadline deadline =
          std::min(notAfter, std::chrono::steady_clock::now() + frameTime);
      readFrameRest(socket, head, static_cast<std::size_t>(got), maxLength, frame, &deadline);
      return FrameWait::kRead;
    }
    if (got == 0) return FrameWait::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return FrameWait::kTimedOut;
    throw boost::system::system_error(errno, boost::system::system_category(), "read frame");
  }
}

Frame readFrame(tcp::socket& socket, std::uint32_t maxLength) {
  std::optional<Frame> f = tryReadFrame(socket, maxLength);
  // Turns a clean close before a frame into the same eof error as a close mid-frame.
  if (!f) throw boost::system::system_error(boost::asio::error::eof, "read frame");
  return std::move(*f);
}

void writeFrame(tcp::socket& socket, const Frame& frame) {
  writeFrame(socket, frame.component, frame.id, frame.body);
}

void writeFrame(tcp::socket& socket, std::uint16_t component, std::uint16_t id, const Bytes& body) {
  writeFrameParts(socket, component, id, {boost::asio::buffer(body)});
}

void writeFrameParts(tcp::socket& socket, std::uint16_t component, std::uint16_t id,
                     std::initializer_list<boost::asio::const_buffer> parts) {
  // The body size is the sum of the parts. frameHead rejects an oversized total before any byte is
  // written.
  std::size_t bodySize = 0;
  for (const auto& part : parts) bodySize += part.size();
  const auto head = frameHead(component, id, bodySize);
  std::vector<boost::asio::const_buffer> all;
  all.reserve(parts.size() + 1);
  all.push_back(boost::asio::buffer(head));
  all.insert(all.end(), parts.begin(), parts.end());
  // Boost.Asio write sends every buffer completely, head first, or throws.
  boost::asio::write(socket, all);
}

void writeRaw(tcp::socket& socket, const Bytes& bytes) {
  boost::asio::write(socket, boost::asio::buffer(bytes));
}

// ------------------------------------------------------------------- bodies

BodyWriter& BodyWriter::byte(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

BodyWriter& BodyWriter::uint16(std::uint16_t v) {
  put16(bytes_, v);
  return *this;
}

// Written in two's complement, so -1 becomes ff ff ff ff.
BodyWriter& BodyWriter::int32(std::int32_t v) { return uint32(std::uint32_t(v)); }

BodyWriter& BodyWriter::uint32(std::uint32_t v) {
  put32(bytes_, v);
  return *this;
}

BodyWriter& BodyWriter::int64(std::int64_t v) {
  std::uint8_t b[8];
  boost::endian::store_big_s64(b, v);
  bytes_.insert(bytes_.end(), b, b + 8);
  return *this;
}

BodyWriter& BodyWriter::int64le(std::int64_t v) {
  std::uint8_t b[8];
  boost::endian::store_little_s64(b, v);
  bytes_.insert(bytes_.end(), b, b + 8);
  return *this;
}

BodyWriter& BodyWriter::float64(double v) {
  std::uint64_t u = 0;
  static_assert(sizeof u == sizeof v, "double must be 8 bytes");
  std::memcpy(&u, &v, sizeof u);
  // The IEEE-754 bit pattern is copied unchanged and written like a big-endian 64-bit integer.
  // BodyReader::float64 reverses this.
  return int64(std::int64_t(u));
}

// For BodyReader::string to read the text back whole, it must not contain a NUL, because the
// reader stops at the first one.
BodyWriter& BodyWriter::string(const std::string& s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
  return *this;
}

BodyWriter& BodyWriter::buffer(const Bytes& b) {
  // The length prefix is 32 bits, so larger buffers cannot be described.
  if (b.size() > 0xFFFFFFFFu) throw WireFormatError("buffer too large");
  put32(bytes_, std::uint32_t(b.size()));
  return raw(b);
}

BodyWriter& BodyWriter::buffer(const std::string& s) { return buffer(Bytes(s.begin(), s.end())); }

BodyWriter& BodyWriter::raw(const Bytes& b) {
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

BodyWriter& BodyWriter::raw(const std::string& s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

BodyReader::BodyReader(const Bytes& body) : data_(body.data()), size_(body.size()) {}

BodyReader::BodyReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

const std::uint8_t* BodyReader::need(std::size_t n, const char* field) {
  // Comparing with remaining() instead of computing pos_ + n avoids overflow for huge n. A failed
  // check leaves pos_ unchanged.
  if (n > remaining()) {
    throw WireFormatError(std::string(field) + " at offset " + std::to_string(pos_) + " needs " +
                          std::to_string(n) + " bytes, body has " + std::to_string(remaining()) +
                          " left");
  }
  // Returns the start of the field and moves the position past it.
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::uint8_t BodyReader::byte() { return *need(1, "byte"); }

std::uint16_t BodyReader::uint16() { return be16(need(2, "16-bit integer")); }

std::int32_t BodyReader::int32() { return std::int32_t(be32(need(4, "32-bit integer"))); }

std::uint32_t BodyReader::uint32() { return be32(need(4, "32-bit integer")); }

std::int64_t BodyReader::int64() { return boost::endian::load_big_s64(need(8, "64-bit integer")); }

std::int64_t BodyReader::int64le() {
  return boost::endian::load_little_s64(need(8, "64-bit integer"));
}

double BodyReader::float64() {
  const auto u = std::uint64_t(int64());
  double v = 0;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

std::string BodyReader::string() {
  const std::uint8_t* begin = data_ + pos_;
  const std::uint8_t* end = data_ + size_;
  // Searches only up to the end of the body. Example: "ab\0" at offset 5 returns "ab" and moves
  // the position to 8.
  const std::uint8_t* nul = std::find(begin, end, std::uint8_t(0));
  if (nul == end) {
    throw WireFormatError("string at offset " + std::to_string(pos_) + " has no terminating NUL");
  }
  std::string s(reinterpret_cast<const char*>(begin), std::size_t(nul - begin));
  pos_ += s.size() + 1;
  return s;
}

Bytes BodyReader::buffer(std::uint32_t maxLength) {
  const boost::asio::const_buffer b = bufferView(maxLength);
  const auto* p = static_cast<const std::uint8_t*>(b.data());
  return Bytes(p, p + b.size());
}

std::string BodyReader::bufferText(std::uint32_t maxLength) {
  const boost::asio::const_buffer b = bufferView(maxLength);
  const auto* p = static_cast<const char*>(b.data());
  return std::string(p, p + b.size());
}

boost::asio::const_buffer BodyReader::bufferView(std::uint32_t maxLength) {
  // Saves the offset before the length is consumed, so the error names where the buffer begins.
  const std::size_t at = pos_;
  const std::uint32_t len = be32(need(4, "buffer length"));
  if (len > maxLength) {
    throw WireFormatError("buffer at offset " + std::to_string(at) + " announces " +
                          std::to_string(len) + " bytes, above limit");
  }
  // A length within maxLength must also fit in the remaining body. The returned view points into
  // the body and is valid only while the body lives.
  return boost::asio::const_buffer(need(len, "buffer content"), len);
}

Bytes BodyReader::raw(std::size_t n) {
  const std::uint8_t* p = need(n, "raw bytes");
  return Bytes(p, p + n);
}

Bytes BodyReader::rest() { return raw(remaining()); }

// ------------------------------------------------------------------ helpers

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  // high holds a pending first digit of a pair, or -1 when none is pending. Whitespace is allowed
  // only between pairs: "0A 1b" gives 0a 1b, while "0 A" throws.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (high >= 0) throw std::invalid_argument("odd hex digit count in \"" + hex + "\"");
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw std::invalid_argument("not a hex digit in \"" + hex + "\"");
    }
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(std::uint8_t(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digit count in \"" + hex + "\"");
  return out;
}

std::string toHex(const Bytes& bytes, std::size_t maxBytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // Example: {0x01, 0xab} gives "01 ab". Input longer than maxBytes is cut there and marked with "
  // ...".
  const std::size_t n = std::min(bytes.size(), maxBytes);
  s.reserve(n * 3 + 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 0xF];
  }
  if (bytes.size() > n) s += " ...";
  return s;
}

}  // namespace korvo::devserver
