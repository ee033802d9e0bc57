#pragma once
// The ids of the client's requests and of the answer frame, as the tests
// script and count them. Written down here once, independently of the
// client's own table, so that the tests check the client against the ids.
#include <cstdint>

namespace plexa_test::ids {

constexpr std::uint16_t kExecFunc = 0x000F;
constexpr std::uint16_t kLogin = 0x0051;
constexpr std::uint16_t kSaveRes = 0x020E;
constexpr std::uint16_t kValidPatch = 0x0227;
constexpr std::uint16_t kApplyPatch = 0x8140;
constexpr std::uint16_t kCompile = 0x8143;
constexpr std::uint16_t kEndBuild = 0x8148;
constexpr std::uint16_t kGenPatch = 0x814B;
constexpr std::uint16_t kGetCompPars = 0x814D;
constexpr std::uint16_t kStartBuild = 0x8153;
constexpr std::uint16_t kDefragRpo = 0x8214;
constexpr std::uint16_t kIniRead = 0x8430;
constexpr std::uint16_t kSendPatch = 0x8444;
constexpr std::uint16_t kTmpDir = 0x8446;
constexpr std::uint16_t kFileCopy = 0x8447;
constexpr std::uint16_t kIsCompiled = 0x8452;
constexpr std::uint16_t kCompile4gl = 0x8453;
constexpr std::uint16_t kAnswer = 0xC16E;

}  // namespace plexa_test::ids
