// Frame, preamble and body primitives of the server side.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "frame_io.h"
#include "preamble_bytes.h"
#include "server_request_frames.h"
#include "test_support.h"

namespace ds = korvo::devserver;
using ds::Bytes;
using ds::hexBytes;

namespace {

// Members are built in declaration order, so tmp exists before tmpdir reads tmp.path().
class FrameIoTest : public ::testing::Test {
 protected:
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

// A connected pair of loopback sockets.
struct SocketPair {
  // io is declared first, so it is built before the sockets that use it and destroyed after them.
  boost::asio::io_context io;
  ds::tcp::socket writer{io};
  ds::tcp::socket reader{io};
  SocketPair() {
    // Port 0 lets the system choose a free port. The connection waits in the listen backlog until
    // accept takes it, and the acceptor closes when the constructor ends without breaking the
    // pair.
    ds::tcp::acceptor acceptor(io, ds::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  // Sends the bytes and closes the sending side, so that a reader expecting
  // more bytes than were sent ends with end-of-stream instead of blocking.
  void sendAndClose(const Bytes& bytes) {
    boost::asio::write(writer, boost::asio::buffer(bytes));
    writer.shutdown(ds::tcp::socket::shutdown_send);
  }
};

}  // namespace

// The first frame is 18 bytes. Its total length field reads 14 and leaves out its own 4 bytes. The
// same 14 follows the signature AB 21, then a message length of 4 for component plus id (14 − 10),
// then the component and the id. With a 4-byte body the length becomes 0x12 = 18 and the message
// length 8.
TEST_F(FrameIoTest, EncodesKnownFrames) {
  EXPECT_EQ(ds::encodeFrame(1, ds::kAnswerId, {}),
            hexBytes("00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 C1 6E"));
  EXPECT_EQ(ds::encodeFrame(ds::Frame{1, 0x8451, {}}),
            hexBytes("00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 84 51"));
  EXPECT_EQ(ds::encodeFrame(7, 0x0051, hexBytes("01 07 30 00")),
            hexBytes("00 00 00 12 AB 21 00 00 00 12 00 00 00 08 00 07 00 51 01 07 30 00"));
}

// Integers and the IEEE 754 double are written big-endian, except int64le, which is little-endian.
// Strings are NUL-terminated with no length. Buffers carry a 4-byte big-endian length before their
// bytes.
TEST_F(FrameIoTest, BodyWriterEncodings) {
  struct Case {
    const char* name;
    std::function<void(ds::BodyWriter&)> write;
    const char* hex;
  };
  const Case cases[] = {
      {"byte", [](ds::BodyWriter& w) { w.byte(0x30); }, "30"},
      {"int32 negative", [](ds::BodyWriter& w) { w.int32(-1); }, "FF FF FF FF"},
      {"uint32", [](ds::BodyWriter& w) { w.uint32(3905389999u); }, "E8 C7 85 AF"},
      {"int64", [](ds::BodyWriter& w) { w.int64(0x0102030405060708); }, "01 02 03 04 05 06 07 08"},
      {"int64 little-endian", [](ds::BodyWriter& w) { w.int64le(5); }, "05 00 00 00 00 00 00 00"},
      {"double", [](ds::BodyWriter& w) { w.float64(36526.5); }, "40 E1 D5 D0 00 00 00 00"},
      {"empty string", [](ds::BodyWriter& w) { w.string(""); }, "00"},
      {"string", [](ds::BodyWriter& w) { w.string("ab"); }, "61 62 00"},
      {"empty buffer", [](ds::BodyWriter& w) { w.buffer(Bytes{}); }, "00 00 00 00"},
      {"buffer", [](ds::BodyWriter& w) { w.buffer(std::string("xy")); }, "00 00 00 02 78 79"},
  };
  for (const Case& c : cases) {
    ds::BodyWriter w;
    c.write(w);
    // Comparing hex text makes a failure print readable bytes.
    EXPECT_EQ(ds::toHex(w.bytes()), ds::toHex(hexBytes(c.hex))) << c.name;
  }
}

TEST_F(FrameIoTest, BodyReaderReadsWhatTheWriterWrote) {
  const Bytes body = ds::BodyWriter()
                         .byte(7)
                         .int32(-5)
                         .uint32(0xFFFFFFF0u)
                         .int64(-2)
                         .int64le(0x1122334455667788)
                         .float64(36526.5)
                         .string("name")
                         .buffer(std::string("content"))
                         .uint16(0xC16E);
  ds::BodyReader r(body);
  EXPECT_EQ(r.byte(), 7);
  EXPECT_EQ(r.int32(), -5);
  EXPECT_EQ(r.uint32(), 0xFFFFFFF0u);
  EXPECT_EQ(r.int64(), -2);
  EXPECT_EQ(r.int64le(), 0x1122334455667788);
  EXPECT_EQ(r.float64(), 36526.5);
  EXPECT_EQ(r.string(), "name");
  EXPECT_EQ(r.bufferText(), "content");
  EXPECT_EQ(r.uint16(), 0xC16E);
  // atEnd confirms that the reader took exactly the bytes the writer produced, read back in the
  // same order.
  EXPECT_TRUE(r.atEnd());
}

// Each body is too short for the field asked for. The reader must throw WireFormatError instead of
// reading past the end. buffer(1) takes a maximum length, and a declared length of 2 is refused
// even though both bytes are present.
TEST_F(FrameIoTest, BodyReaderRefusesFieldsPastTheEnd) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(ds::BodyReader&)> read;
  };
  const Case cases[] = {
      {"int32 on three bytes", "00 00 01", [](ds::BodyReader& r) { r.int32(); }},
      {"byte on empty body", "", [](ds::BodyReader& r) { r.byte(); }},
      {"int64 on seven bytes", "01 02 03 04 05 06 07", [](ds::BodyReader& r) { r.int64(); }},
      {"string without NUL", "61 62", [](ds::BodyReader& r) { r.string(); }},
      {"buffer longer than body", "00 00 00 05 61 62", [](ds::BodyReader& r) { r.buffer(); }},
      {"huge buffer length", "FF FF FF FF 61", [](ds::BodyReader& r) { r.buffer(); }},
      {"buffer above its limit", "00 00 00 02 61 62", [](ds::BodyReader& r) { r.buffer(1); }},
      {"raw past end", "61", [](ds::BodyReader& r) { r.raw(2); }},
  };
  for (const Case& c : cases) {
    const Bytes body = hexBytes(c.hex);
    ds::BodyReader r(body);
    EXPECT_THROW(c.read(r), ds::WireFormatError) << c.name;
  }
}

TEST_F(FrameIoTest, ParsesAClientPreamble) {
  const Bytes raw = peer_test::preambleBytes();
  // The builder makes 14 magic bytes, 2 bytes of zero and type, three 32-byte fields each followed
  // by a zero, a 14-character timestamp and 5 tail bytes: 134 in all.
  ASSERT_EQ(raw.size(), ds::kPreambleSize);
  const ds::Preamble p = ds::parsePreamble(raw);
  EXPECT_TRUE(p.valid) << p.problem;
  EXPECT_EQ(p.connectionType, 3);
  EXPECT_EQ(p.user, "build");
  EXPECT_EQ(p.userRight, "build");
  EXPECT_EQ(p.host, "ci01");
  EXPECT_EQ(p.timestamp, "20131227104539");
  EXPECT_EQ(p.raw, raw);

  // A 32-character host fills its field completely.
  const std::string host32(32, 'h');
  // A 32-character host leaves no NUL inside its field, so the parser must stop at the field's
  // width.
  const ds::Preamble full = ds::parsePreamble(peer_test::preambleBytes("u", host32, 5));
  EXPECT_TRUE(full.valid) << full.problem;
  EXPECT_EQ(full.host, host32);
  EXPECT_EQ(full.connectionType, 5);
}

TEST_F(FrameIoTest, FlagsBrokenPreambles) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Offset 48 is the zero after the left-aligned user field (16 + 32). Offset 80 is the last byte
  // of the right-aligned copy, where "build" ends. The parser reports damage through valid and
  // problem and does not throw.
  const Case cases[] = {
      {"wrong text", [](Bytes& b) { b[2] = 'x'; }},
      {"separator", [](Bytes& b) { b[48] = 'x'; }},
      {"user copies differ", [](Bytes& b) { b[80] = 'z'; }},
      {"tail", [](Bytes& b) { b.back() = 2; }},
      {"too short", [](Bytes& b) { b.resize(100); }},
  };
  for (const Case& c : cases) {
    Bytes raw = peer_test::preambleBytes();
    c.damage(raw);
    const ds::Preamble p = ds::parsePreamble(raw);
    EXPECT_FALSE(p.valid) << c.name;
    EXPECT_FALSE(p.problem.empty()) << c.name;
  }
}

