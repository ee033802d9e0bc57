// Byte-exact encodings of the wire primitives, frames, preamble and requests.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <streambuf>
#include <string>
#include <vector>

#include "korvo_message_build.h"
#include "message_ids.h"
#include "messages_patch.h"
#include "messages_requests.h"
#include "messages_server.h"
#include "wire_test_util.h"

using namespace korvo::lib_base;
using wire_test::bytes;
using wire_test::hex;

namespace {

// A request with an empty body, as any id of the client may carry.
class EmptyRequest : public TSendMessage {
 public:
  EmptyRequest(MshandleC c, Msmsg id) : TSendMessage(c, id, true) {}
  void readFromStream(std::istream&) override {}
};

// Wraps msg in a complete frame as the builder writes it for user "build" on host "ci01". With a
// 4-byte message, the expected bytes are 00 00 00 0E, AB 21, 00 00 00 0E, 00 00 00 04 and then the
// message. The length 0x0E is 4 + 10, the same layout that wire_test::frame produces.
std::string framed(const TMessage& msg) {
  KorvoMessageBuild builder("build", "ci01");
  boost::asio::streambuf out;
  builder.createMessage(msg, out);
  return wire_test::contents(out);
}

// Captures whatever fn writes to an ostream, so a single primitive writer can be compared byte for
// byte without a frame or header.
std::string written(const std::function<void(std::ostream&)>& fn) {
  boost::asio::streambuf buf;
  std::ostream os(&buf);
  fn(os);
  return wire_test::contents(buf);
}

// Its day value is 36526.5 (checked in DateTimeValueAndFormat). writeDateTime emits it as the
// big-endian IEEE double 40 E1 D5 D0 00 00 00 00.
const MsDateTime kNoon2000(boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1),
                                                    boost::posix_time::hours(12)));

// expected is hex text that bytes() turns into raw bytes, and name labels failures through
// SCOPED_TRACE.
struct EncodeCase {
  const char* name;
  std::function<std::string()> produce;
  std::string expected;  // hex
};

}  // namespace

