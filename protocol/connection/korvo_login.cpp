// Login, server checks and the build bracket of the connection.
#include <boost/property_tree/ini_parser.hpp>
#include <exception>
#include <sstream>

#include "appserver_ini.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "messages_requests.h"
#include "sealing.h"
#include "state.h"

namespace korvo::lib_base {

namespace {

const char kDefaultTimestamp[] = "20131227104539";
const char kIniErrorPrefix[] = "Ocorreu um erro a fazer a leitura do ini do appserver:";

// Reason added to "Can't connect to server:" for a greeting status.
const char* connectionReason(int status) {
  switch (status) {
    case kConnectionsDisabled:
      return "connections disabled.";
    case kServerVersionRefused:
      return "check serverVersion settings.";
    case kDebugConnectionDisabled:
      return "debug connection disabled.";
    default:
      return "";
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
  if (stateStore != nullptr && stateStore->hasEnviroment(env.server, env.port, env.environment,
                                                         env.passwordCipher, &compileParams))
    return true;
  const bool admitted = loginAdmin();
  if (admitted) {
    compileParams = getDbgGetCompPars();
    if (stateStore != nullptr)
      stateStore->addState(env.server, env.port, env.environment, compileParams,
                           env.passwordCipher);
  }
  return admitted;
}

bool KorvoConnectionManager::loginAdmin() {
  credentialsRefused_ = false;
  if (env.is4gl) return login4GL();

  bool failed = false;
  const std::string password = getPassword(&failed);
  if (failed) return false;

  MessageDbgPswAdm request(component(), env.environment, env.user, password);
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
  credentialsRefused_ = true;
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

bool Connection::readIni(boost::property_tree::iptree& tree) {
  MessageDbgIniRead request(component());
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

std::string KorvoConnectionManager::getDbgGetCompPars() {
  startBuild(kCompileBuildType, 0, env.environment);
  MessageDbgGetCompPars request(component());
  sendMessage(&request);
  const std::string params = request.status ? request.params : std::string();
  endBuild();
  return params;
}

bool Connection::startBuild(int buildType, int flag, const std::string& environment) {
  MessageDbgStartBuild request(component(), environment, MsDateTime(), buildType, flag);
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

void Connection::addError(int line, const std::string& text) {
  getCollector().Add(kNoSource, korvo::basic::MessageCompile(line, 0, korvo::basic::kError, text));
}

void Connection::endBuild() {
  MessageDbgEndBuild request(component());
  sendMessage(&request);
}

}  // namespace korvo::lib_base
