// Field reading, local execution and answers of the server's own requests.
#include "messages_server.h"

#include <cstdio>
#include <iterator>

#include "local_files.h"
#include "message_ids.h"

namespace korvo {
namespace lib_base {

namespace {

// Passes over a text field as ReadMsString reads it (up to its NUL or the end
// of the message) without keeping it.
void skipMsString(std::istream& is) {
  std::istream::int_type c;
  // Reading stops after the first NUL, which is consumed, or at the end of the stream. A get at
  // the end also sets the stream's fail state.
  while ((c = is.get()) != std::istream::traits_type::eof() && c != 0) {
  }
}

}  // namespace

// ---------------------------------------------------------------- files

MessageFileOpen::MessageFileOpen(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileOpen)) {}

void MessageFileOpen::readFromStream(std::istream& is) {
  // The unused mode and text must still be read in order, or the message would not be consumed
  // field by field.
  path = ReadMsString(is);
  is >> mode;
  secondText = ReadMsString(is);
}

bool MessageFileOpen::execMessage(LocalFiles& files) {
  // The outcome travels only in the handle answer; execMessage reports true whatever fileOpen
  // returns.
  handle.setValue(files.fileOpen(path, mode.getValue()));
  return true;
}

void MessageFileOpen::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  WriteInt(os, handle.getValue());
}

MessageFileCreate::MessageFileCreate(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileCreate)) {}

void MessageFileCreate::readFromStream(std::istream& is) {
  path = ReadMsString(is);
  secondText = ReadMsString(is);
}

bool MessageFileCreate::execMessage(LocalFiles& files) {
  // Unlike open, create passes its second text on to the file layer.
  handle.setValue(files.fileCreate(path, secondText));
  return true;
}

void MessageFileCreate::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  WriteInt(os, handle.getValue());
}

MessageFileRead::MessageFileRead(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileRead)) {}

// The requested size is read, but fileRead is given no size.
void MessageFileRead::readFromStream(std::istream& is) { is >> handle >> requested; }

bool MessageFileRead::execMessage(LocalFiles& files) {
  // fileRead fills data, and its return value becomes the count that is answered.
  count.setValue(files.fileRead(handle.getValue(), data));
  return true;
}

void MessageFileRead::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The count goes before the buffer bytes.
  WriteInt(os, count.getValue());
  WriteBuffer(os, data);
}

MessageFileWrite::MessageFileWrite(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileWrite)) {}

void MessageFileWrite::readFromStream(std::istream& is) {
  is >> handle;
  // ReadBuffer's return value is kept as the byte count and is later narrowed to int32 for
  // fileWrite.
  length = ReadBuffer(is, data);
}

bool MessageFileWrite::execMessage(LocalFiles& files) {
  written = files.fileWrite(handle.getValue(), data, static_cast<int32_t>(length));
  return true;
}

void MessageFileWrite::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  WriteInt(os, written);
}

MessageFileSeek::MessageFileSeek(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileSeek)) {}

// The wire order is handle, offset, origin, while fileSeek takes origin before offset.
void MessageFileSeek::readFromStream(std::istream& is) { is >> handle >> offset >> origin; }

bool MessageFileSeek::execMessage(LocalFiles& files) {
  // fileSeek's result is narrowed to int32 for the answer.
  position.setValue(static_cast<int32_t>(
      files.fileSeek(handle.getValue(), origin.getValue(), offset.getValue())));
  return true;
}

void MessageFileSeek::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  WriteInt(os, position.getValue());
}

MessageFileSeek64::MessageFileSeek64(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileSeek64)) {}

void MessageFileSeek64::readFromStream(std::istream& is) {
  is >> handle;
  // Only the offset is read as raw bytes; the handle and origin use MsInt extraction.
  offset.setValue(readInt64LittleEndian(is));
  is >> origin;
}

bool MessageFileSeek64::execMessage(LocalFiles& files) {
  // Only the low 32 bits reach fileSeek, taken as a signed value. An offset of 0x100000010 passes
  // 16, and 0xFFFFFFFF passes -1.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(offset.getValue() & 0xFFFFFFFF));
  const uint32_t moved = files.fileSeek(handle.getValue(), origin.getValue(), low);
  // The unsigned result is reinterpreted as signed before widening, so 0xFFFFFFFF is answered as
  // -1, not 4294967295.
  position.setValue(static_cast<int64_t>(static_cast<int32_t>(moved)));
  return true;
}

void MessageFileSeek64::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeInt64(os, position.getValue());
}

