#pragma once
// Test helpers for plexa-devserver: the running binary, a raw wire client and
// a client-side file service that answers the server's requests.
#include <boost/asio.hpp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame_io.h"
#include "message_ids.h"
#include "test_support.h"

namespace devserver_test {

using namespace plexa_test::ids;

using korvo::devserver::Bytes;
using korvo::devserver::Frame;

// Writes a config for the environments ENV and MASTER (patch name tttp120.ptm)
// with the accounts admin (empty password) and builder (password "pw", ENV only).
std::string writeConfig(const plexa_test::TempDir& dir, const std::string& extraGeneral = "");

// plexa-devserver started on port 0 with the given config; stopped on destruction.
class RunningServer {
 public:
  explicit RunningServer(const std::string& config, std::vector<std::string> extraArgs = {});
  int port() const { return port_; }
  plexa_test::ChildProcess& process() { return *child_; }

 private:
  std::unique_ptr<plexa_test::ChildProcess> child_;
  int port_ = 0;
};

// Answers the server's file and include requests like the client does:
// "l:" paths lose their prefix, includes are read from includeDir.
class ClientFiles {
 public:
  explicit ClientFiles(std::string includeDir = "") : includeDir_(std::move(includeDir)) {}
  Bytes operator()(const Frame& request);
  std::vector<std::uint16_t> seen;  // ids of the requests answered, in order

 private:
  std::map<std::int32_t, std::unique_ptr<std::fstream>> files_;
  std::int32_t next_ = 1;
  std::string includeDir_;
};

using Handler = std::function<Bytes(const Frame&)>;

class WireClient {
 public:
  explicit WireClient(int port, int connectionType = 3);
  int greetingStatus() const { return greetingStatus_; }
  // Sends a request and serves server requests with the handler until the reply; returns its body.
  Bytes request(std::uint16_t id, const Bytes& body, const Handler& handler = nullptr);
  void sendRaw(const Bytes& bytes);
  void closeNotice();
  // True when the server closes the connection within the socket time-out.
  bool serverClosed();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  int greetingStatus_ = -1;
};

// True when the socket has something to read (data or its end) within 20 s.
bool readableSoon(int fd);
// True when the server closes the socket within 20 s.
bool closedByServer(boost::asio::ip::tcp::socket& socket);

// The 134-byte preamble of a client.
Bytes preamble(int connectionType = 3);

}  // namespace devserver_test
