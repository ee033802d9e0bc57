// Preamble, frame building and frame decoding.
#include "korvo_message_build.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "message_ids.h"
#include "messages_server.h"
#include "protocol_error.h"

namespace korvo {
namespace lib_base {

namespace {

constexpr std::size_t kNameField = 32;
constexpr char kPreambleMagic[] = "--VOLKANDRIX-B";
// Frame length, signature, frame length again and message length.
constexpr std::size_t kFrameHeaderSize = 14;

std::string hexId(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(id));
  return text;
}

std::string localUserName() {
  std::string name = "unix";
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    name = found->pw_name;
  }
  return name;
}

std::string localHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

// Copies the first n readable bytes of src (not consumed) into dst, with
// room for all of them made in one step.
void copyPrefix(const boost::asio::streambuf& src, std::size_t n, boost::asio::streambuf& dst) {
  n = std::min(n, src.size());
  dst.commit(boost::asio::buffer_copy(dst.prepare(n), src.data(), n));
}

// Collects the bytes written by one message. Unlike a streambuf, whose put
// area grows by 128 bytes per overflow, the vector grows by doubling, so a
// message with a large buffer field is written with a few large copies.
class MessageBytes : public std::streambuf {
 public:
  explicit MessageBytes(std::vector<char>& bytes) : bytes_(bytes) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes_.insert(bytes_.end(), s, s + n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      bytes_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::vector<char>& bytes_;
};

void putUInt32(char* p, uint32_t v) {
  boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(p), v);
}

}  // namespace

KorvoMessageBuild::KorvoMessageBuild() : user(localUserName()), host(localHostName()) {
  if (host.size() > kNameField) host.resize(kNameField);
}

KorvoMessageBuild::KorvoMessageBuild(const std::string& userName, const std::string& hostName)
    : user(userName), host(hostName) {
  if (host.size() > kNameField) host.resize(kNameField);
}

void KorvoMessageBuild::createConnection(int connectionType, const std::string& timestamp,
                                         boost::asio::streambuf& out) {
  if (user.size() > kNameField) throw std::length_error("user name longer than 32 bytes: " + user);
  std::ostream os(&out);
  os.write(kPreambleMagic, sizeof kPreambleMagic - 1);
  os.put('\0');
  os.put(static_cast<char>(connectionType & 0xFF));
  const std::string userPad(kNameField - user.size(), '\0');
  os << user << userPad;
  os.put('\0');
  os << userPad << user;
  os.put('\0');
  os << host << std::string(kNameField - host.size(), '\0');
  os.put('\0');
  os << timestamp;
  const char tail[5] = {0, 0, 0, 3, 1};
  os.write(tail, sizeof tail);
}

bool KorvoMessageBuild::CheckSignature(uint16_t signature) { return signature == kFrameSignature; }

void KorvoMessageBuild::createMessage(const TMessage& msg, boost::asio::streambuf& out) {
  std::vector<char> frame;
  createMessage(msg, frame);
  out.commit(boost::asio::buffer_copy(out.prepare(frame.size()), boost::asio::buffer(frame)));
}

// The message is written behind room for the frame header, which is filled in
// once the message length is known: frame length, signature, frame length
// again, message length.
void KorvoMessageBuild::createMessage(const TMessage& msg, std::vector<char>& frame) {
  frame.assign(kFrameHeaderSize, '\0');
  {
    MessageBytes body(frame);
    std::ostream os(&body);
    msg.writeInStream(os);
  }
  const uint32_t length = static_cast<uint32_t>(frame.size() - kFrameHeaderSize);
  const uint32_t frameLength = length + 4 + 6;
  putUInt32(&frame[0], frameLength);
  boost::endian::store_big_u16(reinterpret_cast<unsigned char*>(&frame[4]), kFrameSignature);
  putUInt32(&frame[6], frameLength);
  putUInt32(&frame[10], length);
}