TEST(WireEncoding, ByteExamples) {
  // Declared outside the cases because the GenPatch case keeps only a pointer to it through
  // setNames, so it must outlive the loop that runs the lambdas.
  const std::vector<std::string> genPatchNames = {"a.prw", "b.prw"};
  const std::vector<EncodeCase> cases = {
      {"close notice frame",
       [] {
         MessageNullMsg m(1);
         // setMsg replaces the id given at construction. The last two frame bytes, C1 6E, are how
         // kIdAnswer is encoded in the header.
         m.setMsg(kIdAnswer);
         return framed(m);
       },
       "00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 C1 6E"},
      {"empty request 0x8451", [] { return framed(EmptyRequest(1, 0x8451)); },
       "00 00 00 0E AB 21 00 00 00 0E 00 00 00 04 00 01 84 51"},
      {"component keeps its low 16 bits",
       [] { return wire_test::encode(EmptyRequest(0x12345, 0x0051)); }, "23 45 00 51"},
      {"empty string", [] { return written([](std::ostream& os) { writeString(os, ""); }); }, "00"},
      {"empty buffer",
       [] {
         boost::asio::streambuf empty;
         // An empty source writes only its 4-byte zero length, with no terminator, unlike
         // writeString, which writes a single NUL for "".
         return written([&](std::ostream& os) { TMessage::WriteBuffer(os, empty); });
       },
       "00 00 00 00"},
      {"MsuInt 3905389999",
       [] { return written([](std::ostream& os) { writeMsuInt(os, MsuInt(3905389999.0)); }); },
       "E8 C7 85 AF"},
      {"MsuInt truncates toward zero",
       [] { return written([](std::ostream& os) { writeMsuInt(os, MsuInt(7.9)); }); },
       "00 00 00 07"},
      {"MsuInt -1 wraps to all ones",
       [] { return written([](std::ostream& os) { writeMsuInt(os, MsuInt(-1.0)); }); },
       "FF FF FF FF"},
      {"WriteInt negative",
       [] { return written([](std::ostream& os) { TMessage::WriteInt(os, -2); }); }, "FF FF FF FE"},
      {"MsInt64 big-endian",
       [] { return written([](std::ostream& os) { writeInt64(os, 0x0102030405060708LL); }); },
       "01 02 03 04 05 06 07 08"},
      {"MsDateTime 2000-01-01 12:00",
       [] { return written([](std::ostream& os) { writeDateTime(os, kNoon2000); }); },
       "40 E1 D5 D0 00 00 00 00"},
      {"StartBuild ENV type 3 flag 0",
       [] { return wire_test::body(MessageDbgStartBuild(1, "ENV", kNoon2000, 3, 0)); },
       "45 4E 56 00 40 E1 D5 D0 00 00 00 00 00 00 00 03 00 00 00 00"},
      {"EndBuild", [] { return wire_test::encode(MessageDbgEndBuild(1)); }, "00 01 81 48 00"},
      {"DefragRpo flag as ASCII digit", [] { return wire_test::encode(MessageDbgDefragRpo(1)); },
       "00 01 82 14 30"},
      {"DefragRpo flag set",
       [] {
         MessageDbgDefragRpo m(1);
         // The flag travels as an ASCII digit: 0x30 when false (see the previous case), 0x31 when
         // set.
         m.flag = true;
         return wire_test::body(m);
       },
       "31"},
      {"ExecPlexaFunc without parameters",
       [] { return wire_test::encode(MessageExecPlexaFunc(1, "F", "E")); },
       "00 01 00 0F 45 00 46 00 00 00 00 00"},
      {"ExecPlexaFunc with parameter x",
       [] {
         // The constructor takes "F" before "E", but the body writes "E\0F\0" first. A 4-byte
         // big-endian parameter count follows.
         MessageExecPlexaFunc m(1, "F", "E");
         // Raises the count to 1 and appends a 0x43 byte followed by the NUL-terminated parameter.
         m.addParam("x");
         return wire_test::body(m);
       },
       "45 00 46 00 00 00 00 01 43 78 00"},
      {"GenPatch diff against master",
       [] { return wire_test::body(MessageDbgGenPatch(1, "M", "\\T")); },
       "4D 00 5C 54 00 00 00 00 03 72 70 6F 5F 6C 61 62 65 6C 00 00 00 00 00"},
      {"GenPatch from a list of names",
       [&] {
         // An empty first string encodes as a single 00. The list path differs from the master
         // case only in the trailing count, which goes from 0 to 2, and in the names that follow
         // it.
         MessageDbgGenPatch m(1, "", "\\T");
         // Only a pointer is stored, which is why this lambda captures by reference.
         m.setNames(&genPatchNames);
         return wire_test::encode(m);
       },
       "00 01 81 4B 00 5C 54 00 00 00 00 03 72 70 6F 5F 6C 61 62 65 6C 00 00 00 00 02 "
       "61 2E 70 72 77 00 62 2E 70 72 77 00"},
      {"ApplyPatch ends with force byte 0",
       [] { return wire_test::encode(MessageDbgApplyPatch(1, "E", "P")); },
       "00 01 81 40 45 00 50 00 00"},
      {"ValidPatch", [] { return wire_test::encode(MessageDbgValidPatch(1, "E", "P")); },
       "00 01 02 27 45 00 50 00"},
      {"SendPacthtoClient field order",
       [] {
         // The three strings go out NUL-terminated in constructor order, followed by the integer 3
         // as four big-endian bytes.
         return wire_test::encode(MessageDbgSendPacthtoClient(1, "E", "\\S", "L:/tmp/work/", 3));
       },
       "00 01 84 44 45 00 5C 53 00 4C 3A 2F 74 6D 70 2F 77 6F 72 6B 2F 00 00 00 00 03"},
      {"PswAdm", [] { return wire_test::encode(MessageDbgPswAdm(1, "E", "u", "p")); },
       "00 01 00 51 45 00 75 00 70 00"},
      {"IsCompiled checksum",
       [] { return wire_test::encode(MessageDbgIsCompiled(1, "a", MsuInt(3905389999.0))); },
       "00 01 84 52 61 00 E8 C7 85 AF"},
      {"FileCopy",
       [] { return wire_test::encode(MessageDbgFileCopy(1, "L:/home/u/p.ptm", "t", false)); },
       "00 01 84 47 4C 3A 2F 68 6F 6D 65 2F 75 2F 70 2E 70 74 6D 00 74 00 00"},
      {"TmpDir", [] { return wire_test::encode(MessageDbgTmpDir(1, "E")); }, "00 01 84 46 45 00"},
      {"GetCompPars", [] { return wire_test::encode(MessageDbgGetCompPars(1)); }, "00 01 81 4D"},
      {"IniRead", [] { return wire_test::encode(MessageDbgIniRead(1)); }, "00 01 84 30"},
      {"Compile source body",
       [] {
         boost::asio::streambuf content;
         // The source body is written with a 4-byte length (00 00 00 02) after the name, the date
         // double and the MsuInt. 80003 is 0x13883, hence 00 01 38 83.
         wire_test::fill(content, "ab");
         return wire_test::encode(
             MessageDbgCompile(1, "s.prw", kNoon2000, MsuInt(80003.0), &content));
       },
       "00 01 81 43 73 2E 70 72 77 00 40 E1 D5 D0 00 00 00 00 00 01 38 83 00 00 00 02 61 62"},
      {"Compile4gl id",
       [] {
         // Only the 4-byte header is compared, so the id 0x8453 is pinned but not the encoding of
         // an empty name, a zero date or a null content pointer.
         return wire_test::encode(MessageDbgCompile4gl(1, "", MsDateTime(0.0), MsuInt(), nullptr))
             .substr(0, 4);
       },
       "00 01 84 53"},
      {"SaveRes id",
       [] {
         return wire_test::encode(MessageDbgSaveRes(1, "", MsDateTime(0.0), MsuInt(), nullptr))
             .substr(0, 4);
       },
       "00 01 02 0E"},
  };
  // Every case runs, even after a failure. Comparing hex text makes a mismatch show readable
  // bytes.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.produce()), hex(bytes(c.expected)));
  }
}

