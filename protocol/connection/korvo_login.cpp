// Login, server checks and the thin request wrappers of the connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "appserver_ini.h"
#include "korvo_connection_manager.h"
#include "local_file.h"
#include "log.h"
#include "messages_patch.h"
#include "messages_requests.h"
#include "sealing.h"
#include "state.h"

namespace korvo::lib_base {

namespace {

const char kDefaultTimestamp[] = "20131227104539";
const char kIniErrorPrefix[] = "Ocorreu um erro a fazer a leitura do ini do appserver:";
constexpr double kCheckSumModulus = 390539.0;

// Reason added to "Can't connect to server:" for a greeting status.
const char* connectionReason(int status) {
  switch (status) {
    case 2: return "connections disabled.";
    case 3: return "check serverVersion settings.";
    case 10: return "debug connection disabled.";
    default: return "";
  }
}

// The reason of a login the server answered with a refusal of the
// credentials, in words.
std::string refusedCredentialsText(const korvo::compile::EnvironmentInfo& env) {
  return "The server refused the user name or password of " + env.user + " for environment " +
         env.environment + ".";
}

}  // namespace

bool KorvoConnectionManager::startAndCheckAdmin() {
  if (!start()) {
    addError(1, std::string("Can't connect to server:") + connectionReason(connectionStatus));
    return false;
  }
  const bool admitted = checkAdminAccess();
  if (!admitted) close();
  return admitted;
}

bool KorvoConnectionManager::checkAdminAccess() {
  if (stateStore != nullptr &&
      stateStore->hasEnviroment(env.server, env.port, env.environment, env.passwordCipher,
                                &compileParams))
    return true;
  const bool admitted = loginAdmin();
  if (admitted) {
    compileParams = getDbgGetCompPars();
    if (stateStore != nullptr)
      stateStore->addState(env.server, env.port, env.environment, compileParams, env.passwordCipher);
  }
  return admitted;
}

bool KorvoConnectionManager::loginAdmin() {
  if (env.is4gl) return login4GL();

  bool failed = false;
  const std::string password = getPassword(&failed);
  if (failed) return false;

  MessageDbgPswAdm request(component, env.environment, env.user, password);
  sendMessage(&request);
  if (!request.status) {
    addError(-1, "The server refused the login of " + env.user + " to environment " +
                     env.environment +
                     (request.error.empty() ? " (no reason given)." : ": " + request.error));
    return false;
  }
  if (request.result == "0") return true;
  addError(1, "Can't connect to server with this user:" + env.user);
  addError(-1, refusedCredentialsText(env));
  return false;
}

std::string KorvoConnectionManager::getPassword(bool* failed) {
  try {
    return korvo::unsealText(env.passwordCipher, korvo::passwordPassPhrase());
  } catch (const std::exception& e) {
    korvo::logError(std::string("Invalid passwordCipher\n") + e.what());
    addError(-1, "Invalid passwordCipher");
    if (failed != nullptr) *failed = true;
    return std::string();
  }
}

bool KorvoConnectionManager::login4GL() {
  boost::property_tree::iptree tree;
  if (!readIni(tree)) return false;
  korvo::basic::AppServerIni ini(env.environment, &tree);
  if (ini.isOK() && ini.getServerType() == "4GL") return true;
  if (!ini.isOK()) korvo::logError("Ini not ok");
  addError(-1, "This appsrv ins't 4GL server.");
  return false;
}

bool KorvoConnectionManager::readIni(boost::property_tree::iptree& tree) {
  MessageDbgIniRead request(component);
  sendMessage(&request);
  if (!request.status) {
    addError(-1, "The server refused to send its configuration (no reason given).");
    return false;
  }
  try {
    std::istringstream text(request.ini);
    boost::property_tree::ini_parser::read_ini(text, tree);
  } catch (const std::exception& e) {
    const std::string message = kIniErrorPrefix + std::string(e.what());
    korvo::logError(message);
    addError(-1, message);
    return false;
  }
  return true;
}

std::string KorvoConnectionManager::getTimeStamp() {
  const std::string& timestamp = buildTimestamps[env.serverVersion];
  return timestamp.empty() ? std::string(kDefaultTimestamp) : timestamp;
}

// Sum of position x byte over the file, each product wrapping as a 32-bit
// signed integer, reduced modulo 390539; the last four digits carry the file
// size modulo 10000. The server compares it between runs, so the arithmetic
// (order of additions included) must never change.
double KorvoConnectionManager::genCheckSum(const std::string& path, std::time_t* modified) {
  // Regular files only, opened without waiting: a FIFO or a device would
  // never end (or never start) the read. The opened file also tells when it
  // was last written, so the caller needs no stat of its own.
  struct stat info {};
  std::string refused;
  const int fd = openRegularFile(path, &info, &refused);
  if (fd < 0) return -1.0;

  double sum = 0.0;
  uint64_t size = 0;
  unsigned char block[65536];
  uint32_t position = 0;
  // A file read to its size as fstat() gave it needs no read() that finds the end.
  const auto expected = static_cast<uint64_t>(info.st_size);
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t k = 0; k < got; ++k, ++position) {
      const uint32_t product = position * block[k];
      sum += static_cast<double>(static_cast<int32_t>(product));
    }
    size += static_cast<uint64_t>(got);
    if (size == expected) break;
  }
  ::close(fd);
  if (modified != nullptr) *modified = info.st_mtime;

  const double reduced = std::floor(sum - std::floor(sum / kCheckSumModulus) * kCheckSumModulus);
  char text[64];
  std::snprintf(text, sizeof text, "%6.0f%04d", reduced, static_cast<int>(size % 10000));
  return std::strtod(text, nullptr);
}

