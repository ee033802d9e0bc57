// The test-case task: runs one test case inside the appserver through its
// test-case function and hands back the function's result text.
#include <string>

#include "korvo_connection_manager.h"
#include "messages_requests.h"

namespace korvo::lib_base {

std::string KorvoConnectionManager::executeTestCase(const std::string& name) {
  // The test-case connection announces itself with its own connection type.
  connectionType = 5;
  if (!startAndCheckAdmin()) return std::string();

  MessageExecPlexaFunc request(component, "FWExecUTCase", env.environment);
  request.addParam(std::string());
  request.addParam("99");
  request.addParam(name);
  request.addParam(env.enableCoverage ? "VSCODE" : std::string());
  sendMessage(&request);
  // No close notice: the socket goes with the connection object.
  return request.status ? request.result : std::string();
}

}  // namespace korvo::lib_base
