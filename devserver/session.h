#pragma once
// One client connection of the development server: checks the preamble,
// greets, then answers the client's requests one after the other until the
// client's close notice, the end of the connection or bad input. Requests
// that need the client's files (file copy, patch download, 4GL includes)
// issue server requests on the same connection while they are outstanding.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "config.h"
#include "frame_io.h"
#include "rpo_store.h"

namespace korvo::devserver {

class Session {
 public:
  Session(tcp::socket socket, const DevConfig& config, int number);
  // Serves the connection to its end; never throws. The socket closes with the object.
  void run();

 private:
  void serve();
  // Handles one request; false when the client closed the session.
  bool dispatch(const Frame& request);
  void reply(const Frame& request, const BodyWriter& body);
  // Sends a server request and returns the client's answer body, which stays
  // valid until the next request.
  const Bytes& ask(const Frame& serverRequest);
  // Waits for the client's answer to a server request already sent.
  const Bytes& awaitAnswer();
  // Time a frame may take to arrive once its first bytes are there.
  std::chrono::milliseconds frameTime() const;
  RpoStore& rpo(const EnvironmentConfig& env);
  void log(const std::string& text) const;

  void onLogin(const Frame& f, BodyReader& r);
  void onIniRead(const Frame& f, BodyReader& r);
  void onCompPars(const Frame& f, BodyReader& r);
  void onTmpDir(const Frame& f, BodyReader& r);
  void onStartBuild(const Frame& f, BodyReader& r);
  void onEndBuild(const Frame& f, BodyReader& r);
  void onCompile(const Frame& f, BodyReader& r);
  void onIsCompiled(const Frame& f, BodyReader& r);
  void onDefrag(const Frame& f, BodyReader& r);
  void onFileCopy(const Frame& f, BodyReader& r);
  void onGenPatch(const Frame& f, BodyReader& r);
  void onSendPatch(const Frame& f, BodyReader& r);
  void onValidPatch(const Frame& f, BodyReader& r);
  void onApplyPatch(const Frame& f, BodyReader& r);
  void onExecFunc(const Frame& f, BodyReader& r);

  // Copies a client file (client path form "l:...") to a local file; error text or "".
  std::string fetchClientFile(const std::string& clientPath, const std::string& localFile);
  // Copies a local file into a new client file in large pieces; error text or "".
  std::string sendClientFile(const std::string& clientPath, const std::string& localFile);

  // The connection's own I/O context. Nothing runs it: the session only makes
  // blocking calls, and a socket left with the accepting context would wake
  // that context's thread on every frame that arrives.
  boost::asio::io_context io_;
  tcp::socket socket_;
  const DevConfig& config_;
  int number_;
  const EnvironmentConfig* env_ = nullptr;  // environment of the last login, build or lookup
  bool loggedIn_ = false;
  bool buildOpen_ = false;
  std::map<std::string, std::unique_ptr<RpoStore>> stores_;
  Frame answer_;  // the last answer of the client, its storage reused by the next one
};

}  // namespace korvo::devserver