MessageFileClose::MessageFileClose(MshandleC c) : TReceiveMessage(c, Msmsg(kIdFileClose)) {}

void MessageFileClose::readFromStream(std::istream& is) { is >> handle; }

bool MessageFileClose::execMessage(LocalFiles& files) {
  closed = files.fileClose(handle.getValue());
  return true;
}

void MessageFileClose::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The close result is answered as one byte, 1 or 0.
  writeByte(os, closed ? 1 : 0);
}

// --------------------------------------------------------- include files

Message4GLDbgGetInclude::Message4GLDbgGetInclude(MshandleC c)
    : TReceiveMessage(c, Msmsg(kId4GLDbgGetInclude)) {}

void Message4GLDbgGetInclude::readFromStream(std::istream& is) { name = ReadMsString(is); }

bool Message4GLDbgGetInclude::execMessage(LocalFiles& files) {
  // readInclude fills content and errorText and reports whether the file was found.
  found = files.readInclude(name, content, errorText);
  return true;
}

void Message4GLDbgGetInclude::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The answer order is the content, then the error text, then the found byte.
  WriteBuffer(os, content);
  writeString(os, errorText);
  writeByte(os, found ? 1 : 0);
}

// --------------------------------------------------------- debugger notices

MessageDbgIdle::MessageDbgIdle(MshandleC c) : TReceiveMessage(c, Msmsg(kIdDbgIdle)) {}

void MessageDbgIdle::readFromStream(std::istream&) {}

void MessageDbgIdle::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The action is sent as its single byte; it is '0' unless changed before the answer is written.
  writeByte(os, static_cast<uint8_t>(action.getValue()));
}

// Built with the id of the idle notice; the answer goes back with the answer id.
MessageDbgGetAction::MessageDbgGetAction(MshandleC c) : TReceiveMessage(c, Msmsg(kIdDbgIdle)) {}

void MessageDbgGetAction::readFromStream(std::istream& is) {
  // All four fields must be read in this order: three texts with one number between the second and
  // the third.
  text1 = ReadMsString(is);
  text2 = ReadMsString(is);
  is >> number;
  text3 = ReadMsString(is);
}

void MessageDbgGetAction::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeByte(os, static_cast<uint8_t>(action.getValue()));
}

MessageDbgSetInfo::MessageDbgSetInfo(MshandleC c) : TReceiveMessage(c, Msmsg(kIdDbgSetInfo)) {}

void MessageDbgSetInfo::readFromStream(std::istream& is) {
  // The id arrives as an int32 and is widened. Its text form is kept beside it; for example, 42
  // gives "42".
  debugId.setValue(static_cast<int64_t>(readInt32(is)));
  char text[32];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(debugId.getValue()));
  debugIdText = text;
}

void MessageDbgSetInfo::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The answer is always the single byte 1.
  writeByte(os, 1);
}

MessageDbgException::MessageDbgException(MshandleC c)
    : TReceiveMessage(c, Msmsg(kIdDbgException)) {}

void MessageDbgException::readFromStream(std::istream& is) {
  is >> code;
  message = ReadMsString(is);
  // The frame count comes from the wire. A count of zero or less reads no frames.
  const int32_t count = readInt32(is);
  // No room is reserved from the count: every frame must really arrive (a
  // missing line field ends the message with the protocol error).
  for (int32_t i = 0; i < count; ++i) {
    // Only the first kMaxStackFrames frames are kept. With 300 frames received, 256 are stored and
    // droppedFrames ends at 44.
    if (frames.size() < kMaxStackFrames) {
      auto frame = std::make_shared<StackFrame>();
      frame->line = readInt32(is);
      frame->text1 = ReadMsString(is);
      frame->text2 = ReadMsString(is);
      frame->text3 = ReadMsString(is);
      frames.push_back(frame);
    } else {
      readInt32(is);
      // Each dropped frame is still read field by field (one integer and three texts), so the
      // stream stays lined up with the frames that follow.
      for (int text = 0; text < 3; ++text) skipMsString(is);
      ++droppedFrames;
    }
  }
}

std::string MessageDbgException::getInfos() const {
  std::string infos = "Exception:" + message;
  // A message "x" with code 5 gives "Exception:x(5)"; with code 0 it gives "Exception:x".
  if (code.getValue() != 0) infos += "(" + std::to_string(code.getValue()) + ")";
  return infos;
}

MessageNullMsg::MessageNullMsg(MshandleC c) : TReceiveMessage(c, Msmsg(kIdNullMsg)) {}

}  // namespace lib_base
}  // namespace korvo
