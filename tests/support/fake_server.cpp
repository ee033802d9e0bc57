#include "fake_server.h"

#include <utility>

#include "messages_patch.h"
#include "messages_requests.h"

namespace plexa_test {

using namespace korvo::lib_base;

namespace {

// The short name of a request for the record, with the file it names.
std::string nameOf(TSendMessage& request) {
  if (dynamic_cast<MessageDbgStartBuild*>(&request) != nullptr) return "startBuild";
  if (dynamic_cast<MessageDbgEndBuild*>(&request) != nullptr) return "endBuild";
  if (auto* r = dynamic_cast<MessageDbgIsCompiled*>(&request)) return "isCompiled " + r->name;
  if (auto* r = dynamic_cast<MessageDbgCompile4gl*>(&request)) return "compile4gl " + r->name;
  if (auto* r = dynamic_cast<MessageDbgCompile*>(&request)) return "compile " + r->name;
  if (auto* r = dynamic_cast<MessageDbgSaveRes*>(&request)) return "saveRes " + r->name;
  if (dynamic_cast<MessageDbgDefragRpo*>(&request) != nullptr) return "defrag";
  if (dynamic_cast<MessageDbgGetCompPars*>(&request) != nullptr) return "getCompPars";
  if (dynamic_cast<MessageDbgTmpDir*>(&request) != nullptr) return "tmpDir";
  if (auto* r = dynamic_cast<MessageDbgFileCopy*>(&request)) return "fileCopy " + r->source;
  if (dynamic_cast<MessageDbgIniRead*>(&request) != nullptr) return "iniRead";
  if (auto* r = dynamic_cast<MessageExecPlexaFunc*>(&request)) return "exec " + r->function;
  if (dynamic_cast<MessageDbgGenPatch*>(&request) != nullptr) return "genPatch";
  if (dynamic_cast<MessageDbgSendPacthtoClient*>(&request) != nullptr) return "sendPatch";
  if (dynamic_cast<MessageDbgValidPatch*>(&request) != nullptr) return "validPatch";
  if (dynamic_cast<MessageDbgApplyPatch*>(&request) != nullptr) return "applyPatch";
  return "msg " + std::to_string(request.msgId());
}

// The answer of a server that grants everything.
void grant(TSendMessage& request) {
  if (auto* r = dynamic_cast<MessageDbgStartBuild*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageSourceBase*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgDefragRpo*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgGetCompPars*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgTmpDir*>(&request)) r->dir = "tmp";
  if (auto* r = dynamic_cast<MessageDbgFileCopy*>(&request)) r->copied = true;
  if (auto* r = dynamic_cast<MessageDbgIniRead*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageExecPlexaFunc*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgGenPatch*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgSendPacthtoClient*>(&request)) r->status = true;
  if (auto* r = dynamic_cast<MessageDbgApplyPatch*>(&request)) r->status = true;
}

}  // namespace

FakeServer::FakeServer(korvo::compile::EnvironmentInfo env) : env_(std::move(env)) {
  files_.setReporter([this](const std::string& text) { addError(-1, text); });
}

std::vector<std::string> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeServer::requests(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& name : requests())
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

void FakeServer::record(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(name);
}

bool FakeServer::startAndCheckAdmin() {
  record("login");
  if (!loginAccepted) {
    addError(1, "Can't connect to server with this user:" + env_.user);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = true;
  return true;
}

void FakeServer::sendMessage(TSendMessage* request) {
  record(nameOf(*request));
  std::function<void(TSendMessage&)> reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answers_.find(std::type_index(typeid(*request)));
    if (it != answers_.end()) reply = it->second;
  }
  if (reply)
    reply(*request);
  else
    grant(*request);
}

void FakeServer::close() {
  record("close");
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  files_.closeAll();
}

bool FakeServer::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

}  // namespace plexa_test
