// Request fields and reply parsing of the patch requests.
#include "messages_patch.h"

#include <cstdio>

#include "message_ids.h"

namespace korvo {
namespace lib_base {

namespace {
// Turns a reply integer into its signed decimal text. Sixteen bytes hold the longest int32 text,
// "-2147483648", plus its NUL, so snprintf never cuts a value short.
std::string decimal(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", v);
  return text;
}
}  // namespace

MessageDbgGenPatch::MessageDbgGenPatch(MshandleC c, const std::string& masterRpo_,
                                       const std::string& serverDir_)
    : TSendMessage(c, Msmsg(kIdDbgGenPatch), true), masterRpo(masterRpo_), serverDir(serverDir_) {}

void MessageDbgGenPatch::setNames(const std::vector<std::string>* list) {
  names = list;
  // Keeps the count in step with the list. A null list gives 0, and a list of three names gives 3.
  // The size is narrowed to int32 for the wire.
  nameCount.setValue(list != nullptr ? static_cast<int32_t>(list->size()) : 0);
}

void MessageDbgGenPatch::writeInStream(std::ostream& os) const {
  // The order below is the wire layout: master rpo, server dir, type, label, count, then the
  // names. Reordering these writes changes the request the server reads.
  TMessage::writeInStream(os);
  writeString(os, masterRpo);
  writeString(os, serverDir);
  WriteInt(os, patchType.getValue());
  writeString(os, label);
  WriteInt(os, nameCount.getValue());
  // The count is written even when no list is set; in that case no names follow it.
  if (nameCount.getValue() > 0 && names != nullptr) {
    for (const std::string& n : *names) writeString(os, n);
  }
}

void MessageDbgGenPatch::readFromStream(std::istream& is) {
  status = readBool(is);
  // A true status ends the reply. Only a failed reply carries the two codes and the error text.
  // For example, a first code of 12 becomes firstCode "12".
  if (status) return;
  firstCode = decimal(readInt32(is));
  errorText = ReadMsString(is);
  secondCode = decimal(readInt32(is));
}

MessageDbgSendPacthtoClient::MessageDbgSendPacthtoClient(MshandleC c,
                                                         const std::string& environment_,
                                                         const std::string& serverDir_,
                                                         const std::string& clientDir_,
                                                         int32_t patchType_)
    : TSendMessage(c, Msmsg(kIdDbgSendPacthtoClient), true),
      serverDir(serverDir_),
      clientDir(clientDir_),
      environment(environment_),
      patchType(patchType_) {}

void MessageDbgSendPacthtoClient::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The environment goes first on the wire, although the constructor takes it first and the
  // members declare it third.
  writeString(os, environment);
  writeString(os, serverDir);
  writeString(os, clientDir);
  WriteInt(os, patchType.getValue());
}

void MessageDbgSendPacthtoClient::readFromStream(std::istream& is) { status = readBool(is); }

MessageDbgValidPatch::MessageDbgValidPatch(MshandleC c, const std::string& environment_,
                                           const std::string& patchPath_)
    : TSendMessage(c, Msmsg(kIdDbgValidPatch), true),
      environment(environment_),
      patchPath(patchPath_) {}

void MessageDbgValidPatch::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, environment);
  writeString(os, patchPath);
}

void MessageDbgValidPatch::readFromStream(std::istream& is) {
  // This reply has no status byte; both texts are read unconditionally.
  errorText = ReadMsString(is);
  secondText = ReadMsString(is);
}

MessageDbgApplyPatch::MessageDbgApplyPatch(MshandleC c, const std::string& environment_,
                                           const std::string& patchPath_, bool force_)
    : TSendMessage(c, Msmsg(kIdDbgApplyPatch), true),
      environment(environment_),
      patchPath(patchPath_),
      force(force_) {}

void MessageDbgApplyPatch::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, environment);
  writeString(os, patchPath);
  // The force flag travels as one byte, 1 or 0.
  writeByte(os, force ? 1 : 0);
}

void MessageDbgApplyPatch::readFromStream(std::istream& is) {
  status = readBool(is);
  // This has the same failure layout as the generate-patch reply. The two integers are read and
  // discarded so that the error text is taken from the right place in the stream.
  if (status) return;
  readInt32(is);
  errorText = ReadMsString(is);
  readInt32(is);
}

}  // namespace lib_base
}  // namespace korvo
