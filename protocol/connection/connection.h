#pragma once
// Connection: what a task asks of its server connection. A task (the compile
// driver, the compile session, the patch task, defragmentation, the test-case
// runner) holds one and never derives from it. KorvoConnectionManager is the
// one over TCP; the tests hand a task a fake server object instead, so that
// task logic is checked without sockets.
//
// Transport failures are raised as boost::system::system_error (ServerTimeout
// when a wait ran out); every other failure is a false result plus records in
// the collector.
#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "environment_info.h"
#include "error_collector.h"
#include "file_manager.h"
#include "tmessage.h"

namespace korvo::basic {
class State;
}

namespace korvo::lib_base {

using korvo::basic::kNoSource;
// Build type of the compile tasks' build brackets (and of the login's).
inline constexpr int kCompileBuildType = 1;

class Connection {
 public:
  virtual ~Connection() = default;

  // Opens the connection and logs in (or reuses the login recorded in the
  // state store); the compile parameters are then in getCompileParams().
  // False with the reasons in the collector; the connection is then closed.
  virtual bool startAndCheckAdmin() = 0;
  // Sends one request and reads its reply into it, serving the server's own
  // requests while the reply is awaited.
  virtual void sendMessage(TSendMessage* request) = 0;
  // Requests sent ahead of their replies. sendAhead writes the requests (all of
  // them expecting a reply) in one write and reads nothing; readReply then
  // reads the reply of the oldest request sent ahead and not yet answered
  // into it, serving the server's own requests that arrive first, exactly as
  // sendMessage does. Replies carry no mark of the request they answer: they
  // are matched by order, and one that is not a whole reply of its request's
  // kind is a protocol error (the connection is then broken). Nothing else
  // may be sent while replies are outstanding.
  //
  // This base sends each request at once and reads its reply there, so
  // readReply has nothing left to do: a connection that cannot send ahead
  // still answers every request.
  virtual void sendAhead(const std::vector<TSendMessage*>& requests) {
    for (TSendMessage* request : requests) sendMessage(request);
  }
  virtual void readReply(TSendMessage* /*request*/) {}
  // Ends the connection: close notice, the server's files closed, the state
  // store saved.
  virtual void close() = 0;
  virtual bool isConnected() const = 0;
  // The kind of connection announced when it opens.
  virtual void setConnectionType(int type) = 0;

  virtual const korvo::compile::EnvironmentInfo& getEnvironment() const = 0;
  // The compile-parameter text of the login.
  virtual const std::string& getCompileParams() const = 0;
  // The task's report.
  virtual korvo::basic::ErrorCollector& getCollector() = 0;
  // Starts the report of a new task on this connection.
  virtual void clearReport() { getCollector().clear(); }
  // The local files the server may reach, and those it has open.
  virtual FileManager& fileService() = 0;
  // The state store of logins; null: none.
  virtual korvo::basic::State* getStateStore() const = 0;
  // Whether the last login failed because the server refused the user name
  // or the password (not a transport failure, not another refusal): the same
  // credentials would be refused again.
  virtual bool credentialsRefused() const { return false; }

  // ---- requests that every task makes, built on sendMessage
  // The component handle that every request carries.
  MshandleC component() const { return MshandleC(1); }
  // Opens a build bracket; false (with the server's reason in the report)
  // when the server refuses it.
  bool startBuild(int buildType, int flag, const std::string& environment);
  void endBuild();
  // Reads the server's configuration; false (with the reason in the report)
  // when it refuses it or the text is no INI.
  bool readIni(boost::property_tree::iptree& tree);
  // Records an error without a source file (column 0).
  void addError(int line, const std::string& text);
  std::string getCollectorJson() { return getCollector().to_json(); }
};

}  // namespace korvo::lib_base
