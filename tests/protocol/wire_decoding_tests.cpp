// Frame decoding by the message factory and the reply bodies of every request.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
using wire_test::frame;
using wire_test::header;
using wire_test::hex;

namespace {
// A new factory is built for each call, and the call reads from the front of buf, leaving the
// bytes it does not use for the next call.
std::unique_ptr<TReceiveMessage> decode(boost::asio::streambuf& buf) {
  KorvoMessageBuild builder("build", "ci01");
  return builder.createReadMsg(buf);
}
}  // namespace

TEST(WireDecoding, ReplyBodyStaysInBuffer) {
  // For the answer and reply ids the factory builds no object: it returns null and consumes the
  // framing and the header, leaving the body for the reply reader.
  for (uint16_t id : {kIdAnswer, kIdReply}) {
    SCOPED_TRACE(id);
    boost::asio::streambuf buf;
    wire_test::fill(buf, frame(header(id) + bytes("01 00 61 00")));
    EXPECT_EQ(decode(buf), nullptr);
    EXPECT_EQ(hex(wire_test::contents(buf)), "01 00 61 00");
  }
}

TEST(WireDecoding, WrongSignatureTakesOnlySixBytes) {
  boost::asio::streambuf buf;
  // An 18-byte frame with a wrong signature; only the outer length and signature, 4 + 2 = 6 bytes,
  // are consumed, leaving 12.
  wire_test::fill(buf, bytes("00 00 00 0E AB 22 00 00 00 0E 00 00 00 04 00 01 81 57"));
  EXPECT_EQ(decode(buf), nullptr);
  EXPECT_EQ(buf.size(), 12u);
}

TEST(WireDecoding, SeekWithEitherIdIsSeek64) {
  for (uint16_t id : {kIdFileSeek64, kIdFileSeek64b}) {
    SCOPED_TRACE(id);
    boost::asio::streambuf buf;
    // The first two header bytes are replaced with 00 07, making the component id 7. The fields
    // are handle 9, an 8-byte little-endian offset and origin 2.
    wire_test::fill(buf, frame(bytes("00 07") + header(id).substr(2) +
                               bytes("00 00 00 09 05 00 00 00 00 00 00 80 00 00 00 02")));
    auto msg = decode(buf);
    auto* seek = dynamic_cast<MessageFileSeek64*>(msg.get());
    ASSERT_NE(seek, nullptr);
    // Both ids build the same class, which reports kIdFileSeek64 whichever id arrived.
    EXPECT_EQ(seek->msgId(), kIdFileSeek64);
    EXPECT_EQ(seek->componentId(), 7);
    EXPECT_EQ(seek->handle.getValue(), 9);
    // Read little-endian, the offset bytes 05 … 80 give 0x8000000000000005, so the top byte lands
    // in the sign bit of the 64-bit value.
    EXPECT_EQ(seek->offset.getValue(), static_cast<int64_t>(0x8000000000000005ULL));
    EXPECT_EQ(seek->origin.getValue(), 2);
    // The frame is consumed in full.
    EXPECT_EQ(buf.size(), 0u);
  }
}