// By default the greeting is 18 bytes with the status at offset 17. With a length of 17 that
// offset does not exist, so the status 3 is dropped and only zeros remain.
TEST_F(FrameIoTest, GreetingCarriesStatusAtOffset17) {
  EXPECT_EQ(ds::makeGreeting(0), Bytes(18, 0));
  const Bytes g = ds::makeGreeting(10, 40);
  ASSERT_EQ(g.size(), 40u);
  EXPECT_EQ(g[17], 10);
  EXPECT_EQ(ds::makeGreeting(3, 17), Bytes(17, 0));
}

// Two frames are sent back to back. readFrame must consume exactly one frame's bytes so that the
// second arrives intact. tryReadFrame returns nullopt only on a clean end between frames.
TEST_F(FrameIoTest, ReadsFramesFromASocket) {
  SocketPair s;
  const Bytes body = ds::fileSeek64Request(4, 5, 0).body;
  Bytes stream = ds::encodeFrame(1, ds::kIdFileSeek64, body);
  const Bytes second = ds::encodeFrame(2, ds::kAnswerId, {});
  stream.insert(stream.end(), second.begin(), second.end());
  s.sendAndClose(stream);

  const ds::Frame f = ds::readFrame(s.reader);
  EXPECT_EQ(f.component, 1);
  EXPECT_EQ(f.id, ds::kIdFileSeek64);
  ds::BodyReader r(f.body);
  EXPECT_EQ(r.int32(), 4);
  EXPECT_EQ(r.int64le(), 5);
  EXPECT_EQ(r.int32(), 0);

  const std::optional<ds::Frame> g = ds::tryReadFrame(s.reader);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->component, 2);
  EXPECT_TRUE(g->body.empty());
  // Clean end between frames.
  EXPECT_FALSE(ds::tryReadFrame(s.reader));
}

