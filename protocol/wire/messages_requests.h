#pragma once
// Client requests of the build, compile, login and server-function family.
// Each writes its header and request fields in writeInStream and parses the
// reply body in readFromStream; request fields come first, reply fields after.
#include <boost/asio/streambuf.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tmessage.h"

namespace korvo {
namespace lib_base {

// Administrator-password check of an environment.
class MessageDbgPswAdm : public TSendMessage {
 public:
  MessageDbgPswAdm(MshandleC c, const std::string& environment, const std::string& user,
                   const std::string& password);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string environment;
  std::string user;
  std::string password;
  bool status = false;
  char extra = 0;      // byte between status and result; kept, not interpreted
  std::string result;  // status non-zero: "0" means the user is an administrator
  std::string error;   // status zero
};

class MessageDbgStartBuild : public TSendMessage {
 public:
  MessageDbgStartBuild(MshandleC c, const std::string& environment, const MsDateTime& time,
                       int32_t buildType, int32_t defragFlag);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string environment;
  MsDateTime time;
  MsInt buildType;
  MsInt defragFlag;
  bool status = false;
  std::string message;
  MsInt value1;  // not interpreted
  MsInt value2;  // not interpreted
};

class MessageDbgEndBuild : public TSendMessage {
 public:
  explicit MessageDbgEndBuild(MshandleC c);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;
};

// Common body of the three source-carrying requests: name, time, checksum, content.
class MessageSourceBase : public TSendMessage {
 public:
  MessageSourceBase(MshandleC c, Msmsg id, const std::string& name, const MsDateTime& time,
                    const MsuInt& checksum, boost::asio::streambuf* content);
  void writeInStream(std::ostream& os) const override;

  std::string name;
  MsDateTime time;
  MsuInt checksum;
  boost::asio::streambuf* content;  // not owned; must outlive the request
  bool status = false;
  std::string answer;
};

class MessageDbgCompile : public MessageSourceBase {
 public:
  MessageDbgCompile(MshandleC c, const std::string& name, const MsDateTime& time,
                    const MsuInt& checksum, boost::asio::streambuf* content);
  void readFromStream(std::istream& is) override;

  MsInt code1;  // not interpreted
  MsInt code2;  // not interpreted
};

class MessageDbgCompile4gl : public MessageSourceBase {
 public:
  MessageDbgCompile4gl(MshandleC c, const std::string& name, const MsDateTime& time,
                       const MsuInt& checksum, boost::asio::streambuf* content);
  void readFromStream(std::istream& is) override;
};

class MessageDbgSaveRes : public MessageSourceBase {
 public:
  MessageDbgSaveRes(MshandleC c, const std::string& name, const MsDateTime& time,
                    const MsuInt& checksum, boost::asio::streambuf* content);
  void readFromStream(std::istream& is) override;
};

class MessageDbgIsCompiled : public TSendMessage {
 public:
  MessageDbgIsCompiled(MshandleC c, const std::string& name, const MsuInt& checksum);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string name;
  MsuInt checksum;
  bool compiled = false;  // false: the source must be compiled
};

class MessageDbgDefragRpo : public TSendMessage {
 public:
  explicit MessageDbgDefragRpo(MshandleC c);
  void writeInStream(std::ostream& os) const override;  // flag as ASCII '0' / '1'
  void readFromStream(std::istream& is) override;

  bool flag = false;
  bool status = false;
  std::string errorText;
};

class MessageDbgGetCompPars : public TSendMessage {
 public:
  explicit MessageDbgGetCompPars(MshandleC c);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  bool status = false;
  std::string params;
};

class MessageDbgTmpDir : public TSendMessage {
 public:
  MessageDbgTmpDir(MshandleC c, const std::string& environment);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string environment;
  std::string dir;
};

class MessageDbgFileCopy : public TSendMessage {
 public:
  MessageDbgFileCopy(MshandleC c, const std::string& source, const std::string& target, bool flag);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string source;
  std::string target;
  bool flag = false;
  bool copied = false;
};

class MessageDbgIniRead : public TSendMessage {
 public:
  explicit MessageDbgIniRead(MshandleC c);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  bool status = false;
  std::string ini;
};

// Runs a function inside the server; every parameter travels as type 'C'.
class MessageExecPlexaFunc : public TSendMessage {
 public:
  MessageExecPlexaFunc(MshandleC c, const std::string& function, const std::string& environment);
  void addParam(const std::string& param);
  void writeInStream(std::ostream& os) const override;
  void readFromStream(std::istream& is) override;

  std::string function;
  std::string environment;
  std::vector<std::string> parameters;
  bool status = false;
  char resultType = 0;
  std::string result;
  std::string errorText;
};

}  // namespace lib_base
}  // namespace korvo
