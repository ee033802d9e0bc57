#include "test_case_runner.h"

#include "messages_requests.h"

namespace korvo::lib_base {

std::string executeTestCase(Connection& connection, const std::string& name) {
  // The test-case connection announces itself with its own connection type.
  connection.setConnectionType(kTestCaseConnectionType);
  if (!connection.startAndCheckAdmin()) return std::string();

  const korvo::compile::EnvironmentInfo& env = connection.getEnvironment();
  MessageExecPlexaFunc request(connection.component(), "FWExecUTCase", env.environment);
  request.addParam(std::string());
  request.addParam("99");
  request.addParam(name);
  request.addParam(env.enableCoverage ? "VSCODE" : std::string());
  connection.sendMessage(&request);
  // No close notice: the socket goes with the connection object.
  return request.status ? request.result : std::string();
}

}  // namespace korvo::lib_base
