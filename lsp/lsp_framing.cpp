#include "lsp_framing.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace korvo::lsp {

namespace {
constexpr std::size_t kMaxHeaderBlock = 8192;
}

FrameReader::Result FrameReader::next(std::string* body, std::string* why) {
  const std::size_t headerEnd = buffer_.find("\r\n\r\n", start_);
  if (headerEnd == std::string::npos) {
    if (pending() > kMaxHeaderBlock) {
      *why = "a header block longer than " + std::to_string(kMaxHeaderBlock) + " bytes";
      return Result::Error;
    }
    return Result::NeedMore;
  }
  if (headerEnd - start_ > kMaxHeaderBlock) {
    *why = "a header block longer than " + std::to_string(kMaxHeaderBlock) + " bytes";
    return Result::Error;
  }

  bool haveLength = false;
  std::size_t length = 0;
  std::size_t pos = start_;
  while (pos < headerEnd) {
    std::size_t eol = buffer_.find("\r\n", pos);
    if (eol == std::string::npos || eol > headerEnd) eol = headerEnd;
    const std::string line = buffer_.substr(pos, eol - pos);
    pos = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      *why = "a header line without a colon: \"" + line + "\"";
      return Result::Error;
    }
    const std::string name = boost::algorithm::trim_copy(line.substr(0, colon));
    const std::string value = boost::algorithm::trim_copy(line.substr(colon + 1));
    if (!boost::algorithm::iequals(name, "Content-Length")) continue;  // Content-Type and others
    if (value.empty() || value.size() > 12 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      *why = "a Content-Length that is not a number: \"" + value + "\"";
      return Result::Error;
    }
    length = std::stoull(value);
    haveLength = true;
  }
  if (!haveLength) {
    *why = "a header block without Content-Length";
    return Result::Error;
  }
  if (length > maxBody_) {
    *why = "a message of " + std::to_string(length) + " bytes, above the limit of " +
           std::to_string(maxBody_);
    return Result::Error;
  }
  const std::size_t bodyStart = headerEnd + 4;
  if (buffer_.size() - bodyStart < length) return Result::NeedMore;
  body->assign(buffer_, bodyStart, length);
  start_ = bodyStart + length;
  // Drop what was consumed once it is most of the buffer.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Result::Frame;
}

std::string encodeFrame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace korvo::lsp
