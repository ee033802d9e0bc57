#pragma once
// The protocol channel on two file descriptors, and the program's start-up
// step that keeps standard output for protocol messages only.
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "fd.h"
#include "lsp_framing.h"

namespace korvo::lsp {

// Where the server's messages go. send() may be called from several threads.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void send(const nlohmann::json& message) = 0;
};

// Frames written whole to a descriptor, one at a time.
class FdMessageSink : public MessageSink {
 public:
  explicit FdMessageSink(int fd) : fd_(fd) {}
  void send(const nlohmann::json& message) override;
  // False once a write failed (the client has gone).
  bool healthy() const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  bool failed_ = false;
};

// Reads frames from a descriptor.
class FdFrameSource {
 public:
  explicit FdFrameSource(int fd) : fd_(fd) {}
  enum class Result { Frame, End, Error };
  // Blocks until a whole frame, the end of the input, or a framing or read
  // error (*why says which).
  Result read(std::string* body, std::string* why);

 private:
  int fd_;
  FrameReader reader_;
};

// Moves the protocol's output away from descriptor 1: returns a private
// duplicate of descriptor 1 (close-on-exec) for the protocol and points
// descriptor 1 at descriptor 2, so that whatever else writes to standard
// output (libraries included) cannot corrupt the channel. Only a program's
// main calls this, before it starts any thread. None with *why on failure.
korvo::fd::Fd takeStandardOutputForProtocol(std::string* why);

}  // namespace korvo::lsp