TEST(WireDecoding, EveryServerRequestIdBuildsItsClass) {
  struct Case {
    uint16_t id;
    std::string fields;
    std::function<bool(TReceiveMessage*)> check;
  };
  // Each case gives the fields after the header and a check that the decoded object has the
  // expected class and field values.
  const std::vector<Case> cases = {
      {kIdFileOpen, bytes("6C 3A 61 00 00 00 00 01 72 00"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileOpen*>(m);
         return o && o->path == "l:a" && o->mode.getValue() == 1 && o->secondText == "r";
       }},
      {kIdFileCreate, bytes("61 00 62 00"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileCreate*>(m);
         return o && o->path == "a" && o->secondText == "b";
       }},
      {kIdFileRead, bytes("00 00 00 03 00 01 00 00"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileRead*>(m);
         // The requested count 00 01 00 00 is 65536 in big-endian order.
         return o && o->handle.getValue() == 3 && o->requested.getValue() == 65536;
       }},
      {kIdFileWrite, bytes("00 00 00 04 00 00 00 02 68 69"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileWrite*>(m);
         // The data buffer holds the 2 bytes plus a trailing NUL, so its contents are compared
         // with "hi" plus '\0' while length stays 2.
         return o && o->handle.getValue() == 4 && o->length == 2 &&
                wire_test::contents(o->data) == std::string("hi") + '\0';
       }},
      {kIdFileSeek, bytes("00 00 00 01 FF FF FF FF 00 00 00 01"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileSeek*>(m);
         return o && o->handle.getValue() == 1 && o->offset.getValue() == -1 &&
                o->origin.getValue() == 1;
       }},
      {kIdFileClose, bytes("00 00 00 05"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageFileClose*>(m);
         return o && o->handle.getValue() == 5;
       }},
      {kId4GLDbgGetInclude, bytes("69 6E 63 2E 63 68 00"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<Message4GLDbgGetInclude*>(m);
         return o && o->name == "inc.ch";
       }},
      {kIdDbgIdle, "",
       [](TReceiveMessage* m) { return dynamic_cast<MessageDbgIdle*>(m) != nullptr; }},
      {kIdDbgGetAction, bytes("61 00 62 00 00 00 00 09 63 00"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageDbgGetAction*>(m);
         // GetAction decodes three texts and a number, yet reports the idle id; DebuggerAnswers
         // shows it also answers with the idle id.
         return o && o->text1 == "a" && o->text2 == "b" && o->number.getValue() == 9 &&
                o->text3 == "c" && o->msgId() == kIdDbgIdle;
       }},
      {kIdDbgSetInfo, bytes("FF FF FF FD"),
       [](TReceiveMessage* m) {
         auto* o = dynamic_cast<MessageDbgSetInfo*>(m);
         // FF FF FF FD is -3 as a signed 32-bit value, and the decoder also keeps it in text form.
         return o && o->debugId.getValue() == -3 && o->debugIdText == "-3";
       }},
      {kIdDbgException,
       bytes("00 00 00 2A 62 6F 6F 6D 00 00 00 00 02 00 00 00 0A 66 00 73 00 70 00 "
             "00 00 00 14 67 00 74 00 71 00"),
       [](TReceiveMessage* m) {
         // The fields are code 0x2A (42), the message, a frame count of 2, and then for each frame
         // a 32-bit line and three NUL-ended texts.
         auto* o = dynamic_cast<MessageDbgException*>(m);
         if (!o) return false;
         const auto stack = o->getExceptionStack();
         return o->getInfos() == "Exception:boom(42)" && stack.size() == 2 &&
                stack[0]->line == 10 && stack[0]->text1 == "f" && stack[0]->text2 == "s" &&
                stack[0]->text3 == "p" && stack[1]->line == 20 && stack[1]->text3 == "q";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    boost::asio::streambuf buf;
    wire_test::fill(buf, frame(header(c.id) + c.fields));
    auto msg = decode(buf);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(c.check(msg.get()));
    // Each request id decoded here expects a response, and frames built by header() carry
    // component 1.
    EXPECT_TRUE(msg->needResponse());
    EXPECT_EQ(msg->componentId(), 1);
  }
}

TEST(WireDecoding, ExceptionKeepsItsFirstFramesAndReadsPastTheOthers) {
  // Frames of 7 bytes each: the line and three texts; every 1000th has texts.
  constexpr int kFrames = 200000;
  // The fields start with code 0, the message "boom" and the frame count 00 03 0D 40, which is
  // 200000.
  std::string fields = bytes("00 00 00 00") + std::string("boom\0", 5) + bytes("00 03 0D 40");
  for (int i = 1; i <= kFrames; ++i) {
    // The line number i as a big-endian 32-bit value.
    const std::string line{char(i >> 24), char(i >> 16), char(i >> 8), char(i)};
    // A frame without texts carries three empty texts, that is three NUL bytes, so it is 7 bytes
    // long.
    fields += line + (i % 1000 == 0 ? std::string("f\0s\0p\0", 6) : std::string(3, '\0'));
  }
  boost::asio::streambuf buf;
  wire_test::fill(buf, frame(header(kIdDbgException) + fields) +
                           frame(header(kIdFileClose) + bytes("00 00 00 05")));

  auto msg = decode(buf);
  auto* e = dynamic_cast<MessageDbgException*>(msg.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getInfos(), "Exception:boom");
  const auto stack = e->getExceptionStack();
  // Only the first kMaxStackFrames frames are stored; the rest are parsed and counted in
  // droppedFrames, so reading still moves past all 200000.
  ASSERT_EQ(stack.size(), MessageDbgException::kMaxStackFrames);
  EXPECT_EQ(e->droppedFrames, kFrames - MessageDbgException::kMaxStackFrames);
  // Stored frames keep arrival order: the frame at index i has line i + 1.
  for (std::size_t i = 0; i < stack.size(); ++i) ASSERT_EQ(stack[i]->line, int32_t(i + 1));
  EXPECT_EQ(stack.back()->text1, "");

  // The request that follows is read from where the exception ended.
  auto next = decode(buf);
  auto* close = dynamic_cast<MessageFileClose*>(next.get());
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->handle.getValue(), 5);
  EXPECT_EQ(buf.size(), 0u);
}

TEST(WireDecoding, ExceptionWithoutCodeHasNoParentheses) {
  // With the code left as constructed, getInfos gives only the message, as with the zero code in
  // the test above.
  MessageDbgException e(1);
  e.message = "x";
  EXPECT_EQ(e.getInfos(), "Exception:x");
}

TEST(WireDecoding, NextFrameSurvivesAServerRequest) {
  boost::asio::streambuf buf;
  wire_test::fill(buf, frame(header(kIdFileClose) + bytes("00 00 00 05")) +
                           frame(header(kIdAnswer) + bytes("01")));
  // The first decode takes exactly the close frame, so the second starts at the answer frame and
  // leaves its one body byte.
  auto first = decode(buf);
  ASSERT_NE(dynamic_cast<MessageFileClose*>(first.get()), nullptr);
  EXPECT_EQ(decode(buf), nullptr);
  EXPECT_EQ(hex(wire_test::contents(buf)), "01");
}

TEST(WireDecoding, LongFormSkipsTheFirstSixBytes) {
  boost::asio::streambuf buf;
  // Dropping the first six bytes (outer length and signature) gives the long form, which starts at
  // the repeated length.
  wire_test::fill(buf, frame(header(kIdFileClose) + bytes("00 00 00 05")).substr(6));
  KorvoMessageBuild builder("build", "ci01");
  std::unique_ptr<TReceiveMessage> msg(builder.createReadMsgLong(buf));
  auto* close = dynamic_cast<MessageFileClose*>(msg.get());
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->handle.getValue(), 5);
  EXPECT_EQ(buf.size(), 0u);
}

