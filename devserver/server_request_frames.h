#pragma once
// Builders for the frames of the requests a server sends to the client while
// a client request is outstanding (local file service, include files,
// debugger notices), and their ids. Component id 1 unless given.
#include <cstdint>
#include <string>
#include <vector>

#include "frame_io.h"

namespace korvo::devserver {

constexpr std::uint16_t kIdGetInclude = 0x037A;
constexpr std::uint16_t kIdDbgIdle = 0x8050;
constexpr std::uint16_t kIdDbgException = 0x814A;
constexpr std::uint16_t kIdDbgGetAction = 0x814C;
constexpr std::uint16_t kIdDbgSetInfo = 0x8151;
constexpr std::uint16_t kIdFileClose = 0x8157;
constexpr std::uint16_t kIdFileCreate = 0x8159;
constexpr std::uint16_t kIdFileOpen = 0x815E;
constexpr std::uint16_t kIdFileRead = 0x815F;
constexpr std::uint16_t kIdFileSeek = 0x8162;
constexpr std::uint16_t kIdFileWrite = 0x8164;
constexpr std::uint16_t kIdFileSeek64 = 0xA1C4;
constexpr std::uint16_t kIdFileSeek64b = 0xA201;

Frame fileOpenRequest(const std::string& path, std::int32_t mode = 0,
                      const std::string& second = "", std::uint16_t component = 1);
Frame fileCreateRequest(const std::string& path, const std::string& second = "",
                        std::uint16_t component = 1);
Frame fileReadRequest(std::int32_t handle, std::int32_t count, std::uint16_t component = 1);
Frame fileWriteRequest(std::int32_t handle, const Bytes& data, std::uint16_t component = 1);
// Sends the frame of fileWriteRequest(handle, the `size` bytes at `data`)
// straight from `data`, without building a copy of the piece.
void writeFileWriteRequest(tcp::socket& socket, std::int32_t handle, const void* data,
                           std::size_t size, std::uint16_t component = 1);
Frame fileSeekRequest(std::int32_t handle, std::int32_t offset, std::int32_t origin,
                      std::uint16_t component = 1);
// The offset travels least significant byte first; id is kIdFileSeek64 or kIdFileSeek64b.
Frame fileSeek64Request(std::int32_t handle, std::int64_t offset, std::int32_t origin,
                        std::uint16_t id = kIdFileSeek64, std::uint16_t component = 1);
Frame fileCloseRequest(std::int32_t handle, std::uint16_t component = 1);
Frame includeRequest(const std::string& name, std::uint16_t component = 1);

Frame dbgIdleRequest(std::uint16_t component = 1);
Frame dbgGetActionRequest(const std::string& a, const std::string& b, std::int32_t n,
                          const std::string& c, std::uint16_t component = 1);
Frame dbgSetInfoRequest(std::int32_t debugId, std::uint16_t component = 1);

struct StackFrameEntry {
  std::int32_t line = 0;
  std::string a, b, c;
};
Frame dbgExceptionRequest(std::int32_t code, const std::string& message,
                          const std::vector<StackFrameEntry>& stack, std::uint16_t component = 1);

}  // namespace korvo::devserver
