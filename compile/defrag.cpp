// Defragmentation of the environment's RPO.
#include "compile_driver.h"
#include "log.h"
#include "messages_requests.h"

namespace korvo::lib_base {

bool PlexaCompileMultiThread::defragRpo(CompileReportSink* sink) {
  if (!startAndCheckAdmin()) {
    if (sink != nullptr) sink->report(collector);
    return false;
  }
  bool result = false;
  try {
    if (checkParameters()) {
      if (!startBuild(builtType, 1, env.environment)) {
        addError(-1, "Can't connect to server with this user:" + env.user);
      } else {
        MessageDbgDefragRpo request(component);
        sendMessage(&request);
        if (!request.status)
          addError(-1, "Erro to try defrag RPO, see de appserver console.:" + request.errorText);
        result = request.status;
        endBuild();
      }
    }
  } catch (const boost::system::system_error& e) {
    // The connection broke: report it instead of leaving the task half done.
    logError(std::string("Error in defragRpo:") + e.what());
    addError(-1, e.what());
    result = false;
  }
  closeQuietly();
  if (sink != nullptr) sink->report(collector);
  return result;
}

}  // namespace korvo::lib_base
