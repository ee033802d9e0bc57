#pragma once
// KorvoMessageBuild: writes the connection preamble, turns message objects into
// frames and decodes received frames into server-request objects.
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "tmessage.h"

namespace korvo {
namespace lib_base {

class KorvoMessageBuild {
 public:
  // User name of the real user id ("unix" when unknown), host name cut to 32 characters.
  KorvoMessageBuild();
  // Explicit names (the host name is still cut to 32 characters).
  KorvoMessageBuild(const std::string& userName, const std::string& hostName);

  const std::string& userName() const { return user; }
  const std::string& hostName() const { return host; }

  // Appends the connection preamble. A user name longer than 32 bytes raises std::length_error.
  void createConnection(int connectionType, const std::string& timestamp,
                        boost::asio::streambuf& out);

  static bool CheckSignature(uint16_t signature);

  // Appends the frame of msg.
  void createMessage(const TMessage& msg, boost::asio::streambuf& out);
  // Replaces the contents of frame with the frame of msg (the same bytes).
  void createMessage(const TMessage& msg, std::vector<char>& frame);

  // Reads the 4-byte message header. Returns nullptr for a reply (the stream is
  // left at the reply body); otherwise a new server-request object (owned by the
  // caller) that has read its fields. An unknown id raises the protocol error.
  std::unique_ptr<TReceiveMessage> getReadMsg(std::istream& is);

  // Decodes one whole frame from the start of buf. A server request takes its
  // frame out of buf; a reply (nullptr) leaves buf at the reply body; a wrong
  // signature returns nullptr after the first 6 bytes.
  std::unique_ptr<TReceiveMessage> createReadMsg(boost::asio::streambuf& buf);

  // As createReadMsg when the caller has already taken the frame length and the signature.
  std::unique_ptr<TReceiveMessage> createReadMsgLong(boost::asio::streambuf& buf);

  // A new, empty server-request object for id, or nullptr when the id names none.
  static std::unique_ptr<TReceiveMessage> createServerRequest(uint16_t id, MshandleC component);

 private:
  std::unique_ptr<TReceiveMessage> decodeAfterSignature(boost::asio::streambuf& buf,
                                                        const uint32_t* frameLength);

  std::string user;
  std::string host;
};

}  // namespace lib_base
}  // namespace korvo
