#include "korvo_connection_manager.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "log.h"
#include "messages_server.h"
#include "protocol_error.h"
#include "state.h"

namespace korvo::lib_base {

namespace {

using boost::asio::ip::tcp;

constexpr std::size_t kMinReceivePieceSize = 512;
constexpr std::size_t kFrameLengthSize = 4;
// Largest frame storage kept for the next message.
constexpr std::size_t kKeptSendFrameSize = 256 * 1024;

// The server closed the connection, or a write moved nothing.
[[noreturn]] void throwConnectionEnded() {
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));
}

// Raised by transport operations used before createSocket or after close.
void requireOpen(const std::unique_ptr<tcp::socket>& socket) {
  if (!socket || !socket->is_open())
    throw boost::system::system_error(boost::asio::error::not_connected);
}

uint32_t peekUInt32(const boost::asio::streambuf& buf) {
  const auto* p = static_cast<const unsigned char*>(buf.data().data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

KorvoConnectionManager::KorvoConnectionManager(korvo::compile::EnvironmentInfo environment)
    : builtType(1),
      buildTimestamps{{"131227A", "20131227104539"}, {"170117A", "20170117104539"}},
      connectionType(3),
      connectionStatus(0),
      env(std::move(environment)),
      component(1) {}

KorvoConnectionManager::~KorvoConnectionManager() {
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

bool KorvoConnectionManager::isConnected() const { return socket && socket->is_open(); }

void KorvoConnectionManager::setReceivePieceSize(std::size_t size) {
  receivePieceSize = std::max(size, kMinReceivePieceSize);
}

void KorvoConnectionManager::addError(int line, const std::string& text) {
  collector.Add("NOSOURCE", korvo::basic::MessageCompile(line, 0, 0, text));
}

bool KorvoConnectionManager::start() {
  try {
    const std::string timestamp = getTimeStamp();
    if (!createSocket()) return false;
    return connect(timestamp);
  } catch (const std::exception& e) {
    korvo::logError(e.what());
    addError(-1, e.what());
    return false;
  }
}

bool KorvoConnectionManager::createSocket() {
  tcp::resolver resolver(ioContext);
  boost::system::error_code ec;
  const tcp::resolver::results_type results =
      resolver.resolve(tcp::v4(), env.server, env.port, tcp::resolver::address_configured, ec);
  if (ec) throw boost::system::system_error(ec, "resolve");

  socket = std::make_unique<tcp::socket>(ioContext);
  boost::system::error_code lastError = boost::asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    socket->close(ignored);
    socket->open(entry.endpoint().protocol(), lastError);
    if (lastError) continue;
    socket->connect(entry.endpoint(), lastError);
    if (!lastError) {
      // Every frame leaves in one write, so nothing is gained by holding back a
      // short segment until the server acknowledges the previous one.
      boost::system::error_code ignored;
      socket->set_option(tcp::no_delay(true), ignored);
      return true;
    }
  }
  // Leave no half-open socket behind: a later close() must not try to send on it.
  boost::system::error_code ignored;
  socket->close(ignored);
  throw boost::system::system_error(lastError);
}

bool KorvoConnectionManager::connect(const std::string& timestamp) {
  requireOpen(socket);
  boost::asio::streambuf preamble;
  messageBuild.createConnection(connectionType, timestamp, preamble);
  boost::system::error_code ec;
  boost::asio::write(*socket, preamble.data(), ec);  // a failed write shows in the greeting

  unsigned char greeting[kGreetingReadSize];
  const std::size_t n = socket->read_some(boost::asio::buffer(greeting), ec);
  connectionStatus = (!ec && n >= 18) ? static_cast<signed char>(greeting[17]) : 1;
  return connectionStatus == 0;
}

void KorvoConnectionManager::send(TMessage* message) {
  requireOpen(socket);
  // The frame storage is kept between messages, so answers of the same size
  // (file pieces) are built without allocating.
  messageBuild.createMessage(*message, sendFrame);
  const std::size_t size = sendFrame.size();
  boost::system::error_code ec;
  const std::size_t written = boost::asio::write(*socket, boost::asio::buffer(sendFrame), ec);
  if (ec) throw boost::system::system_error(ec);
  if (written == 0 && size > 0) throwConnectionEnded();
  // A large request (a whole source, say) does not keep its memory.
  if (sendFrame.capacity() > kKeptSendFrameSize) std::vector<char>().swap(sendFrame);
  if (!message->getMsgEnd()) internalManager();
}

std::size_t KorvoConnectionManager::readPiece(std::size_t limit) {
  requireOpen(socket);
  boost::system::error_code ec;
  const std::size_t n = socket->read_some(receiveBuffer.prepare(limit), ec);
  if (ec == boost::asio::error::eof || (!ec && n == 0)) throwConnectionEnded();
  if (ec) throw boost::system::system_error(ec);
  receiveBuffer.commit(n);
  return n;
}

// Reads until the buffer holds one whole frame, then decodes it. The first read
// asks for one piece; once the frame length is known, every further read asks
// for at most the bytes the frame still lacks, so a read never runs into the
// next frame. A frame that arrives whole in one piece needs no further read.
TReceiveMessage* KorvoConnectionManager::receive() {
  readPiece(receivePieceSize);
  for (;;) {
    const std::size_t have = receiveBuffer.size();
    if (have < kFrameLengthSize) {
      readPiece(receivePieceSize);
      continue;
    }
    const uint32_t frameLength = peekUInt32(receiveBuffer);
    if (frameLength > kMaxFrameLength)
      throwProtocolError("frame length " + std::to_string(frameLength) + " exceeds the limit");
    const std::size_t total = kFrameLengthSize + frameLength;
    if (have >= total) break;
    readPiece(std::min(receivePieceSize, total - have));
  }
  return messageBuild.createReadMsg(receiveBuffer);
}

void KorvoConnectionManager::internalManager() {
  for (;;) {
    std::unique_ptr<TReceiveMessage> message(receive());
    if (!message) return;
    execMessage(message.get());
    if (message->needResponse()) respondMessage(message.get());
  }
}

bool KorvoConnectionManager::execMessage(TReceiveMessage* message) {
  return message->execMessage();
}

void KorvoConnectionManager::respondMessage(TReceiveMessage* message) {
  message->setMsg(kIdAnswer);
  send(message);
}

void KorvoConnectionManager::sendMessage(TSendMessage* request) {
  send(request);
  if (request->hasResponse) {
    std::istream reply(&receiveBuffer);
    request->readFromStream(reply);
  }
}

void KorvoConnectionManager::close() {
  if (isConnected()) {
    // The close notice is a courtesy: when the server has already gone, the
    // connection ends all the same and the task still reports its outcome.
    try {
      MessageNullMsg notice(component);
      respondMessage(&notice);
    } catch (const boost::system::system_error& e) {
      korvo::logError(std::string("Close notice not sent: ") + e.what());
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  korvo::basic::State::getInstance()->save();
}

std::string KorvoConnectionManager::getCollectorJson() { return collector.to_json(); }

}  // namespace korvo::lib_base