// WriteBuffer copies the source's readable bytes after their length without consuming them, so the
// same buffer can still be read afterwards.
TEST(WireEncoding, WriteBufferLeavesSourceUnconsumed) {
  boost::asio::streambuf src;
  wire_test::fill(src, "xyz");
  const std::string out = written([&](std::ostream& os) { TMessage::WriteBuffer(os, src); });
  EXPECT_EQ(hex(out), "00 00 00 03 78 79 7A");
  EXPECT_EQ(wire_test::contents(src), "xyz");
}

TEST(WireEncoding, EncodedMessageIdFlags) {
  EmptyRequest request(1, 0x8451);
  // 0x8451 reports the commit bit and not the end flag. The answer id reports the end flag.
  EXPECT_TRUE(request.getBitCommit());
  EXPECT_FALSE(request.getMsgEnd());
  EmptyRequest answer(1, kIdAnswer);
  EXPECT_TRUE(answer.getMsgEnd());
  // 0x1C16E loses its bit above 16 and becomes 0xC16E, the same truncation as component 0x12345
  // becoming 23 45.
  answer.setMsg(0x1C16E);  // only the low 16 bits are kept
  EXPECT_EQ(answer.msgId(), 0xC16E);
}

// ------------------------------------------------------------------ reading

TEST(WireReading, ReadMsStringConvertsLatin1) {
  boost::asio::streambuf buf;
  wire_test::fill(buf, bytes("63 61 E7 00 41"));
  std::istream is(&buf);
  // The Latin-1 byte E7 becomes the UTF-8 pair C3 A7, while ASCII bytes pass through unchanged.
  EXPECT_EQ(hex(TMessage::ReadMsString(is)), "63 61 C3 A7");
  // The NUL terminator is consumed, but reading stops there, so the following byte is still
  // available.
  EXPECT_EQ(is.get(), 'A');  // the NUL is consumed, nothing after it
}

