#include "patch_transfer.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "messages_patch.h"
#include "messages_requests.h"

namespace korvo::lib_base {

std::string getTemporaryServerDir(Connection& connection, const std::string& environment) {
  MessageDbgTmpDir request(connection.component(), environment);
  connection.sendMessage(&request);
  return request.dir;
}

bool fileCopy(Connection& connection, const std::string& /*environment*/, const std::string& source,
              const std::string& target, bool flag) {
  // The server may read the file named to it (and what the task grants besides).
  connection.fileService().allowRead(source);
  MessageDbgFileCopy request(connection.component(), "L:" + source, target, flag);
  connection.sendMessage(&request);
  return request.copied;
}

bool sendPatchToClientTemp(Connection& connection, const std::string& environment, int patchType,
                           const std::string& serverDir, const std::string& localPath) {
  const std::string named = boost::algorithm::to_lower_copy(localPath);
  const std::string clientDir = "L:" + named;
  MessageDbgSendPacthtoClient request(connection.component(), environment, serverDir, clientDir,
                                      patchType);
  // The one request during which the server may create files: directly inside
  // the folder named to it, and only until its reply.
  FileManager& files = connection.fileService();
  files.allowDownloadsIn(named);
  struct DownloadWindow {
    FileManager& files;
    ~DownloadWindow() { files.endDownloads(); }
  } window{files};
  connection.sendMessage(&request);
  return request.status;
}

}  // namespace korvo::lib_base
