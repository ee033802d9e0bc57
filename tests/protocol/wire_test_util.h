#pragma once
// Byte helpers for the protocol tests: hex text to bytes, buffers to bytes,
// frames around message bodies, and a check for the protocol error.
#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

#include "korvo_message_build.h"
#include "tmessage.h"

namespace wire_test {

// "00 0A ff" -> bytes; spaces are ignored.
inline std::string bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(const std::string& data) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string contents(const boost::asio::streambuf& buf) {
  const auto data = buf.data();
  return std::string(static_cast<const char*>(data.data()), data.size());
}

inline void fill(boost::asio::streambuf& buf, const std::string& data) {
  std::ostream os(&buf);
  os.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The header and fields a message writes (no frame).
inline std::string encode(const korvo::lib_base::TMessage& msg) {
  boost::asio::streambuf buf;
  std::ostream os(&buf);
  msg.writeInStream(os);
  return contents(buf);
}

// The body a message writes after its 4-byte header.
inline std::string body(const korvo::lib_base::TMessage& msg) { return encode(msg).substr(4); }

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return s;
}

// A well-formed frame around a message (header + body).
inline std::string frame(const std::string& message) {
  const uint32_t n = static_cast<uint32_t>(message.size()) + 10;
  return be32(n) + bytes("AB 21") + be32(n) + be32(static_cast<uint32_t>(message.size())) + message;
}

// Header of a server frame: component 1 and the id.
inline std::string header(uint16_t id) {
  return bytes("00 01") + std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
}

// Reads a reply body into a request.
inline void readReply(korvo::lib_base::TMessage& msg, const std::string& reply) {
  boost::asio::streambuf buf;
  fill(buf, reply);
  std::istream is(&buf);
  msg.readFromStream(is);
}

// Expects fn to raise the protocol error whose text contains fragment.
inline void expectProtocolError(const std::function<void()>& fn, const std::string& fragment) {
  try {
    fn();
    ADD_FAILURE() << "no protocol error raised (expected text containing \"" << fragment << "\")";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::make_error_code(boost::system::errc::bad_message));
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
  }
}

}  // namespace wire_test
