// Wire encoding of the value types and the shared helpers of every message.
#include "tmessage.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/endian/conversion.hpp>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "latin1_utf8.h"
#include "protocol_error.h"

namespace korvo {
namespace lib_base {

// Shared debug action codes, one object for each character from '0' to '5'.
const MsDbgAct kDbgAct0('0');
const MsDbgAct kDbgAct1('1');
const MsDbgAct kDbgAct2('2');
const MsDbgAct kDbgAct3('3');
const MsDbgAct kDbgAct4('4');
const MsDbgAct kDbgAct5('5');

// ------------------------------------------------------------------ MsuInt

uint32_t MsuInt::wireValue() const {
  // Truncation toward zero drops the fraction, so 7.9 becomes 7 and -1.5 becomes -1; infinities
  // and NaN stay non-finite and are sent as 0.
  double t = std::trunc(value);
  if (!std::isfinite(t)) return 0;
  // Keep the low 32 bits of the whole number (negative values wrap around).
  double m = std::fmod(t, 4294967296.0);
  // fmod keeps the sign of its dividend, so a negative remainder is moved into range: -1 gives
  // 4294967295, and 4294967297 gives 1.
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

// -------------------------------------------------------------- MsDateTime

MsDateTime::MsDateTime() {
  // std::time gives -1 when the time is unavailable; localtime_r converts to the local time zone
  // without using the shared static storage that localtime uses.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  // Whole days come from DoEncodeDate with pivot 1900, which leaves four-digit years unchanged;
  // seconds since midnight become the fraction, so 12:00:00 adds 0.5.
  value = DoEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 1900) +
          (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

MsDateTime::MsDateTime(const boost::posix_time::ptime& t) { createValue(t); }

void MsDateTime::createValue(const boost::posix_time::ptime& t) {
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration td = t.time_of_day();
  // Same encoding as the default constructor; fractional seconds of t are dropped because only
  // hours, minutes and seconds are summed.
  value = DoEncodeDate(d.year(), d.month(), d.day(), 1900) +
          static_cast<double>(td.hours() * 3600 + td.minutes() * 60 + td.seconds()) / 86400.0;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool MsDateTime::IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

double MsDateTime::EncodeDate(int year, int month, int day, int pivot) {
  // A pivot of 0 selects 1940, so with that default two-digit years 40 to 99 mean 1940 to 1999 and
  // 0 to 39 mean 2000 to 2039.
  return DoEncodeDate(year, month, day, pivot == 0 ? 1940 : pivot);
}

double MsDateTime::DoEncodeDate(int year, int month, int day, int pivot) {
  if ((month == 0 || day == 0) && year == 0 && month == 0 && day == 0) return 0.0;
  // Two-digit years are placed in the hundred years starting at the pivot (at least 1900): pivot
  // 1940 gives base 1900, so year 45 becomes 1945, while 39 falls below 1940 and becomes 2039.
  if (year <= 99) {
    const int p = pivot > 1900 ? pivot : 1900;
    const int base = (p / 100) * 100;
    if (year + base >= p)
      year += base;
    else
      year = base + 100 + year;
  }
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An invalid date yields 0.0 rather than an error, the same value as the zero day 1899-12-30
  // itself.
  if (month < 1 || month > 12 || year > 9999 || day < 1) return 0.0;
  int monthLength = kMonthDays[month - 1];
  if (month == 2 && IsLeapYear(year)) monthLength = 29;
  if (day > monthLength) return 0.0;
  // dayOfYear counts from 1 for January 1 and adds the lengths of the earlier months, with
  // February's extra day in leap years.
  int dayOfYear = day;
  for (int m = 1; m < month; ++m) {
    dayOfYear += kMonthDays[m - 1];
    if (m == 2 && IsLeapYear(year)) dayOfYear += 1;
  }
  // Counts the days of earlier years since 0001-01-01 in the proleptic Gregorian calendar, minus
  // the offset that makes 1899-12-30 day 0: for 1900-01-01 this is 1 + 693135 + 474 - 18 + 4 -
  // 693594 = 2.
  const long y = year - 1;
  return static_cast<double>(dayOfYear + y * 365 + y / 4 - y / 100 + y / 400 - 693594);
}

std::string MsDateTime::formatedDateTimeValue() const {
  // The whole part counts days from 1899-12-30 and the fraction is the time of day, so 2.5 gives
  // 1900-01-01 12:00:00.
  const double whole = std::trunc(value);
  const double fraction = value - whole;
  const boost::gregorian::date d =
      boost::gregorian::date(1899, 12, 30) + boost::gregorian::days(static_cast<long>(whole));
  // The fraction of a binary double often lies a hair below its whole second
  // (00:00:02 comes back as 1.9999999 s); rounding to the millisecond first keeps
  // that second, while real fractions of a second are still cut off.
  const long totalSeconds = static_cast<long>(std::llround(fraction * 86400000.0) / 1000);
  // Example: 45296 seconds gives 12 hours, 34 minutes and 56 seconds.
  const long h = totalSeconds / 3600;
  const long m = (totalSeconds % 3600) / 60;
  const long s = totalSeconds % 60;
  return dateAsMMDDYYYY(boost::posix_time::ptime(d, boost::posix_time::time_duration(h, m, s)));
}

// Writes day, month and four-digit year separated by slashes, then the time; setfill persists but
// setw must be repeated because the width resets after each field. 1900-01-01 12:00:00 gives
// "01/01/1900 12:00:00".
std::string dateAsMMDDYYYY(const boost::posix_time::ptime& t) {
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration td = t.time_of_day();
  std::ostringstream out;
  out << std::setfill('0') << std::setw(2) << d.day().as_number() << '/' << std::setw(2)
      << d.month().as_number() << '/' << std::setw(4) << d.year() << ' ' << std::setw(2)
      << td.hours() << ':' << std::setw(2) << td.minutes() << ':' << std::setw(2) << td.seconds();
  return out.str();
}

// ------------------------------------------------------ fixed-width fields

void readExact(std::istream& is, char* out, std::size_t n, const char* what) {
  // A zero-length field needs no bytes, so this returns before touching the stream and cannot
  // change its state, even at its end.
  if (n == 0) return;
  is.read(out, static_cast<std::streamsize>(n));
  const std::size_t got = static_cast<std::size_t>(is.gcount());
  // gcount tells how many bytes this read delivered; any shortfall becomes a protocol error naming
  // the field, e.g. "truncated message: 32-bit field needs 4 bytes, only 1 received".
  if (got != n) {
    throwProtocolError(std::string("truncated message: ") + what + " needs " + std::to_string(n) +
                       " bytes, only " + std::to_string(got) + " received");
  }
}

uint8_t readByte(std::istream& is) {
  char c = 0;
  readExact(is, &c, 1, "byte field");
  return static_cast<uint8_t>(c);
}

bool readBool(std::istream& is) { return readByte(is) != 0; }

uint16_t readUInt16(std::istream& is) {
  unsigned char b[2];
  readExact(is, reinterpret_cast<char*>(b), 2, "16-bit field");
  // Big-endian: bytes 01 02 give 258.
  return boost::endian::load_big_u16(b);
}

uint32_t readUInt32(std::istream& is) {
  unsigned char b[4];
  readExact(is, reinterpret_cast<char*>(b), 4, "32-bit field");
  return boost::endian::load_big_u32(b);
}

// The four bytes are read as unsigned and reinterpreted as two's complement, so FF FF FF FF gives
// -1.
int32_t readInt32(std::istream& is) { return static_cast<int32_t>(readUInt32(is)); }

int64_t readInt64LittleEndian(std::istream& is) {
  unsigned char b[8];
  readExact(is, reinterpret_cast<char*>(b), 8, "64-bit field");
  // This reader alone takes little-endian order: bytes 01 00 00 00 00 00 00 00 give 1.
  return boost::endian::load_little_s64(b);
}

double readDouble(std::istream& is) {
  unsigned char b[8];
  readExact(is, reinterpret_cast<char*>(b), 8, "date-time field");
  // The eight big-endian bytes are the IEEE bit pattern of the double, copied unchanged with
  // memcpy; writeDouble produces the same layout.
  const uint64_t bits = boost::endian::load_big_u64(b);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void writeByte(std::ostream& os, uint8_t v) { os.put(static_cast<char>(v)); }

void writeUInt16(std::ostream& os, uint16_t v) {
  unsigned char b[2];
  boost::endian::store_big_u16(b, v);
  os.write(reinterpret_cast<const char*>(b), 2);
}

void writeUInt32(std::ostream& os, uint32_t v) {
  unsigned char b[4];
  boost::endian::store_big_u32(b, v);
  os.write(reinterpret_cast<const char*>(b), 4);
}

void writeInt64(std::ostream& os, int64_t v) {
  unsigned char b[8];
  boost::endian::store_big_s64(b, v);
  os.write(reinterpret_cast<const char*>(b), 8);
}

void writeDouble(std::ostream& os, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  writeInt64(os, static_cast<int64_t>(bits));
}

void writeString(std::ostream& os, const std::string& s) {
  // Stream insertion writes every byte of s, including any embedded NUL, while ReadMsString stops
  // at the first NUL.
  os << s;
  os.put('\0');
}

void writeMsuInt(std::ostream& os, const MsuInt& v) { writeUInt32(os, v.wireValue()); }

void writeDateTime(std::ostream& os, const MsDateTime& v) { writeDouble(os, v.getValue()); }

std::istream& operator>>(std::istream& is, MsInt& v) {
  v.setValue(readInt32(is));
  return is;
}

std::ptrdiff_t availableBytes(std::istream& is) {
  // Only a stream whose buffer is a boost::asio::streambuf can tell how many bytes remain; its
  // size() is the count still readable.
  auto* sb = dynamic_cast<boost::asio::streambuf*>(is.rdbuf());
  if (sb == nullptr) return -1;
  return static_cast<std::ptrdiff_t>(sb->size());
}

// ---------------------------------------------------------------- TMessage

TMessage::~TMessage() = default;

void TMessage::setMsg(int id) { msg.setValue(id); }
bool TMessage::getBitCommit() const { return (msg.getValue() & kBitCommit) != 0; }
bool TMessage::getMsgEnd() const { return (msg.getValue() & kBitMsgEnd) != 0; }
int TMessage::componentId() { return component.getValue(); }
int TMessage::msgId() { return msg.getValue(); }
MshandleC TMessage::getComponentId() const { return component; }

void TMessage::writeInStream(std::ostream& os) const {
  // Only the low 16 bits of the component go out, so 0x12345 is sent as 23 45.
  writeUInt16(os, static_cast<uint16_t>(component.getValue() & 0xFFFF));
  writeUInt16(os, msg.getValue());
}

void TMessage::WriteInt(std::ostream& os, int32_t v) { writeUInt32(os, static_cast<uint32_t>(v)); }

void TMessage::WriteBuffer(std::ostream& os, const boost::asio::streambuf& src) {
  writeUInt32(os, static_cast<uint32_t>(src.size()));
  // The data is read through its buffer sequence, so src keeps its contents.
  const auto bufs = src.data();
  // Iterating the buffer sequence writes each contiguous piece in order without consuming src.
  for (auto it = boost::asio::buffer_sequence_begin(bufs);
       it != boost::asio::buffer_sequence_end(bufs); ++it) {
    os.write(static_cast<const char*>(it->data()), static_cast<std::streamsize>(it->size()));
  }
}

uint32_t TMessage::ReadBuffer(std::istream& is, boost::asio::streambuf& target) {
  const uint32_t length = readUInt32(is);
  const std::ptrdiff_t available = availableBytes(is);
  // The length is checked against the bytes left before anything is reserved, so an oversized
  // length fails at once instead of allocating; both sides are widened to 64 bits for the
  // comparison.
  if (available >= 0 && static_cast<uint64_t>(length) > static_cast<uint64_t>(available)) {
    throwProtocolError("buffer length " + std::to_string(length) + " exceeds the " +
                       std::to_string(available) + " bytes left in the message");
  }
  // Only a length the received bytes can satisfy reserves room up front; for other
  // streams the target grows piece by piece as bytes really arrive.
  if (available >= 0) target.prepare(static_cast<std::size_t>(length) + 1);
  // Writes through this ostream land in target after any bytes it already held and become readable
  // there; L = 5 adds 6 readable bytes, counting the NUL.
  std::ostream out(&target);
  stream_copy_n(is, length, out);
  out.put('\0');
  return length;
}

void TMessage::stream_copy_n(std::istream& is, std::size_t n, std::ostream& os) {
  char block[4096];
  // Example: n = 10000 is copied as pieces of 4096, 4096 and 1808.
  while (n > 0) {
    const std::size_t piece = n > sizeof block ? sizeof block : n;
    // When a piece comes up short, the pieces already copied stay in os.
    readExact(is, block, piece, "buffer field");
    os.write(block, static_cast<std::streamsize>(piece));
    n -= piece;
  }
}

std::string TMessage::ReadMsString(std::istream& is) {
  std::string raw;
  std::istream::int_type c;
  // Bytes are taken one at a time until a NUL, which is consumed but not kept, or until the end of
  // the stream, which ends the string without an error.
  while ((c = is.get()) != std::istream::traits_type::eof()) {
    if (c == 0) break;
    raw.push_back(static_cast<char>(c));
  }
  return korvo::text::latin1ToUtf8(raw);
}

}  // namespace lib_base
}  // namespace korvo