TEST_F(FrameIoTest, EndOfStreamInsideAFrameIsATransportError) {
  SocketPair s;
  // The full frame is 18 + 100 = 118 bytes. Cut to 50, the header is complete but the body is
  // short, so the error comes from the transport rather than from the format check.
  Bytes frame = ds::encodeFrame(1, 0x8143, Bytes(100, 'a'));
  frame.resize(50);
  s.sendAndClose(frame);
  EXPECT_THROW(ds::readFrame(s.reader), boost::system::system_error);
}

TEST_F(FrameIoTest, BodyGrowsWithTheBytesThatArrive) {
  // A frame of the largest length accepted, of which only 100 000 body bytes
  // come: what is reserved follows what arrived, not what was announced.
  const std::uint32_t n = ds::kDefaultMaxFrameLength;
  // The header is written by hand: length n twice, message length n − 10, component 1, then the
  // id. Only 100 000 body bytes follow it. The capacity bound proves that readFrameInto did not
  // reserve the announced n bytes.
  Bytes stream = ds::BodyWriter()
                     .uint32(n)
                     .uint16(ds::kSignature)
                     .uint32(n)
                     .uint32(n - 10)
                     .uint16(1)
                     .uint16(0x8143)
                     .take();
  constexpr std::size_t kSent = 100000;
  stream.resize(stream.size() + kSent, 'a');
  {
    SocketPair s;
    s.sendAndClose(stream);
    ds::Frame f;
    EXPECT_THROW(ds::readFrameInto(s.reader, f), boost::system::system_error);
    EXPECT_GE(f.body.size(), kSent);
    EXPECT_LE(f.body.capacity(), 4 * kSent);
  }

  // Whole frames of any size still arrive intact, and a frame of the same
  // size reuses the body's storage.
  Bytes big(3 * 1024 * 1024 + 17);
  // The byte pattern depends on both i and i/251, so dropped or reordered chunks would change the
  // content and fail the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + i / 251);
  SocketPair s;
  // Two 3 MiB frames exceed what the socket buffers hold, so writing on this thread would block
  // before any reading could start. The writer takes error codes so that a failed write cannot
  // throw inside the thread.
  std::thread writer([&] {
    boost::system::error_code ec;
    const Bytes frame = ds::encodeFrame(3, 0x8143, big);
    for (int i = 0; i < 2 && !ec; ++i) boost::asio::write(s.writer, boost::asio::buffer(frame), ec);
    s.writer.shutdown(ds::tcp::socket::shutdown_send, ec);
  });
  // Whatever happens below, the writer is not left blocked.
  struct Stop {
    SocketPair& s;
    std::thread& writer;
    ~Stop() {
      boost::system::error_code ec;
      s.reader.shutdown(ds::tcp::socket::shutdown_both, ec);
      writer.join();
    }
  } stop{s, writer};
  ds::Frame f;
  ds::readFrameInto(s.reader, f);
  EXPECT_EQ(f.component, 3);
  EXPECT_TRUE(f.body == big);
  const std::uint8_t* storage = f.body.data();
  ds::readFrameInto(s.reader, f);
  EXPECT_TRUE(f.body == big);
  // The unchanged data pointer shows that a frame of equal size reused the body's storage.
  EXPECT_EQ(f.body.data(), storage);
  EXPECT_FALSE(ds::tryReadFrame(s.reader));
}

