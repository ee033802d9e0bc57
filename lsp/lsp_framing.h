#pragma once
// Content-Length framing of JSON-RPC messages: a header block of
// "Name: value" lines ended by CR LF CR LF, then exactly Content-Length bytes
// of body.
#include <cstddef>
#include <string>

namespace korvo::lsp {

class FrameReader {
 public:
  enum class Result { Frame, NeedMore, Error };

  explicit FrameReader(std::size_t maxBody = 64u << 20) : maxBody_(maxBody) {}

  // Appends bytes as they arrive from the channel.
  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }

  // Frame: *body holds the next message. NeedMore: feed more bytes. Error: the
  // header block is malformed (*why says how); the stream cannot be followed
  // any further.
  Result next(std::string* body, std::string* why);

  // Bytes received and not yet returned as a frame.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t maxBody_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet consumed
};

// The frame of one message body.
std::string encodeFrame(const std::string& body);

}  // namespace korvo::lsp