TEST(WireReading, ReadMsStringStopsAtEndOfStream) {
  boost::asio::streambuf buf;
  wire_test::fill(buf, bytes("61 62 FF"));
  std::istream is(&buf);
  // Without a NUL, the read ends at end of stream and keeps what it has read. FF converts to C3
  // BF.
  EXPECT_EQ(hex(TMessage::ReadMsString(is)), "61 62 C3 BF");
}

// ReadBuffer takes a 4-byte big-endian length, appends that many bytes behind the target's
// existing content, adds one NUL and returns the length. In the second case the extra 7A after the
// three counted bytes is not copied.
TEST(WireReading, ReadBufferAppendsNulAndKeepsEarlierContent) {
  struct Case {
    const char* name;
    std::string input;
    std::string before;
    uint32_t length;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"empty buffer", bytes("00 00 00 00"), "", 0, std::string(1, '\0')},
      {"three bytes", bytes("00 00 00 03 61 62 63 7A"), "", 3, std::string("abc") + '\0'},
      {"appends behind earlier bytes", bytes("00 00 00 01 62"), "a", 1, std::string("ab") + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::streambuf in;
    wire_test::fill(in, c.input);
    boost::asio::streambuf target;
    wire_test::fill(target, c.before);
    std::istream is(&in);
    EXPECT_EQ(TMessage::ReadBuffer(is, target), c.length);
    EXPECT_EQ(hex(wire_test::contents(target)), hex(c.after));
  }
}

namespace {
// Records the size of every write that reaches it.
class RecordingBuf : public std::streambuf {
 public:
  // One entry per xsputn call, in call order.
  std::vector<std::streamsize> pieces;
  std::string data;

 protected:
  // Accepts all n bytes of every bulk write and records the size, so the test sees how the copy
  // splits its writes.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pieces.push_back(n);
    data.append(s, static_cast<std::size_t>(n));
    return n;
  }
};
}  // namespace

TEST(WireReading, StreamCopyUsesPiecesOf4096) {
  std::string source(10000, '\0');
  // Multiplying by 7 gives bytes that vary with position (modulo 256), so a chunk that is
  // repeated, dropped or reordered would change data.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
  boost::asio::streambuf in;
  wire_test::fill(in, source);
  std::istream is(&in);
  RecordingBuf sink;
  std::ostream os(&sink);
  TMessage::stream_copy_n(is, source.size(), os);
  // 10000 bytes = 4096 + 4096 + 1808, so the copy writes full 4096-byte pieces and then the
  // remainder.
  EXPECT_EQ(sink.pieces, (std::vector<std::streamsize>{4096, 4096, 1808}));
  EXPECT_EQ(sink.data, source);
}

TEST(WireReading, MsIntExtractionIsBigEndianSigned) {
  boost::asio::streambuf buf;
  wire_test::fill(buf, bytes("FF FF FF FE 00 00 01 00"));
  std::istream is(&buf);
  MsInt a, b;
  is >> a >> b;
  // FF FF FF FE is read as the signed value -2, and 00 00 01 00 as 256, high byte first.
  EXPECT_EQ(a.getValue(), -2);
  EXPECT_EQ(b.getValue(), 256);
}

// ---------------------------------------------------------------- dates

