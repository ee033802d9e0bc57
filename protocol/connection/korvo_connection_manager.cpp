#include "korvo_connection_manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <istream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log.h"
#include "messages_server.h"
#include "protocol_error.h"
#include "state.h"
#include "wait_limit.h"

namespace korvo::lib_base {

namespace {

using boost::asio::ip::tcp;

constexpr std::size_t kMinReceivePieceSize = 512;
constexpr std::size_t kFrameLengthSize = 4;
// Largest frame storage kept for the next message.
constexpr std::size_t kKeptSendFrameSize = 256 * 1024;

// The server closed the connection, or a write moved nothing.
[[noreturn]] void throwConnectionEnded() { throw ConnectionClosed(); }

// The reason a server may give with a refusing greeting: text after the status
// byte, up to a NUL within the bytes read, printable throughout. Anything else
// after the status (the usual zero padding included) gives no reason.
std::string greetingReason(const unsigned char* greeting, std::size_t size) {
  constexpr std::size_t kReasonOffset = 18;
  std::string reason;
  for (std::size_t i = kReasonOffset; i < size; ++i) {
    const unsigned char c = greeting[i];
    if (c == 0) return reason;
    if (c < 0x20 || c == 0x7F) return std::string();
    reason += static_cast<char>(c);
  }
  return std::string();  // no NUL: not a text
}

// Raised by transport operations used before createSocket or after close.
void requireOpen(const std::unique_ptr<tcp::socket>& socket) {
  if (!socket || !socket->is_open())
    throw boost::system::system_error(boost::asio::error::not_connected);
}

// A server whose host or network path dies sends nothing ever again; keep-alive
// probes find that out within about two minutes of silence, however long a
// live server works on a request.
void enableKeepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

uint32_t peekUInt32(const boost::asio::streambuf& buf) {
  return boost::endian::load_big_u32(static_cast<const unsigned char*>(buf.data().data()));
}

}  // namespace

KorvoConnectionManager::KorvoConnectionManager(korvo::compile::EnvironmentInfo environment)
    : buildTimestamps{{"131227A", "20131227104539"}, {"170117A", "20170117104539"}},
      connectionType(3),
      connectionStatus(kGreetingAccepted),
      env(std::move(environment)) {
  // Every refusal of a server request is one report error and one log record,
  // up to a bound per task; the task itself carries on.
  files.setReporter([this](const std::string& text) { reportRefusal(text); });
  // The task reads its include folders anyway.
  files.allowIncludeFolders(env.includeList);
}

KorvoConnectionManager::~KorvoConnectionManager() {
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  // A file the server was still writing when the connection ended is not a
  // whole download.
  files.closeAll();
}

ConnectionSettings connectionSettingsFromEnvironment() {
  ConnectionSettings settings;
  settings.waitLimitMs = waitLimitFromEnvironment();
  settings.serverFiles = serverFileAccessFromEnvironment();
  return settings;
}

void KorvoConnectionManager::configure(const ConnectionSettings& settings) {
  waitLimitMs = settings.waitLimitMs;
  files.setAccess(settings.serverFiles);
}

KorvoConnectionManager::Deadline KorvoConnectionManager::deadlineFromNow() const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitLimitMs, 0));
}

bool KorvoConnectionManager::isConnected() const { return socket && socket->is_open(); }

void KorvoConnectionManager::setReceivePieceSize(std::size_t size) {
  receivePieceSize = std::max(size, kMinReceivePieceSize);
}

namespace {

// The line that stands for the refusals after the listed ones.
korvo::basic::MessageCompile unlistedRefusals(std::size_t count) {
  const std::string more = std::to_string(count) + " more of the server's file requests " +
                           (count == 1 ? "was" : "were") + " refused; the report lists the first " +
                           std::to_string(KorvoConnectionManager::kMaxListedRefusals) + ".";
  return korvo::basic::MessageCompile(-1, 0, korvo::basic::kError, more);
}

}  // namespace

void KorvoConnectionManager::reportRefusal(const std::string& text) {
  std::lock_guard<std::mutex> lock(refusalMutex);
  if (refusalsListed < kMaxListedRefusals) {
    ++refusalsListed;
    korvo::logError(text);
    addError(-1, text);
    return;
  }
  // A server that asks without end must not grow the report (or the log)
  // without end: one line counts the rest, kept up to date in its place.
  ++refusalsCounted;
  if (refusalsCounted == 1) {
    korvo::logError("Further refusals of the server's file requests are counted, not listed.");
  } else if (collector.Replace(kNoSource, unlistedRefusals(refusalsCounted - 1),
                               unlistedRefusals(refusalsCounted))) {
    return;
  }
  collector.Add(kNoSource, unlistedRefusals(refusalsCounted));
}