std::unique_ptr<TReceiveMessage> KorvoMessageBuild::createServerRequest(uint16_t id, MshandleC c) {
  switch (id) {
    case kIdFileOpen:
      return std::make_unique<MessageFileOpen>(c);
    case kIdFileCreate:
      return std::make_unique<MessageFileCreate>(c);
    case kIdFileRead:
      return std::make_unique<MessageFileRead>(c);
    case kIdFileWrite:
      return std::make_unique<MessageFileWrite>(c);
    case kIdFileSeek:
      return std::make_unique<MessageFileSeek>(c);
    case kIdFileSeek64:
    case kIdFileSeek64b:
      return std::make_unique<MessageFileSeek64>(c);
    case kIdFileClose:
      return std::make_unique<MessageFileClose>(c);
    case kId4GLDbgGetInclude:
      return std::make_unique<Message4GLDbgGetInclude>(c);
    case kIdDbgIdle:
      return std::make_unique<MessageDbgIdle>(c);
    case kIdDbgGetAction:
      return std::make_unique<MessageDbgGetAction>(c);
    case kIdDbgSetInfo:
      return std::make_unique<MessageDbgSetInfo>(c);
    case kIdDbgException:
      return std::make_unique<MessageDbgException>(c);
    default:
      return nullptr;
  }
}

std::unique_ptr<TReceiveMessage> KorvoMessageBuild::getReadMsg(std::istream& is) {
  const uint16_t component = readUInt16(is);
  const uint16_t id = readUInt16(is);
  if (id == kIdAnswer || id == kIdReply) return nullptr;
  std::unique_ptr<TReceiveMessage> request = createServerRequest(id, MshandleC(component));
  if (!request) throwProtocolError("unknown message id " + hexId(id) + " from the server");
  request->readFromStream(is);
  return request;
}

std::unique_ptr<TReceiveMessage> KorvoMessageBuild::createReadMsg(boost::asio::streambuf& buf) {
  std::istream is(&buf);
  const uint32_t frameLength = readUInt32(is);
  const uint16_t signature = readUInt16(is);
  if (!CheckSignature(signature)) return nullptr;
  return decodeAfterSignature(buf, &frameLength);
}

std::unique_ptr<TReceiveMessage> KorvoMessageBuild::createReadMsgLong(boost::asio::streambuf& buf) {
  return decodeAfterSignature(buf, nullptr);
}

std::unique_ptr<TReceiveMessage> KorvoMessageBuild::decodeAfterSignature(
    boost::asio::streambuf& buf, const uint32_t* frameLength) {
  std::istream is(&buf);
  const uint32_t repeated = readUInt32(is);
  const uint32_t length = readUInt32(is);
  if (frameLength != nullptr && *frameLength != repeated)
    throwProtocolError("frame lengths disagree: " + std::to_string(*frameLength) + " and " +
                       std::to_string(repeated));
  if (length < 4 || static_cast<uint64_t>(length) + 10 != repeated)
    throwProtocolError("message length " + std::to_string(length) +
                       " does not fit the frame length " + std::to_string(repeated));
  if (length > buf.size())
    throwProtocolError("truncated frame: message of " + std::to_string(length) + " bytes, only " +
                       std::to_string(buf.size()) + " received");

  // The header decides between a reply (left in buf at its body) and a server request.
  const auto* head = static_cast<const unsigned char*>(buf.data().data());
  const uint16_t id = boost::endian::load_big_u16(head + 2);
  if (id == kIdAnswer || id == kIdReply) {
    buf.consume(4);
    return nullptr;
  }

  // A server request is decoded from a copy of exactly its message bytes, so no
  // field can reach into whatever follows the frame.
  boost::asio::streambuf message;
  copyPrefix(buf, length, message);
  buf.consume(length);
  std::istream ms(&message);
  return getReadMsg(ms);
}

}  // namespace lib_base
}  // namespace korvo