TEST(WireDates, EncodeDateExamples) {
  struct Case {
    const char* name;
    double value;
    double expected;
  };
  // Values count days from 1899-12-30, which is 0. 1900-01-01 is 2, and 2000-01-01 is 36526.
  // Across 2000-02-29 the count advances by one day, because 2000 is a leap year.
  const std::vector<Case> cases = {
      {"1899-12-30", MsDateTime::DoEncodeDate(1899, 12, 30, 1900), 0.0},
      {"1900-01-01", MsDateTime::DoEncodeDate(1900, 1, 1, 1900), 2.0},
      {"2000-01-01", MsDateTime::DoEncodeDate(2000, 1, 1, 1900), 36526.0},
      {"2000-02-29", MsDateTime::DoEncodeDate(2000, 2, 29, 1900), 36585.0},
      {"2000-03-01", MsDateTime::DoEncodeDate(2000, 3, 1, 1900), 36586.0},
      {"1900-02-29 invalid", MsDateTime::DoEncodeDate(1900, 2, 29, 1900), 0.0},
      {"month 13", MsDateTime::DoEncodeDate(2000, 13, 1, 1900), 0.0},
      {"day 0", MsDateTime::DoEncodeDate(2000, 1, 0, 1900), 0.0},
      {"year 10000", MsDateTime::DoEncodeDate(10000, 1, 1, 1900), 0.0},
      {"empty date", MsDateTime::DoEncodeDate(0, 0, 0, 1900), 0.0},
      {"EncodeDate 30 pivot 0 is 2030", MsDateTime::EncodeDate(30, 1, 1, 0),
       MsDateTime::DoEncodeDate(2030, 1, 1, 1900)},
      {"EncodeDate 45 pivot 0 is 1945", MsDateTime::EncodeDate(45, 1, 1, 0),
       MsDateTime::DoEncodeDate(1945, 1, 1, 1900)},
      {"DoEncodeDate 30 pivot 1900 is 1930", MsDateTime::DoEncodeDate(30, 1, 1, 1900),
       MsDateTime::DoEncodeDate(1930, 1, 1, 1900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
  // Ensures the pivot cases above are not passing just because both sides encoded to the same
  // value.
  EXPECT_NE(MsDateTime::DoEncodeDate(2030, 1, 1, 1900), MsDateTime::DoEncodeDate(1930, 1, 1, 1900));
}

TEST(WireDates, LeapYears) {
  EXPECT_TRUE(MsDateTime::IsLeapYear(2000));
  EXPECT_TRUE(MsDateTime::IsLeapYear(2024));
  EXPECT_FALSE(MsDateTime::IsLeapYear(1900));
  EXPECT_FALSE(MsDateTime::IsLeapYear(2023));
}

TEST(WireDates, DateTimeValueAndFormat) {
  // Noon adds half a day, so 36526 + 0.5.
  EXPECT_EQ(kNoon2000.getValue(), 36526.5);
  EXPECT_EQ(kNoon2000.formatedDateTimeValue(), "01/01/2000 12:00:00");
  const MsDateTime withSeconds(boost::posix_time::ptime(
      boost::gregorian::date(2013, 12, 27),
      boost::posix_time::time_duration(10, 45, 39) + boost::posix_time::milliseconds(900)));
  // The 900 ms are dropped rather than rounded, so the time shows :39, not :40.
  EXPECT_EQ(withSeconds.formatedDateTimeValue(), "27/12/2013 10:45:39");

  // Times whose day fraction the double holds just below the whole second.
  struct Case {
    int seconds;
    const char* expected;
  };
  const Case cases[] = {
      {2, "27/12/2013 00:00:02"}, {59, "27/12/2013 00:00:59"}, {86399, "27/12/2013 23:59:59"}};
  // Each of these seconds produces a day fraction that the double holds slightly below the exact
  // second. Formatting must still show the intended second rather than one less.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const MsDateTime value(boost::posix_time::ptime(boost::gregorian::date(2013, 12, 27),
                                                    boost::posix_time::seconds(c.seconds)));
    EXPECT_EQ(value.formatedDateTimeValue(), c.expected);
  }
}

TEST(WireDates, DefaultIsLocalNow) {
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  const MsDateTime value;
  const double expected = MsDateTime(now).getValue();
  // The default constructor takes the local time. The tolerance is 5 seconds expressed as a
  // fraction of a day.
  EXPECT_NEAR(value.getValue(), expected, 5.0 / 86400.0);
}

// ------------------------------------------------------------- preamble