std::vector<std::string> KorvoConnectionManager::getSrcprepInfo(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(" "),
                          boost::algorithm::token_compress_on);
  pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
  return pieces;
}

std::string KorvoConnectionManager::getDbgGetCompPars() {
  startBuild(builtType, 0, env.environment);
  MessageDbgGetCompPars request(component);
  sendMessage(&request);
  const std::string params = request.status ? request.params : std::string();
  endBuild();
  return params;
}

bool KorvoConnectionManager::startBuild(int buildType, int flag, const std::string& environment) {
  MessageDbgStartBuild request(component, environment, MsDateTime(), buildType, flag);
  sendMessage(&request);
  if (!request.status) {
    addError(1, request.message);
    // The server's text may be empty; the report still says what failed.
    if (request.message.empty())
      addError(-1, "The server refused to start a build in environment " + environment +
                       " (no reason given).");
  }
  return request.status;
}

void KorvoConnectionManager::endBuild() {
  MessageDbgEndBuild request(component);
  sendMessage(&request);
}

std::string KorvoConnectionManager::getTemporaryServerDir(const std::string& environment) {
  MessageDbgTmpDir request(component, environment);
  sendMessage(&request);
  return request.dir;
}

bool KorvoConnectionManager::fileCopy(const std::string& /*environment*/, const std::string& source,
                                      const std::string& target, bool flag) {
  // The server may read the file named to it (and what the task grants besides).
  files.allowRead(source);
  MessageDbgFileCopy request(component, "L:" + source, target, flag);
  sendMessage(&request);
  return request.copied;
}

bool KorvoConnectionManager::sendPatchToClientTemp(const std::string& environment, int patchType,
                                                   const std::string& serverDir,
                                                   const std::string& localPath) {
  const std::string named = boost::algorithm::to_lower_copy(localPath);
  const std::string clientDir = "L:" + named;
  MessageDbgSendPacthtoClient request(component, environment, serverDir, clientDir, patchType);
  // The one request during which the server may create files: directly inside
  // the folder named to it, and only until its reply.
  files.allowDownloadsIn(named);
  struct DownloadWindow {
    FileManager& files;
    ~DownloadWindow() { files.endDownloads(); }
  } window{files};
  sendMessage(&request);
  return request.status;
}

}  // namespace korvo::lib_base
