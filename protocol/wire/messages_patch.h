#pragma once
// Client requests that generate, fetch, validate and apply patches.
#include <cstdint>
#include <string>
#include <vector>

#include "tmessage.h"

namespace korvo {
namespace lib_base {

class MessageDbgGenPatch : public TSendMessage {
 public:
  // Patch type 3, label "rpo_label", no names.
  explicit MessageDbgGenPatch(MshandleC c, const std::string& masterRpo = "",
                              const std::string& serverDir = "");
  // Sets the name list (not owned) and the name count to its size.
  void setNames(const std::vector<std::string>* list);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string masterRpo;
  std::string serverDir;  // backslash + the server's temporary directory
  std::string label = "rpo_label";
  MsInt patchType{3};
  MsInt nameCount{0};
  bool status = false;
  std::string firstCode;   // "%d" of the first reply integer (failed reply only)
  std::string secondCode;  // "%d" of the second reply integer (failed reply only)
  std::string errorText;
  const std::vector<std::string>* names = nullptr;
};

class MessageDbgSendPacthtoClient : public TSendMessage {
 public:
  MessageDbgSendPacthtoClient(MshandleC c, const std::string& environment,
                              const std::string& serverDir, const std::string& clientDir,
                              int32_t patchType);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string serverDir;
  std::string clientDir;
  std::string environment;
  MsInt patchType;
  bool status = false;
};

class MessageDbgValidPatch : public TSendMessage {
 public:
  MessageDbgValidPatch(MshandleC c, const std::string& environment, const std::string& patchPath);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string environment;
  std::string patchPath;
  std::string errorText;   // empty: the patch is valid
  std::string secondText;  // not interpreted
};

class MessageDbgApplyPatch : public TSendMessage {
 public:
  MessageDbgApplyPatch(MshandleC c, const std::string& environment, const std::string& patchPath,
                       bool force = false);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string environment;
  std::string patchPath;
  bool force = false;
  bool status = false;
  std::string errorText;
};

}  // namespace lib_base
}  // namespace korvo