TEST(WireDecoding, FrameRoundTripThroughTheFactory) {
  // An answer built by the client decodes back as the reply it stands for.
  MessageDbgSetInfo info(3);
  // setMsg switches the outgoing id to the answer id, so the frame carries SetInfo's answer body.
  info.setMsg(kIdAnswer);
  KorvoMessageBuild builder("build", "ci01");
  boost::asio::streambuf buf;
  builder.createMessage(info, buf);
  // The outer length is 15 = 2 signature + 4 repeated length + 4 message length + 5. The message
  // length is 5 = component 00 03 and id (4 bytes) + 1 body byte.
  EXPECT_EQ(hex(wire_test::contents(buf)),
            "00 00 00 0F AB 21 00 00 00 0F 00 00 00 05 00 03 C1 6E 01");
  // Decoding the answer frame returns null and leaves its body, just as in ReplyBodyStaysInBuffer.
  EXPECT_EQ(decode(buf), nullptr);
  EXPECT_EQ(hex(wire_test::contents(buf)), "01");
}

TEST(WireDecoding, DebuggerAnswers) {
  struct Case {
    const char* name;
    std::function<std::string()> answer;
    std::string expected;
  };
  // encode writes the component and id followed by the answer body, and each expected string is in
  // that order.
  const std::vector<Case> cases = {
      {"idle answers action 0", [] { return wire_test::encode(MessageDbgIdle(1)); },
       "00 01 80 50 30"},
      {"get action answers action 0 under the idle id",
       [] { return wire_test::encode(MessageDbgGetAction(1)); }, "00 01 80 50 30"},
      {"set info answers 1", [] { return wire_test::encode(MessageDbgSetInfo(1)); },
       "00 01 81 51 01"},
      {"exception answers the bare header",
       [] { return wire_test::encode(MessageDbgException(1)); }, "00 01 81 4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are compared as hex strings so that a failure prints readable bytes.
    EXPECT_EQ(hex(c.answer()), hex(bytes(c.expected)));
  }
  // The null message expects no response and carries id 0.
  EXPECT_FALSE(MessageNullMsg(1).needResponse());
  EXPECT_EQ(MessageNullMsg(1).msgId(), 0);
}

// ------------------------------------------------------------ reply bodies

TEST(WireReplies, EveryRequestReadsItsReply) {
  struct Case {
    const char* name;
    std::function<std::string()> read;  // returns a summary of the parsed fields
    std::string expected;
  };
  using wire_test::readReply;
  // Each case reads a reply body into a newly built request and joins the parsed fields with "|",
  // so one string comparison checks them all.
  const std::vector<Case> cases = {
      {"PswAdm success",
       [] {
         MessageDbgPswAdm m(1, "E", "u", "p");
         // Success is status 1, an extra byte of 7, and then the result text.
         readReply(m, bytes("01 07 30 00"));
         return std::to_string(m.status) + "|" + std::to_string(m.extra) + "|" + m.result;
       },
       "1|7|0"},
      {"PswAdm refused",
       [] {
         MessageDbgPswAdm m(1, "E", "u", "p");
         // Status 0 is followed by the error text, and result stays empty.
         readReply(m, bytes("00 6E 6F 00"));
         return std::to_string(m.status) + "|" + m.error + "|" + m.result;
       },
       "0|no|"},
      {"StartBuild",
       [] {
         MessageDbgStartBuild m(1, "E", MsDateTime(0.0), 1, 0);
         // Status 0, the message, then two big-endian 32-bit values 1 and 2.
         readReply(m, bytes("00 62 61 64 00 00 00 00 01 00 00 00 02"));
         return std::to_string(m.status) + "|" + m.message + "|" +
                std::to_string(m.value1.getValue()) + std::to_string(m.value2.getValue());
       },
       "0|bad|12"},
      {"Compile reads all four fields",
       [] {
         MessageDbgCompile m(1, "a", MsDateTime(0.0), MsuInt(), nullptr);
         // A status byte, a 32-bit code 5, the answer text and a 32-bit code 6: all four fields
         // are read.
         readReply(m, bytes("01 00 00 00 05 6F 6B 00 00 00 00 06"));
         return std::to_string(m.status) + "|" + m.answer + "|" +
                std::to_string(m.code1.getValue()) + std::to_string(m.code2.getValue());
       },
       "1|ok|56"},
      {"Compile4gl",
       [] {
         MessageDbgCompile4gl m(1, "a", MsDateTime(0.0), MsuInt(), nullptr);
         // Compile4gl reads only a status and a text after it.
         readReply(m, bytes("00 65 00"));
         return std::to_string(m.status) + "|" + m.answer;
       },
       "0|e"},
      {"SaveRes",
       [] {
         MessageDbgSaveRes m(1, "a", MsDateTime(0.0), MsuInt(), nullptr);
         readReply(m, bytes("01 00"));
         return std::to_string(m.status) + "|" + m.answer;
       },
       "1|"},
      {"IsCompiled",
       [] {
         MessageDbgIsCompiled m(1, "a", MsuInt());
         // A status byte of 2 reads as compiled, printed as 1.
         readReply(m, bytes("02"));
         return std::to_string(m.compiled);
       },
       "1"},
      {"DefragRpo success is one byte",
       [] {
         MessageDbgDefragRpo m(1);
         // With status 1 the text after it is not read, so errorText stays empty; the same bytes
         // after status 0 give "A".
         readReply(m, bytes("01 41 00"));
         return std::to_string(m.status) + "|" + m.errorText;
       },
       "1|"},
      {"DefragRpo failure carries text",
       [] {
         MessageDbgDefragRpo m(1);
         readReply(m, bytes("00 41 00"));
         return std::to_string(m.status) + "|" + m.errorText;
       },
       "0|A"},
      {"GetCompPars",
       [] {
         MessageDbgGetCompPars m(1);
         readReply(m, bytes("01 2D 61 00"));
         return std::to_string(m.status) + "|" + m.params;
       },
       "1|-a"},
      {"TmpDir",
       [] {
         MessageDbgTmpDir m(1, "E");
         // The backslash in the directory text is kept as it is.
         readReply(m, bytes("5C 74 00"));
         return m.dir;
       },
       "\\t"},
      {"FileCopy",
       [] {
         MessageDbgFileCopy m(1, "a", "b", false);
         readReply(m, bytes("01"));
         return std::to_string(m.copied);
       },
       "1"},
      {"IniRead status 0 carries no text",
       [] {
         MessageDbgIniRead m(1);
         // Status 0 stops the reader before the text, so ini stays empty.
         readReply(m, bytes("00 41 00"));
         return std::to_string(m.status) + "|" + m.ini;
       },
       "0|"},
      {"IniRead text",
       [] {
         MessageDbgIniRead m(1);
         readReply(m, bytes("01 5B 61 5D 00"));
         return std::to_string(m.status) + "|" + m.ini;
       },
       "1|[a]"},
      {"ExecPlexaFunc result",
       [] {
         MessageExecPlexaFunc m(1, "F", "E");
         // On success the status is followed by the result type and the result, and errorText
         // stays empty.
         readReply(m, bytes("01 43 72 00"));
         return std::to_string(m.status) + "|" + m.resultType + "|" + m.result + "|" + m.errorText;
       },
       "1|C|r|"},
      {"ExecPlexaFunc error",
       [] {
         MessageExecPlexaFunc m(1, "F", "E");
         // On failure the text after the status is taken as the error, not the result.
         readReply(m, bytes("00 78 00"));
         return std::to_string(m.status) + "|" + m.result + "|" + m.errorText;
       },
       "0||x"},
      {"GenPatch success is one byte",
       [] {
         MessageDbgGenPatch m(1);
         // Status 1 ends the reply; the 32-bit value after it is not read, and every code stays
         // empty.
         readReply(m, bytes("01 00 00 00 07"));
         return std::to_string(m.status) + "|" + m.firstCode + "|" + m.errorText + "|" +
                m.secondCode;
       },
       "1|||"},
      {"GenPatch failure",
       [] {
         MessageDbgGenPatch m(1);
         // Failure: status, a 32-bit first code 7, the error text, then a 32-bit second code 0;
         // the codes are kept as decimal text.
         readReply(m, bytes("00 00 00 00 07 45 00 00 00 00 00"));
         return std::to_string(m.status) + "|" + m.firstCode + "|" + m.errorText + "|" +
                m.secondCode;
       },
       "0|7|E|0"},
      {"GenPatch negative code",
       [] {
         MessageDbgGenPatch m(1);
         // A first code of FF FF FF FF becomes "-1", and the empty error text sits between the two
         // codes.
         readReply(m, bytes("00 FF FF FF FF 00 00 00 00 01"));
         return m.firstCode + "|" + m.secondCode;
       },
       "-1|1"},
      {"SendPacthtoClient",
       [] {
         MessageDbgSendPacthtoClient m(1, "E", "S", "C", 3);
         readReply(m, bytes("01"));
         return std::to_string(m.status);
       },
       "1"},
      {"ValidPatch valid",
       [] {
         MessageDbgValidPatch m(1, "E", "P");
         // Two texts, both empty when the patch is valid.
         readReply(m, bytes("00 00"));
         return m.errorText + "|" + m.secondText;
       },
       "|"},
      {"ValidPatch invalid",
       [] {
         MessageDbgValidPatch m(1, "E", "P");
         readReply(m, bytes("62 61 64 00 78 00"));
         return m.errorText + "|" + m.secondText;
       },
       "bad|x"},
      {"ApplyPatch success",
       [] {
         MessageDbgApplyPatch m(1, "E", "P");
         readReply(m, bytes("01"));
         return std::to_string(m.status) + "|" + m.errorText;
       },
       "1|"},
      {"ApplyPatch failure",
       [] {
         MessageDbgApplyPatch m(1, "E", "P");
         // On failure a 32-bit value comes before the error text and another after it; only status
         // and errorText are checked.
         readReply(m, bytes("00 00 00 00 01 6E 6F 00 00 00 00 02"));
         return std::to_string(m.status) + "|" + m.errorText;
       },
       "0|no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST(WireReplies, ReplyReadingLeavesNextBytes) {
  // A reply read in full leaves exactly the bytes behind it.
  boost::asio::streambuf buf;
  // The GenPatch failure body from above, followed by one extra byte.
  wire_test::fill(buf, bytes("00 00 00 00 07 45 00 00 00 00 00 AA"));
  std::istream is(&buf);
  MessageDbgGenPatch m(1);
  // readFromStream takes exactly the reply, so whatever reads next starts at AA.
  m.readFromStream(is);
  EXPECT_EQ(hex(wire_test::contents(buf)), "AA");
}