void KorvoConnectionManager::clearReport() {
  std::lock_guard<std::mutex> lock(refusalMutex);
  collector.clear();
  refusalsListed = 0;
  refusalsCounted = 0;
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
  // Every address the name has, IPv4 and IPv6 alike, tried in the resolver's
  // order until one takes the connection. A literal address is not looked up.
  const tcp::resolver::results_type results =
      resolver.resolve(env.server, env.port, tcp::resolver::numeric_service, ec);
  if (ec) throw boost::system::system_error(ec, "resolve");

  socket = std::make_unique<tcp::socket>(ioContext);
  boost::system::error_code lastError = boost::asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    socket->close(ignored);
    socket->open(entry.endpoint().protocol(), lastError);
    if (lastError) continue;
    connectBounded(entry.endpoint(), lastError);
    if (!lastError) {
      enableKeepAlive(*socket);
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
  writeAll(preamble.data(), ec);  // a failed write shows in the greeting

  unsigned char greeting[kGreetingReadSize];
  const std::size_t n = readSome(boost::asio::buffer(greeting), ec, deadlineFromNow());
  connectionStatus = kGreetingUnread;
  if (!ec && n >= 18) connectionStatus = static_cast<signed char>(greeting[17]);
  if (connectionStatus != kGreetingAccepted) {
    const std::string reason = greetingReason(greeting, ec ? 0 : n);
    if (!reason.empty()) {
      korvo::logError("The server refused the connection: " + reason);
      addError(1, "The server refused the connection: " + reason);
    }
  }
  return connectionStatus == kGreetingAccepted;
}

void KorvoConnectionManager::send(TMessage* message) {
  requireOpen(socket);
  // The frame storage is kept between messages, so answers of the same size
  // (file pieces) are built without allocating.
  messageBuild.createMessage(*message, sendFrame);
  const std::size_t size = sendFrame.size();
  boost::system::error_code ec;
  const std::size_t written = writeAll(boost::asio::buffer(sendFrame), ec);
  if (ec) throw boost::system::system_error(ec);
  if (written == 0 && size > 0) throwConnectionEnded();
  // A large request (a whole source, say) does not keep its memory.
  if (sendFrame.capacity() > kKeptSendFrameSize) std::vector<char>().swap(sendFrame);
  if (!message->getMsgEnd()) internalManager();
}

std::size_t KorvoConnectionManager::readPiece(std::size_t limit, Deadline deadline) {
  requireOpen(socket);
  boost::system::error_code ec;
  const std::size_t n = readSome(receiveBuffer.prepare(limit), ec, deadline);
  if (ec == boost::asio::error::eof || (!ec && n == 0)) throwConnectionEnded();
  if (ec) throw boost::system::system_error(ec);
  receiveBuffer.commit(n);
  return n;
}

void KorvoConnectionManager::connectBounded(const tcp::endpoint& endpoint,
                                            boost::system::error_code& ec) {
  if (waitLimitMs < 0) {
    socket->connect(endpoint, ec);
    return;
  }
  // With a limit the socket stays non-blocking for its whole life; every wait
  // is a poll() with the limit.
  socket->non_blocking(true, ec);
  if (ec) return;
  socket->connect(endpoint, ec);
  if (ec != boost::asio::error::in_progress && ec != boost::asio::error::would_block) return;
  awaitSocket(POLLOUT, "Could not connect to the server", deadlineFromNow());
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    error = errno;
  ec = boost::system::error_code(error, boost::system::system_category());
}

void KorvoConnectionManager::awaitSocket(short events, const char* waitingFor, Deadline deadline) {
  pollfd entry{socket->native_handle(), events, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Rounded up, so that a wait ends only once the deadline has passed.
    const int timeout = left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
    const int ready = timeout == 0 ? 0 : ::poll(&entry, 1, timeout);
    if (ready > 0) return;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw boost::system::system_error(errno, boost::system::system_category());
    throw ServerTimeout(std::string(waitingFor) + " within " + std::to_string(waitLimitMs / 1000) +
                        " s (PLEXAC_TIMEOUT)");
  }
}

std::size_t KorvoConnectionManager::readSome(boost::asio::mutable_buffer buffer,
                                             boost::system::error_code& ec, Deadline deadline) {
  if (waitLimitMs < 0) return socket->read_some(buffer, ec);
  for (;;) {
    const std::size_t n = socket->read_some(buffer, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
    awaitSocket(POLLIN, "No answer from the server", deadline);
  }
}

std::size_t KorvoConnectionManager::writeAll(boost::asio::const_buffer buffer,
                                             boost::system::error_code& ec) {
  if (waitLimitMs < 0) return boost::asio::write(*socket, buffer, ec);
  const Deadline deadline = deadlineFromNow();
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = socket->write_some(buffer + done, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      awaitSocket(POLLOUT, "The server took no data", deadline);
      continue;
    }
    if (ec) break;
    done += n;
  }
  return done;
}

// Reads until the buffer holds one whole frame, then decodes it. The first read
// asks for one piece; once the frame length is known, every further read asks
// for at most the bytes the frame still lacks, so a read never runs into the
// next frame. A frame that arrives whole in one piece needs no further read.
// With a wait limit, the whole frame must have arrived within it: a server
// that sends a byte now and then cannot stretch the wait.
std::unique_ptr<TReceiveMessage> KorvoConnectionManager::receive() {
  const Deadline deadline = deadlineFromNow();
  // Replies to requests sent ahead may be here already, read with an earlier one.
  if (receiveBuffer.size() == 0) readPiece(receivePieceSize, deadline);
  for (;;) {
    const std::size_t have = receiveBuffer.size();
    if (have < kFrameLengthSize) {
      readPiece(receivePieceSize, deadline);
      continue;
    }
    const uint32_t frameLength = peekUInt32(receiveBuffer);
    if (frameLength > kMaxFrameLength)
      throwProtocolError("frame length " + std::to_string(frameLength) + " exceeds the limit");
    const std::size_t total = kFrameLengthSize + frameLength;
    if (have >= total) break;
    readPiece(std::min(receivePieceSize, total - have), deadline);
  }
  // A reply is left at its body: the message less its component and id.
  const auto* head = static_cast<const unsigned char*>(receiveBuffer.data().data());
  const uint32_t messageLength = boost::endian::load_big_u32(head + 10);
  replyBodySize = messageLength >= 4 ? messageLength - 4 : 0;
  return messageBuild.createReadMsg(receiveBuffer);
}

void KorvoConnectionManager::internalManager() {
  for (;;) {
    const std::unique_ptr<TReceiveMessage> message = receive();
    if (!message) return;
    execMessage(message.get());
    if (message->needResponse()) respondMessage(message.get());
  }
}

bool KorvoConnectionManager::execMessage(TReceiveMessage* message) {
  return message->execMessage(files);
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

void KorvoConnectionManager::sendAhead(const std::vector<TSendMessage*>& requests) {
  requireOpen(socket);
  aheadFrames.clear();
  for (TSendMessage* request : requests) {
    if (request->getMsgEnd() || !request->hasResponse)
      throw std::logic_error("only requests that await a reply can be sent ahead");
    messageBuild.createMessage(*request, sendFrame);
    aheadFrames.insert(aheadFrames.end(), sendFrame.begin(), sendFrame.end());
  }
  if (aheadFrames.empty()) return;
  boost::system::error_code ec;
  const std::size_t written = writeAll(boost::asio::buffer(aheadFrames), ec);
  if (ec) throw boost::system::system_error(ec);
  if (written == 0) throwConnectionEnded();
  if (aheadFrames.capacity() > kKeptSendFrameSize) std::vector<char>().swap(aheadFrames);
  if (sendFrame.capacity() > kKeptSendFrameSize) std::vector<char>().swap(sendFrame);
}

void KorvoConnectionManager::readReply(TSendMessage* request) {
  internalManager();
  // The reply is matched to its request by order alone: it must be exactly
  // what the request reads, or the replies that follow belong to other requests.
  const std::size_t expected = replyBodySize;
  const std::size_t before = receiveBuffer.size();
  std::istream reply(&receiveBuffer);
  request->readFromStream(reply);
  const std::size_t read = before - receiveBuffer.size();
  if (read != expected)
    throwProtocolError("a reply of " + std::to_string(expected) +
                       " bytes came where the reply to " + "a request sent ahead takes " +
                       std::to_string(read) + ": the server answered another request");
}

void KorvoConnectionManager::close() {
  if (isConnected()) {
    // The close notice is a courtesy: when the server has already gone, the
    // connection ends all the same and the task still reports its outcome.
    try {
      MessageNullMsg notice(component());
      respondMessage(&notice);
    } catch (const boost::system::system_error& e) {
      korvo::logError(std::string("Close notice not sent: ") + e.what());
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  // The server's files go with its connection.
  files.closeAll();
  if (stateStore != nullptr) stateStore->save();
}

}  // namespace korvo::lib_base
