#include "lsp_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace korvo::lsp {

void FdMessageSink::send(const nlohmann::json& message) {
  // Texts from the server may not be UTF-8; they are replaced rather than
  // letting one message end the session.
  const std::string frame =
      encodeFrame(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return;
  std::size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = ::write(fd_, frame.data() + written, frame.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

bool FdMessageSink::healthy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !failed_;
}

FdFrameSource::Result FdFrameSource::read(std::string* body, std::string* why) {
  char chunk[65536];
  for (;;) {
    switch (reader_.next(body, why)) {
      case FrameReader::Result::Frame:
        return Result::Frame;
      case FrameReader::Result::Error:
        return Result::Error;
      case FrameReader::Result::NeedMore:
        break;
    }
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::string("reading the input: ") + std::strerror(errno);
      return Result::Error;
    }
    if (n == 0) {
      if (reader_.pending() > 0) {
        *why = "the input ended inside a message";
        return Result::Error;
      }
      return Result::End;
    }
    reader_.feed(chunk, static_cast<std::size_t>(n));
  }
}

korvo::fd::Fd takeStandardOutputForProtocol(std::string* why) {
  korvo::fd::Fd channel(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!channel) {
    *why = std::string("duplicating standard output: ") + std::strerror(errno);
    return {};
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    *why = std::string("pointing standard output at standard error: ") + std::strerror(errno);
    return {};
  }
  return channel;
}

}  // namespace korvo::lsp
