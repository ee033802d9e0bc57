// Defragmentation of the environment's RPO.
#include "compile_driver.h"
#include "log.h"
#include "messages_requests.h"

namespace korvo::lib_base {

bool PlexaCompileMultiThread::defragRpo(korvo::basic::ReportSink* sink) {
  if (!connection_.startAndCheckAdmin()) {
    if (sink != nullptr) sink->report(collector);
    return false;
  }
  bool result = false;
  try {
    if (checkParameters()) {
      if (!connection_.startBuild(kCompileBuildType, 1, env.environment)) {
        connection_.addError(-1, "Can't connect to server with this user:" + env.user);
      } else {
        MessageDbgDefragRpo request(connection_.component());
        connection_.sendMessage(&request);
        if (!request.status)
          connection_.addError(
              -1, "Erro to try defrag RPO, see de appserver console.:" + request.errorText);
        result = request.status;
        connection_.endBuild();
      }
    }
  } catch (const boost::system::system_error& e) {
    // The connection broke: report it instead of leaving the task half done.
    logError(std::string("Error in defragRpo:") + e.what());
    connection_.addError(-1, e.what());
    result = false;
  }
  closeQuietly(connection_);
  if (sink != nullptr) sink->report(collector);
  return result;
}

}  // namespace korvo::lib_base
