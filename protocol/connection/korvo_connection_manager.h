#pragma once
// KorvoConnectionManager: one blocking TCP connection to the appserver with its
// environment record, message factory, receive buffer and error collector. It
// runs the request-and-reply cycle (serving the server's own requests while a
// reply is awaited), the login and server checks, and the file service; the
// tasks hold one through the Connection interface. Transport failures are
// raised as boost::system::system_error; every other failure is a false/-1
// result plus records in the collector.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "environment_info.h"
#include "error_collector.h"
#include "file_manager.h"
#include "korvo_message_build.h"
#include "tmessage.h"

namespace korvo::basic {
class State;
}

namespace korvo::lib_base {

// Settings of the process that every connection receives from the program,
// read once at start-up.
struct ConnectionSettings {
  // PLEXAC_TIMEOUT in milliseconds; -1 waits without limit. It bounds the
  // connect, the time from the start of a frame's wait until the whole frame
  // has arrived, and the time to send a whole frame.
  int waitLimitMs = -1;
  // PLEXAC_SERVER_FILES: what the server's file requests may reach.
  ServerFileAccess serverFiles = ServerFileAccess::kTask;
};

// The status byte of the server's greeting (and 1 when no greeting was read).
enum GreetingStatus : int {
  kGreetingAccepted = 0,
  kGreetingUnread = 1,
  kConnectionsDisabled = 2,
  kServerVersionRefused = 3,
  kDebugConnectionDisabled = 10,
};

// Both settings from the environment; std::invalid_argument with a readable
// text for a value that is not accepted.
ConnectionSettings connectionSettingsFromEnvironment();

class KorvoConnectionManager : public Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Bytes asked for by one socket read while a frame is received.
  // Measured over loopback (bench/receive_bench.cpp): 64 KiB pieces move large
  // frames more than ten times faster than 512-byte pieces.
  static constexpr std::size_t kDefaultReceivePieceSize = 65536;
  // Largest frame length field accepted from the server.
  static constexpr uint32_t kMaxFrameLength = 64u * 1024u * 1024u;
  // Largest greeting read after the preamble.
  static constexpr std::size_t kGreetingReadSize = 540;

  explicit KorvoConnectionManager(korvo::compile::EnvironmentInfo env);
  ~KorvoConnectionManager() override;
  KorvoConnectionManager(const KorvoConnectionManager&) = delete;
  KorvoConnectionManager& operator=(const KorvoConnectionManager&) = delete;

  // Reuses a login recorded in the state store, or logs in now (and records
  // it). Either way the compile parameters are then in getCompileParams().
  bool checkAdminAccess();
  // Executes one server request on the local machine.
  bool execMessage(TReceiveMessage* message);

  // The wait limit and the server's file access; the defaults wait without
  // limit and grant the server only what the task hands to it.
  void configure(const ConnectionSettings& settings);
  void setWaitLimit(int milliseconds) { waitLimitMs = milliseconds; }
  int getWaitLimit() const { return waitLimitMs; }

  // ---- transport (blocking; when a wait limit is set, it bounds the connect,
  // the time to each complete frame received and to each frame sent)
  bool start();
  bool createSocket();
  bool connect(const std::string& timestamp);
  void send(TMessage* message);
  std::unique_ptr<TReceiveMessage> receive();  // nullptr for a reply
  void internalManager();
  void respondMessage(TReceiveMessage* message);
  void sendMessage(TSendMessage* request) override;
  void sendAhead(const std::vector<TSendMessage*>& requests) override;
  void readReply(TSendMessage* request) override;
  void close() override;

  // ---- login and server checks
  bool startAndCheckAdmin() override;
  bool loginAdmin();
  bool login4GL();
  std::string getPassword(bool* failed);
  std::string getTimeStamp();
  std::string getDbgGetCompPars();

  // ---- inspection and settings
  korvo::basic::ErrorCollector& getCollector() override { return collector; }
  // Starts the report of a new task on this connection: no messages, and the
  // refusals of the server's file requests counted from zero again.
  void clearReport() override;
  // The refusals of the server's file requests that a task's report lists one
  // by one; those after them are counted on one line of their own.
  static constexpr std::size_t kMaxListedRefusals = 100;
  // The local files of this connection: what the server may reach, and the
  // files it has open. Closed with the connection.
  FileManager& fileService() override { return files; }
  int getConnectionStatus() const { return connectionStatus; }
  void setConnectionType(int type) override { connectionType = type; }
  // The state store this connection reads and records logins in, and saves on
  // close; none (the default) logs in every time and saves nothing.
  void setStateStore(korvo::basic::State* store) { stateStore = store; }
  korvo::basic::State* getStateStore() const override { return stateStore; }
  // The compile-parameter text of this connection's login.
  const std::string& getCompileParams() const override { return compileParams; }
  int getConnectionType() const { return connectionType; }
  const korvo::compile::EnvironmentInfo& getEnvironment() const override { return env; }
  bool isConnected() const override;
  bool credentialsRefused() const override { return credentialsRefused_; }
  // Bytes per socket read while receiving a frame (at least 512).
  void setReceivePieceSize(std::size_t size);
  std::size_t getReceivePieceSize() const { return receivePieceSize; }

 protected:
  bool credentialsRefused_ = false;
  // Appends one read of at most `limit` bytes to receiveBuffer; returns the count.
  std::size_t readPiece(std::size_t limit, Deadline deadline);
  // The end of a wait that starts now, bounded by waitLimitMs.
  Deadline deadlineFromNow() const;
  // One read, and a whole write, on the socket, finished by the deadline
  // (used only when waitLimitMs is set).
  std::size_t readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec,
                       Deadline deadline);
  std::size_t writeAll(boost::asio::const_buffer buffer, boost::system::error_code& ec);
  // Waits until the socket is ready for `events` (poll flags); ServerTimeout
  // when the deadline passes first.
  void awaitSocket(short events, const char* waitingFor, Deadline deadline);
  // Connects the open socket to `endpoint`, the wait bounded by waitLimitMs.
  void connectBounded(const boost::asio::ip::tcp::endpoint& endpoint,
                      boost::system::error_code& ec);
  // One refusal (or failed write) of the file service: listed up to
  // kMaxListedRefusals per task, counted after that.
  void reportRefusal(const std::string& text);

  std::map<std::string, std::string> buildTimestamps;
  KorvoMessageBuild messageBuild;
  int connectionType;
  boost::asio::io_context ioContext;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  boost::asio::streambuf receiveBuffer;
  std::vector<char> sendFrame;    // the frame being sent, its storage reused
  std::vector<char> aheadFrames;  // the frames sent ahead in one write, storage reused
  // Bytes of the reply that receive() last left in receiveBuffer at its body.
  std::size_t replyBodySize = 0;
  int connectionStatus;
  korvo::compile::EnvironmentInfo env;
  korvo::basic::ErrorCollector collector;
  // Refusals of this task so far, listed and counted; the file service may
  // report from any thread that holds the connection.
  std::mutex refusalMutex;
  std::size_t refusalsListed = 0;
  std::size_t refusalsCounted = 0;
  FileManager files;
  std::size_t receivePieceSize = kDefaultReceivePieceSize;
  // PLEXAC_TIMEOUT in milliseconds; -1 waits without limit. It bounds the
  // connect, the time from the start of a frame's wait until the whole frame
  // has arrived, and the time to send a whole frame.
  int waitLimitMs = -1;
  korvo::basic::State* stateStore = nullptr;
  std::string compileParams;
};

}  // namespace korvo::lib_base
