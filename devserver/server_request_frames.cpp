/*
 * Builds the frames the server sends to a client as its own requests. Each frame is a component, a
 * message id from the header and a body written with BodyWriter in a fixed field order. Every
 * builder but writeFileWriteRequest returns a Frame for the caller to send. writeFileWriteRequest
 * writes straight to the socket, so a large data piece is not copied into a body.
 */
#include "server_request_frames.h"

namespace korvo::devserver {
namespace {

Frame make(std::uint16_t component, std::uint16_t id, const BodyWriter& body) {
  return Frame{component, id, body.bytes()};
}

}  // namespace

Frame fileOpenRequest(const std::string& path, std::int32_t mode, const std::string& second,
                      std::uint16_t component) {
  return make(component, kIdFileOpen, BodyWriter().string(path).int32(mode).string(second));
}

Frame fileCreateRequest(const std::string& path, const std::string& second,
                        std::uint16_t component) {
  return make(component, kIdFileCreate, BodyWriter().string(path).string(second));
}

Frame fileReadRequest(std::int32_t handle, std::int32_t count, std::uint16_t component) {
  return make(component, kIdFileRead, BodyWriter().int32(handle).int32(count));
}

Frame fileWriteRequest(std::int32_t handle, const Bytes& data, std::uint16_t component) {
  return make(component, kIdFileWrite, BodyWriter().int32(handle).buffer(data));
}

void writeFileWriteRequest(tcp::socket& socket, std::int32_t handle, const void* data,
                           std::size_t size, std::uint16_t component) {
  // The length travels as 32 bits, so a larger piece cannot be described; it is refused before
  // anything is sent.
  if (size > 0xFFFFFFFFu) throw WireFormatError("buffer too large");
  // Handle and length form the head of the body, and the data follows as a second buffer of the
  // same frame.
  const Bytes prefix = BodyWriter().int32(handle).uint32(std::uint32_t(size)).take();
  writeFrameParts(socket, component, kIdFileWrite,
                  {boost::asio::buffer(prefix), boost::asio::const_buffer(data, size)});
}

Frame fileSeekRequest(std::int32_t handle, std::int32_t offset, std::int32_t origin,
                      std::uint16_t component) {
  return make(component, kIdFileSeek, BodyWriter().int32(handle).int32(offset).int32(origin));
}

Frame fileSeek64Request(std::int32_t handle, std::int64_t offset, std::int32_t origin,
                        std::uint16_t id, std::uint16_t component) {
  // Only the offset is written with int64le; handle and origin keep the int32 encoding of the
  // other builders.
  return make(component, id, BodyWriter().int32(handle).int64le(offset).int32(origin));
}

Frame fileCloseRequest(std::int32_t handle, std::uint16_t component) {
  return make(component, kIdFileClose, BodyWriter().int32(handle));
}

Frame includeRequest(const std::string& name, std::uint16_t component) {
  return make(component, kIdGetInclude, BodyWriter().string(name));
}

Frame dbgIdleRequest(std::uint16_t component) { return Frame{component, kIdDbgIdle, {}}; }

Frame dbgGetActionRequest(const std::string& a, const std::string& b, std::int32_t n,
                          const std::string& c, std::uint16_t component) {
  return make(component, kIdDbgGetAction, BodyWriter().string(a).string(b).int32(n).string(c));
}

Frame dbgSetInfoRequest(std::int32_t debugId, std::uint16_t component) {
  return make(component, kIdDbgSetInfo, BodyWriter().int32(debugId));
}

Frame dbgExceptionRequest(std::int32_t code, const std::string& message,
                          const std::vector<StackFrameEntry>& stack, std::uint16_t component) {
  BodyWriter w;
  // The entry count comes before the entries, and each entry is written as its line followed by
  // the three strings.
  w.int32(code).string(message).int32(std::int32_t(stack.size()));
  for (const StackFrameEntry& e : stack) w.int32(e.line).string(e.a).string(e.b).string(e.c);
  return make(component, kIdDbgException, w);
}

}  // namespace korvo::devserver