TEST(WirePreamble, FiveLetterUserAndShortHostByteByByte) {
  KorvoMessageBuild builder("build", "ci01");
  boost::asio::streambuf out;
  builder.createConnection(3, "20131227104539", out);
  // 134 bytes in total. There are 14 characters, then a NUL at 14 and the type at 15. The user is
  // left-aligned in 32 bytes from 16, a NUL sits at 48, and the user is right-aligned in 32 bytes
  // from 49 to 80, with a NUL at 81. The host takes 32 bytes from 82, a NUL sits at 114, the
  // timestamp fills 115 to 128, and five fixed bytes follow.
  const std::string expected = std::string("--VOLKANDRIX-B") + '\0' + '\x03' + "build" +
                               std::string(27, '\0') + '\0' + std::string(27, '\0') + "build" +
                               '\0' + "ci01" + std::string(28, '\0') + '\0' + "20131227104539" +
                               bytes("00 00 00 03 01");
  EXPECT_EQ(hex(wire_test::contents(out)), hex(expected));
}

// Every field at its offset: the connection type's low byte at 15, the user
// left-aligned from 16 and right-aligned up to 80, the host (cut to 32
// characters) from 82 with a NUL at 114, the timestamp from 115.
TEST(WirePreamble, FieldsAtTheirOffsets) {
  struct Case {
    const char* name;
    std::string user, host;
    int type;
    std::string timestamp;
    std::size_t size;
  };
  const std::string ts = "20131227104539";
  const std::string host40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // 121 = 115 + 1 timestamp character + 5 trailing bytes. Type 0x105 keeps only its low byte, 05.
  const Case cases[] = {
      {"FiveLetterUserAndShortHost", "build", "ci01", 3, ts, 134},
      {"ConnectionTypeIsLowByte", "u", "h", 0x105, "T", 121},
      {"LongHostIsCutTo32", "build", host40, 3, ts, 134},
      {"UserOf32Letters", std::string(32, 'u'), "h", 3, ts, 134},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvoMessageBuild builder(c.user, c.host);
    // The builder cuts the host to its first 32 characters, so the 40-character name still yields
    // a 134-byte preamble.
    const std::string host = c.host.substr(0, 32);
    EXPECT_EQ(builder.hostName(), host);
    boost::asio::streambuf out;
    builder.createConnection(c.type, c.timestamp, out);
    const std::string p = wire_test::contents(out);
    // Asserted rather than expected, so that the offset checks below never read past a short
    // result.
    ASSERT_EQ(p.size(), c.size);
    EXPECT_EQ(static_cast<unsigned char>(p[15]), c.type & 0xFF);
    EXPECT_EQ(p.substr(16, c.user.size()), c.user);
    // The right-aligned copy ends at offset 80, so it starts at 81 minus the user's length.
    EXPECT_EQ(p.substr(81 - c.user.size(), c.user.size()), c.user);
    EXPECT_EQ(p.substr(82, host.size()), host);
    EXPECT_EQ(p[114], '\0');
    EXPECT_EQ(p.substr(115, c.timestamp.size()), c.timestamp);
  }
}

TEST(WirePreamble, UserLongerThan32IsALengthError) {
  // A 33-character user does not fit its 32-byte field, and createConnection throws
  // std::length_error.
  KorvoMessageBuild builder(std::string(33, 'u'), "h");
  boost::asio::streambuf out;
  EXPECT_THROW(builder.createConnection(3, "20131227104539", out), std::length_error);
}

TEST(WirePreamble, LocalNamesAreKnown) {
  // The default constructor takes the local user and host names, and the host is again limited to
  // 32 characters.
  KorvoMessageBuild builder;
  EXPECT_FALSE(builder.userName().empty());
  EXPECT_LE(builder.hostName().size(), 32u);
}

TEST(WireSignature, OnlyAB21) {
  EXPECT_TRUE(KorvoMessageBuild::CheckSignature(0xAB21));
  // The byte-swapped value and zero are rejected. CheckSignature accepts only 0xAB21.
  EXPECT_FALSE(KorvoMessageBuild::CheckSignature(0x21AB));
  EXPECT_FALSE(KorvoMessageBuild::CheckSignature(0));
}
