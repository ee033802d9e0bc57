#pragma once
// Message ids of every frame the client sends or accepts, and the two flag bits
// that an id carries besides the message kind.
#include <cstdint>

namespace korvo {
namespace lib_base {

constexpr uint16_t kBitCommit = 0x8000;  // commit bit; nothing depends on it
constexpr uint16_t kBitMsgEnd = 0x4000;  // set: the sender waits for nothing

constexpr uint16_t kIdNullMsg = 0x0000;
constexpr uint16_t kIdExecPlexaFunc = 0x000F;
constexpr uint16_t kIdDbgPswAdm = 0x0051;
constexpr uint16_t kIdDbgSaveRes = 0x020E;
constexpr uint16_t kIdDbgValidPatch = 0x0227;
constexpr uint16_t kId4GLDbgGetInclude = 0x037A;
constexpr uint16_t kIdReply = 0x413A;
constexpr uint16_t kIdDbgIdle = 0x8050;
constexpr uint16_t kIdDbgApplyPatch = 0x8140;
constexpr uint16_t kIdDbgCompile = 0x8143;
constexpr uint16_t kIdDbgEndBuild = 0x8148;
constexpr uint16_t kIdDbgException = 0x814A;
constexpr uint16_t kIdDbgGenPatch = 0x814B;
constexpr uint16_t kIdDbgGetAction = 0x814C;
constexpr uint16_t kIdDbgGetCompPars = 0x814D;
constexpr uint16_t kIdDbgSetInfo = 0x8151;
constexpr uint16_t kIdDbgStartBuild = 0x8153;
constexpr uint16_t kIdFileClose = 0x8157;
constexpr uint16_t kIdFileCreate = 0x8159;
constexpr uint16_t kIdFileOpen = 0x815E;
constexpr uint16_t kIdFileRead = 0x815F;
constexpr uint16_t kIdFileSeek = 0x8162;
constexpr uint16_t kIdFileWrite = 0x8164;
constexpr uint16_t kIdDbgDefragRpo = 0x8214;
constexpr uint16_t kIdDbgIniRead = 0x8430;
constexpr uint16_t kIdDbgSendPacthtoClient = 0x8444;
constexpr uint16_t kIdDbgTmpDir = 0x8446;
constexpr uint16_t kIdDbgFileCopy = 0x8447;
constexpr uint16_t kIdDbgIsCompiled = 0x8452;
constexpr uint16_t kIdDbgCompile4gl = 0x8453;
constexpr uint16_t kIdFileSeek64 = 0xA1C4;
constexpr uint16_t kIdFileSeek64b = 0xA201;
constexpr uint16_t kIdAnswer = 0xC16E;

// Frame signature that follows the frame length.
constexpr uint16_t kFrameSignature = 0xAB21;

}  // namespace lib_base
}  // namespace korvo