// Each header is sent alone and the sender closes: a reader that accepted the
// header would wait for a body and see end-of-stream (a transport error)
// instead of the format error.
TEST_F(FrameIoTest, RefusesBadHeadersBeforeReadingTheBody) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"oversized length", "7F FF FF F0 AB 21 7F FF FF F0 7F FF FF E6"},
      {"length just above limit", "04 00 00 01 AB 21 04 00 00 01 03 FF FF F7"},
      {"bad signature", "00 00 00 0E AB 22 00 00 00 0E 00 00 00 04"},
      {"length copies differ", "00 00 00 20 AB 21 00 00 00 21 00 00 00 16"},
      {"message length mismatch", "00 00 00 20 AB 21 00 00 00 20 00 00 00 17"},
      {"length below header", "00 00 00 0D AB 21 00 00 00 0D 00 00 00 03"},
  };
  for (const Case& c : cases) {
    SocketPair s;
    s.sendAndClose(hexBytes(c.hex));
    EXPECT_THROW(ds::readFrame(s.reader), ds::WireFormatError) << c.name;
  }
  // A frame exactly at a lower limit is accepted.
  SocketPair s;
  s.sendAndClose(ds::encodeFrame(1, 0x8143, Bytes(6, 'a')));
  // The second argument is the largest length accepted. Here the length is 14 + 6 = 20, exactly
  // the limit.
  EXPECT_EQ(ds::readFrame(s.reader, 20).body.size(), 6u);
}

// hexBytes ignores blanks and accepts either case. toHex writes lower-case pairs separated by
// blanks. An odd digit count or a non-hex character throws invalid_argument.
TEST_F(FrameIoTest, HexHelpers) {
  EXPECT_EQ(hexBytes("01073000"), hexBytes("01 07 30 00"));
  EXPECT_EQ(ds::toHex(hexBytes("ab CD")), "ab cd");
  EXPECT_THROW(hexBytes("0"), std::invalid_argument);
  EXPECT_THROW(hexBytes("zz"), std::invalid_argument);
}
