#pragma once
// Wire value types, the message object model (TMessage, TSendMessage,
// TReceiveMessage) and the byte encoding helpers shared by every message class.
// All integers travel big-endian; reading past the end of the received bytes
// inside a fixed-width field raises the protocol error (protocol_error.h).
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "message_ids.h"

namespace korvo {
namespace lib_base {

// ---------------------------------------------------------------- value types

class Mschar {
 public:
  Mschar(char v = 0) : value(v) {}
  virtual ~Mschar() = default;
  virtual char getValue() const { return value; }
  virtual void setValue(char v) { value = v; }

 private:
  char value;
};

// A debug action code (one character).
class MsDbgAct {
 public:
  MsDbgAct(char v = 0) : value(v) {}
  virtual ~MsDbgAct() = default;
  virtual char getValue() const { return value; }
  virtual void setValue(char v) { value = v; }

 private:
  char value;
};

extern const MsDbgAct kDbgAct0;  // '0', the default answer of debugger requests
extern const MsDbgAct kDbgAct1;  // '1'
extern const MsDbgAct kDbgAct2;  // '2'
extern const MsDbgAct kDbgAct3;  // '3'
extern const MsDbgAct kDbgAct4;  // '4'
extern const MsDbgAct kDbgAct5;  // '5'

// Component id; only its low 16 bits travel in the message header.
class MshandleC {
 public:
  MshandleC(int32_t v = 0) : value(v) {}
  virtual ~MshandleC() = default;
  virtual int32_t getValue() const { return value; }
  virtual void setValue(int32_t v) { value = v; }

 private:
  int32_t value;
};

// Message id with its flag bits; setting it from an int keeps the low 16 bits.
class Msmsg {
 public:
  Msmsg(int v = 0) : value(static_cast<uint16_t>(v & 0xFFFF)) {}
  virtual ~Msmsg() = default;
  virtual uint16_t getValue() const { return value; }
  virtual void setValue(int v) { value = static_cast<uint16_t>(v & 0xFFFF); }

 private:
  uint16_t value;
};

class MsInt {
 public:
  MsInt(int32_t v = 0) : value(v) {}
  int32_t getValue() const { return value; }
  void setValue(int32_t v) { value = v; }

 private:
  int32_t value;
};

// A non-negative whole number held in a double; written truncated as uint32.
class MsuInt {
 public:
  MsuInt(double v = 0.0) : value(v) {}
  double getValue() const { return value; }
  void setValue(double v) { value = v; }
  // The low 32 bits of the value truncated toward zero (what goes on the wire).
  uint32_t wireValue() const;

 private:
  double value;
};

class MsInt64 {
 public:
  MsInt64(int64_t v = 0) : value(v) {}
  int64_t getValue() const { return value; }
  void setValue(int64_t v) { value = v; }

 private:
  int64_t value;
};

// 64-bit handle, filled from a 4-byte signed field.
class MsHandleT {
 public:
  MsHandleT(int64_t v = 0) : value(v) {}
  int64_t getValue() const { return value; }
  void setValue(int64_t v) { value = v; }

 private:
  int64_t value;
};

// Days since 1899-12-30 00:00; the fraction is the time of day.
class MsDateTime {
 public:
  // The current local date and time (one-second resolution). Raises
  // std::runtime_error when the local time cannot be determined.
  MsDateTime();
  explicit MsDateTime(double v) : value(v) {}
  explicit MsDateTime(const boost::posix_time::ptime& t);

  double getValue() const { return value; }
  void setValue(double v) { value = v; }

  void createValue(const boost::posix_time::ptime& t);
  std::string formatedDateTimeValue() const;

  static double DoEncodeDate(int year, int month, int day, int pivot);
  static double EncodeDate(int year, int month, int day, int pivot);
  static bool IsLeapYear(int year);

 private:
  double value = 0.0;
};

// "%d/%m/%Y %H:%M:%S"
std::string dateAsMMDDYYYY(const boost::posix_time::ptime& t);

std::istream& operator>>(std::istream& is, MsInt& v);

// ------------------------------------------- fixed-width readers and writers
// Readers raise the protocol error when the stream ends inside the field.

void readExact(std::istream& is, char* out, std::size_t n, const char* what);
uint8_t readByte(std::istream& is);
bool readBool(std::istream& is);
uint16_t readUInt16(std::istream& is);
int32_t readInt32(std::istream& is);
uint32_t readUInt32(std::istream& is);
int64_t readInt64LittleEndian(std::istream& is);
double readDouble(std::istream& is);

void writeByte(std::ostream& os, uint8_t v);
void writeUInt16(std::ostream& os, uint16_t v);
void writeUInt32(std::ostream& os, uint32_t v);
void writeInt64(std::ostream& os, int64_t v);
void writeDouble(std::ostream& os, double v);
void writeString(std::ostream& os, const std::string& s);  // bytes + NUL
void writeMsuInt(std::ostream& os, const MsuInt& v);
void writeDateTime(std::ostream& os, const MsDateTime& v);

// ------------------------------------------------------------ message model

class TMessage {
 public:
  MshandleC component;
  bool hasResponse = false;
  Msmsg msg;

  TMessage() = default;
  TMessage(MshandleC c, Msmsg m) : component(c), msg(m) {}
  virtual ~TMessage();

  virtual void setMsg(int id);
  virtual bool getBitCommit() const;
  virtual bool getMsgEnd() const;
  virtual int componentId();
  virtual int msgId();
  virtual MshandleC getComponentId() const;
  // Writes the 4-byte header: component (low 16 bits) and id, big-endian.
  virtual void writeInStream(std::ostream& os) const;
  virtual void readFromStream(std::istream& is) = 0;

  static void WriteInt(std::ostream& os, int32_t v);
  // Writes the readable size of src as a 4-byte length, then its bytes; src is not consumed.
  static void WriteBuffer(std::ostream& os, const boost::asio::streambuf& src);
  // Reads a 4-byte length L and appends L bytes plus one NUL to target; returns L.
  // A length larger than the bytes the stream still holds is a protocol error.
  static uint32_t ReadBuffer(std::istream& is, boost::asio::streambuf& target);
  // Copies n bytes in pieces of at most 4096; a short read is a protocol error.
  static void stream_copy_n(std::istream& is, std::size_t n, std::ostream& os);
  // Bytes up to the first NUL (consumed) or the end of the stream, ISO-8859-1 -> UTF-8.
  static std::string ReadMsString(std::istream& is);
};

class TSendMessage : public TMessage {
 public:
  TSendMessage(MshandleC c, Msmsg m, bool response) : TMessage(c, m) { hasResponse = response; }
};

class LocalFiles;

// A request of the server. Its execution works on the local files of the
// connection that received it, through that connection's file table.
class TReceiveMessage : public TMessage {
 public:
  TReceiveMessage(MshandleC c, Msmsg m) : TMessage(c, m) {}
  virtual bool execMessage(LocalFiles& files) = 0;
  virtual bool needResponse() = 0;
};

// Bytes still readable from the stream when it is backed by a growable byte
// buffer; -1 when the stream is of another kind.
std::ptrdiff_t availableBytes(std::istream& is);

}  // namespace lib_base
}  // namespace korvo
