#pragma once
// Requests the server sends while a client request is outstanding: local file
// operations, 4GL include files and debugger notices. Each reads its fields,
// executes on the local machine and writes its answer fields.
#include <boost/asio/streambuf.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tmessage.h"

namespace korvo {
namespace lib_base {

class MessageFileOpen : public TReceiveMessage {
 public:
  explicit MessageFileOpen(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  std::string path;
  MsInt mode;              // not used
  std::string secondText;  // not used
  MsInt handle{-1};
};

class MessageFileCreate : public TReceiveMessage {
 public:
  explicit MessageFileCreate(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  std::string path;
  std::string secondText;  // not used
  MsInt handle{-1};
};

class MessageFileRead : public TReceiveMessage {
 public:
  explicit MessageFileRead(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  MsInt handle;
  MsInt requested;  // not used: a read moves at most 32768 bytes
  MsInt count;
  boost::asio::streambuf data;
};

class MessageFileWrite : public TReceiveMessage {
 public:
  explicit MessageFileWrite(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  MsInt handle;
  boost::asio::streambuf data;  // received bytes followed by one NUL
  uint32_t length = 0;          // number of data bytes received
  int32_t written = 0;          // number of them that reached the file (the answer)
};

class MessageFileSeek : public TReceiveMessage {
 public:
  explicit MessageFileSeek(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  MsInt handle;
  MsInt offset;
  MsInt origin;
  MsInt position;
};

// Arrives with either of two ids; the offset arrives least significant byte first.
class MessageFileSeek64 : public TReceiveMessage {
 public:
  explicit MessageFileSeek64(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;  // position big-endian

  MsInt handle;
  MsInt64 offset;
  MsInt origin;
  MsInt64 position;
};

class MessageFileClose : public TReceiveMessage {
 public:
  explicit MessageFileClose(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  MsInt handle;
  bool closed = false;
};

// Sends back an include file from the folder of the 4GL source being compiled,
// as the connection's file table allows.
class Message4GLDbgGetInclude : public TReceiveMessage {
 public:
  explicit Message4GLDbgGetInclude(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles& files) override;
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  std::string name;
  boost::asio::streambuf content;
  std::string errorText;
  bool found = false;
};

class MessageDbgIdle : public TReceiveMessage {
 public:
  explicit MessageDbgIdle(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles&) override { return true; }
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  MsDbgAct action{'0'};
};

class MessageDbgGetAction : public TReceiveMessage {
 public:
  explicit MessageDbgGetAction(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles&) override { return true; }
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;

  std::string text1;
  std::string text2;
  MsInt number;
  std::string text3;
  MsDbgAct action{'0'};
};

class MessageDbgSetInfo : public TReceiveMessage {
 public:
  explicit MessageDbgSetInfo(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles&) override { return true; }
  bool needResponse() override { return true; }
  void writeInStream(std::ostream& os) const override;  // one byte, 1

  MsHandleT debugId;
  std::string debugIdText;  // "%ld" of debugId
};

struct StackFrame {
  int32_t line = 0;
  std::string text1;
  std::string text2;
  std::string text3;
};

class MessageDbgException : public TReceiveMessage {
 public:
  explicit MessageDbgException(MshandleC c);
  void readFromStream(std::istream& is) override;
  bool execMessage(LocalFiles&) override { return true; }
  bool needResponse() override { return true; }
  // Header only (inherited writeInStream).

  // Frames kept of one message: the first ones, in the order received. Any
  // further frame is still read, field by field, and then dropped, so a
  // message with millions of frames costs no more memory than its bytes.
  static constexpr std::size_t kMaxStackFrames = 256;

  std::vector<std::shared_ptr<StackFrame>> getExceptionStack() const { return frames; }
  // "Exception:" + message, followed by "(" + code + ")" when the code is not 0.
  std::string getInfos() const;

  MsInt code;
  std::string message;
  std::vector<std::shared_ptr<StackFrame>> frames;  // at most kMaxStackFrames
  std::size_t droppedFrames = 0;                    // frames received beyond those
};

// Built with id 0; sent only as an answer, by close, as the close notice.
class MessageNullMsg : public TReceiveMessage {
 public:
  explicit MessageNullMsg(MshandleC c);
  void readFromStream(std::istream&) override {}
  bool execMessage(LocalFiles&) override { return true; }
  bool needResponse() override { return false; }
};

}  // namespace lib_base
}  // namespace korvo
