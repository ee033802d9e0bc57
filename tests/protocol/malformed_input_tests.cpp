// Malformed, truncated and hostile frames raise the protocol error
// (system_error with errc::bad_message) and never read past the received bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvo_message_build.h"
#include "message_ids.h"
#include "messages_patch.h"
#include "messages_requests.h"
#include "messages_server.h"
#include "wire_test_util.h"

using namespace korvo::lib_base;
using wire_test::be32;
using wire_test::bytes;
using wire_test::expectProtocolError;
using wire_test::frame;
using wire_test::header;

namespace {

// Decodes one frame from data and drops the result; callers look only at what it throws.
void decodeAll(const std::string& data) {
  boost::asio::streambuf buf;
  wire_test::fill(buf, data);
  KorvoMessageBuild builder("build", "ci01");
  std::unique_ptr<TReceiveMessage> msg(builder.createReadMsg(buf));
}

// Builds a frame from chosen values: the outer length, the two signature bytes, the repeated
// length and the message length, so each one can be made to disagree with the others.
std::string rawFrame(uint32_t n1, uint32_t n2, uint32_t length, const std::string& rest) {
  return be32(n1) + bytes("AB 21") + be32(n2) + be32(length) + rest;
}

}  // namespace

TEST(MalformedFrames, RaiseProtocolErrors) {
  struct Case {
    const char* name;
    std::string data;
    const char* fragment;
  };
  // closeBody is 8 bytes (a 4-byte header and a 4-byte handle). A consistent frame around it has
  // outer and repeated length 2 + 4 + 4 + 8 = 18 and message length 8; the cases below change one
  // of these at a time.
  const std::string closeBody = header(kIdFileClose) + bytes("00 00 00 05");
  // Each case names a defect and a piece of text the error must contain. In the two "truncated
  // frame" cases the lengths agree (1010 - 10 = 1000 and 0xFFFFFFFF - 10 = 0xFFFFFFF5); only the
  // received data is too short.
  const std::vector<Case> cases = {
      {"empty buffer", "", "truncated"},
      {"cut inside the frame length", bytes("00 00"), "truncated"},
      {"cut inside the message length", bytes("00 00 00 0E AB 21 00 00 00 0E 00 00"), "truncated"},
      {"frame lengths disagree", rawFrame(18, 19, 8, closeBody), "frame lengths disagree"},
      {"message length below the header", rawFrame(12, 12, 2, bytes("00 01")), "does not fit"},
      {"message length not matching the frame", rawFrame(18, 18, 9, closeBody), "does not fit"},
      {"message longer than the bytes received", rawFrame(1010, 1010, 1000, closeBody),
       "truncated frame"},
      {"huge lengths", rawFrame(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF5, closeBody), "truncated frame"},
      {"unknown id", frame(header(0x1234)), "0x1234"},
      {"unknown id 0x8451", frame(header(0x8451) + bytes("00")), "0x8451"},
      {"close without its handle", frame(header(kIdFileClose) + bytes("00 00")), "truncated"},
      {"seek without its origin", frame(header(kIdFileSeek) + bytes("00 00 00 01 00 00 00 00")),
       "truncated"},
      {"seek64 with a short offset",
       frame(header(kIdFileSeek64b) + bytes("00 00 00 01 05 00 00 00 00")), "truncated"},
      {"read without its count", frame(header(kIdFileRead) + bytes("00 00 00 01")), "truncated"},
      {"write length beyond the frame",
       frame(header(kIdFileWrite) + bytes("00 00 00 01 00 00 00 05 61 62")), "exceeds"},
      {"write length of 4 GiB", frame(header(kIdFileWrite) + bytes("00 00 00 01 FF FF FF FF 61")),
       "exceeds"},
      {"write length reaching into the next frame",
       frame(header(kIdFileWrite) + bytes("00 00 00 01 00 00 00 08 61")) +
           frame(header(kIdAnswer) + bytes("01 02 03 04")),
       "exceeds"},
      {"open without its mode", frame(header(kIdFileOpen) + bytes("61 00 00 00")), "truncated"},
      {"exception with a huge frame count",
       frame(header(kIdDbgException) +
             bytes("00 00 00 01 78 00 7F FF FF FF 00 00 00 01 61 00 62 00 63 00")),
       "truncated"},
      {"set info cut short", frame(header(kIdDbgSetInfo) + bytes("00 00 01")), "truncated"},
      {"get action without its number", frame(header(kIdDbgGetAction) + bytes("61 00 62 00")),
       "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectProtocolError([&] { decodeAll(c.data); }, c.fragment);
  }
}

TEST(MalformedFrames, LongFormChecksTheRepeatedLength) {
  boost::asio::streambuf buf;
  // createReadMsgLong starts after the outer length and signature, so the data begins at the
  // repeated length; 19 does not match the 18 that an 8-byte message needs.
  wire_test::fill(buf, be32(19) + be32(8) + header(kIdFileClose) + bytes("00 00 00 05"));
  KorvoMessageBuild builder("build", "ci01");
  expectProtocolError([&] { builder.createReadMsgLong(buf); }, "does not fit");
}

TEST(MalformedReplies, TruncatedFixedFieldsRaise) {
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  using wire_test::readReply;
  // Each reply is cut just before a fixed-width field it needs, and each read must raise
  // "truncated".
  const std::vector<Case> cases = {
      {"start build without its integers",
       [] {
         MessageDbgStartBuild m(1, "E", MsDateTime(0.0), 1, 0);
         readReply(m, bytes("01 00 00 00"));
       }},
      {"compile without its last integer",
       [] {
         MessageDbgCompile m(1, "a", MsDateTime(0.0), MsuInt(), nullptr);
         readReply(m, bytes("01 00 00 00 05 6F 6B 00"));
       }},
      {"empty reply where a status is due",
       [] {
         MessageDbgIsCompiled m(1, "a", MsuInt());
         readReply(m, "");
       }},
      {"failed gen patch without codes",
       [] {
         MessageDbgGenPatch m(1);
         readReply(m, bytes("00 00 00"));
       }},
      {"failed apply without its last integer",
       [] {
         MessageDbgApplyPatch m(1, "E", "P");
         readReply(m, bytes("00 00 00 00 01 65 00"));
       }},
      {"exec func without result type",
       [] {
         MessageExecPlexaFunc m(1, "F", "E");
         readReply(m, bytes("01"));
       }},
      {"admin check without its byte",
       [] {
         MessageDbgPswAdm m(1, "E", "u", "p");
         readReply(m, bytes("01"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectProtocolError(c.read, "truncated");
  }
}

TEST(MalformedReplies, StringWithoutNulEndsAtEndOfData) {
  MessageDbgTmpDir m(1, "E");
  // The text has no closing NUL, and the reader ends it at the end of the data instead of raising.
  wire_test::readReply(m, bytes("2F 74 6D 70"));
  EXPECT_EQ(m.dir, "/tmp");
}

TEST(MalformedBuffers, LengthBeyondAnyStreamIsRefused) {
  // On a stream that is not a growable byte buffer the copy is piecewise and
  // stops at the first short piece.
  std::istringstream in(bytes("7F FF FF FF 61 62 63"));
  boost::asio::streambuf target;
  expectProtocolError([&] { TMessage::ReadBuffer(in, target); }, "truncated");
  // The target holds at most 4096 bytes, so it did not grow to the announced length before the
  // short data was found.
  EXPECT_LE(target.size(), 4096u);

  boost::asio::streambuf src;
  wire_test::fill(src, bytes("FF FF FF FF 61"));
  std::istream is(&src);
  // On a stream backed by a streambuf, the length 0xFFFFFFFF is refused with "exceeds" rather than
  // "truncated".
  expectProtocolError([&] { TMessage::ReadBuffer(is, target); }, "exceeds");
}

TEST(MalformedFrames, RandomFramesNeverEscapeAsAnythingElse) {
  // Random bodies behind every known id and some unknown ones: each decode
  // either yields an object or raises the protocol error.
  const uint16_t ids[] = {kIdFileOpen,         kIdFileCreate, kIdFileRead,     kIdFileWrite,
                          kIdFileSeek,         kIdFileSeek64, kIdFileSeek64b,  kIdFileClose,
                          kId4GLDbgGetInclude, kIdDbgIdle,    kIdDbgGetAction, kIdDbgSetInfo,
                          kIdDbgException,     kIdAnswer,     kIdReply,        0x0001};
  // The fixed seed makes all 3000 rounds repeat exactly, so any failure can be reproduced.
  std::mt19937 rng(12345);
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint16_t id = ids[rng() % (sizeof ids / sizeof ids[0])];
    std::string fields(rng() % 40, '\0');
    for (char& ch : fields) {
      const unsigned r = rng() % 8;
      // One byte in eight is 0 and one in eight is 0xFF, so NUL terminators and all-ones lengths
      // turn up often in the fields.
      ch = static_cast<char>(r == 0 ? 0 : (r == 1 ? 0xFF : rng() % 256));
    }
    std::string data = frame(header(id) + fields);
    // Every fifth round the frame is cut to a random length, anywhere from empty to whole.
    if (round % 5 == 0) data.resize(rng() % (data.size() + 1));  // cut anywhere
    try {
      decodeAll(data);
      ++decoded;
    } catch (const boost::system::system_error& e) {
      // Any system_error must carry bad_message; an exception of any other type is not caught here
      // and fails the test.
      ASSERT_EQ(e.code(), boost::system::errc::make_error_code(boost::system::errc::bad_message))
          << e.what();
      ++refused;
    }
  }
  // Both outcomes must occur, showing that the random input reaches successful decodes as well as
  // refusals.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}
