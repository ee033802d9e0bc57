#include "test_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/endian/conversion.hpp>
#include <cstdio>
#include <deque>
#include <stdexcept>

namespace korvo::devserver {
namespace {

std::string idText(std::uint16_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", id);
  return buf;
}

}  // namespace

Bytes fillerBody(std::size_t frameSize, std::uint8_t fill) {
  if (frameSize < kFrameOverhead) throw std::invalid_argument("a frame has at least 18 bytes");
  return Bytes(frameSize - kFrameOverhead, fill);
}

Bytes frameHeaderOnly(std::uint32_t n) {
  BodyWriter w;
  w.uint32(n).uint16(kSignature).uint32(n).uint32(n >= 10 ? n - 10 : 0);
  return w.take();
}

// ---------------------------------------------------------------- Exchange

Exchange& Exchange::add(Action a) {
  std::lock_guard<std::mutex> lock(peer_->mutex_);
  actions_.push_back(std::move(a));
  return *this;
}

Exchange& Exchange::serverRequest(const Frame& frame) {
  Action a;
  a.kind = Action::kServerRequest;
  a.bytes = encodeFrame(frame);
  return add(std::move(a));
}

Exchange& Exchange::serverRequest(std::uint16_t id, const Bytes& body) {
  return serverRequest(Frame{1, id, body});
}

Exchange& Exchange::notice(const Frame& frame) {
  Action a;
  a.kind = Action::kNotice;
  a.bytes = encodeFrame(frame);
  return add(std::move(a));
}

Exchange& Exchange::reply(const Bytes& body) { return replyWithId(kAnswerId, body); }

Exchange& Exchange::replyWithId(std::uint16_t id, const Bytes& body) {
  Action a;
  a.kind = Action::kReply;
  a.bytes = body;
  a.id = id;
  return add(std::move(a));
}

Exchange& Exchange::replyBadSignature(const Bytes& body, std::uint16_t signature) {
  Action a;
  a.kind = Action::kReply;
  a.bytes = body;
  a.signature = signature;
  return add(std::move(a));
}

Exchange& Exchange::raw(const Bytes& bytes) {
  Action a;
  a.kind = Action::kRaw;
  a.bytes = bytes;
  return add(std::move(a));
}

Exchange& Exchange::pause(std::chrono::milliseconds duration) {
  Action a;
  a.kind = Action::kPause;
  a.duration = duration;
  return add(std::move(a));
}

Exchange& Exchange::holdUntilReleased(std::chrono::milliseconds limit) {
  Action a;
  a.kind = Action::kHold;
  a.duration = limit;
  return add(std::move(a));
}

Exchange& Exchange::closeConnection() {
  Action a;
  a.kind = Action::kClose;
  return add(std::move(a));
}

Exchange& Exchange::split(std::size_t segment, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(peer_->mutex_);
  segment_ = segment;
  gap_ = gap;
  return *this;
}

Exchange& Exchange::always() {
  std::lock_guard<std::mutex> lock(peer_->mutex_);
  always_ = true;
  return *this;
}

// --------------------------------------------------------------- TestPeer

struct TestPeer::Connection {
  explicit Connection(boost::asio::io_context& io) : socket(io) {}

  // Requests that a client sent ahead while the peer awaited the answer to a
  // server request: recorded on arrival, served after it.
  std::deque<Frame> waiting;

  // Wakes a thread blocked on the socket; the serving thread closes it.
  void shutdown() {
    std::lock_guard<std::mutex> lock(m);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  void close() {
    std::lock_guard<std::mutex> lock(m);
    if (closed) return;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    closed = true;
  }

  std::size_t index = 0;
  tcp::socket socket;
  std::thread thread;
  std::mutex m;
  bool closed = false;
};

TestPeer::TestPeer() : TestPeer(Options()) {}

TestPeer::TestPeer(Options options) : options_(std::move(options)) {
  if (options_.standardReplies) autoReplies_ = standardReplies();
  io_ = std::make_unique<boost::asio::io_context>();
  acceptor_ = std::make_unique<tcp::acceptor>(
      *io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  port_ = acceptor_->local_endpoint().port();
  acceptThread_ = std::thread(&TestPeer::acceptLoop, this);
}

TestPeer::~TestPeer() {
  stopping_ = true;
  changed_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ec;
  acceptor_->close(ec);
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns = connections_;
  }
  for (auto& c : conns) c->shutdown();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void TestPeer::acceptLoop() {
  while (!stopping_) {
    // Poll with a short period so that stopping never waits on a blocked accept.
    pollfd p{acceptor_->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto conn = std::make_shared<Connection>(*io_);
    boost::system::error_code ec;
    acceptor_->accept(conn->socket, ec);
    if (ec) {
      if (!stopping_) recordError(std::string("accept: ") + ec.message());
      continue;
    }
    conn->socket.set_option(tcp::no_delay(true), ec);
    std::lock_guard<std::mutex> lock(mutex_);
    conn->index = connections_.size();
    connections_.push_back(conn);
    conn->thread = std::thread(&TestPeer::serve, this, conn);
    changed_.notify_all();
  }
}

void TestPeer::serve(const std::shared_ptr<Connection>& conn) {
  const std::string where = "connection " + std::to_string(conn->index) + ": ";
  try {
    Preamble preamble = readPreamble(conn->socket);
    Bytes greeting;
    bool closeAfterGreeting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!preamble.valid) errors_.push_back(where + "bad preamble: " + preamble.problem);
      preambles_.push_back(std::move(preamble));
      greeting = options_.greeting;
      closeAfterGreeting = options_.closeAfterGreeting;
      changed_.notify_all();
    }
    writeRaw(conn->socket, greeting);
    while (!closeAfterGreeting && !stopping_) {
      std::optional<Frame> frame;
      if (!conn->waiting.empty()) {
        frame = std::move(conn->waiting.front());
        conn->waiting.pop_front();
      } else {
        frame = tryReadFrame(conn->socket, options_.maxFrameLength);
        if (!frame) break;
        record(conn->index, *frame, false);
      }
      // Answers and notices (end bit set) are only recorded.
      if (!isRequestId(frame->id)) continue;
      if (!runPlan(*conn, *frame, claim(frame->id))) break;
    }
  } catch (const WireFormatError& e) {
    recordError(where + e.what());
  } catch (const std::exception& e) {
    if (!stopping_) recordError(where + e.what());
  }
  conn->close();
  std::lock_guard<std::mutex> lock(mutex_);
  ++closed_;
  changed_.notify_all();
}

TestPeer::Plan TestPeer::claim(std::uint16_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : script_) {
    if (e->claimed_ || (e->id_ != kAnyId && e->id_ != int(id))) continue;
    if (!e->always_) e->claimed_ = true;
    return Plan{e->actions_, e->segment_, e->gap_};
  }
  Plan plan;
  Exchange::Action a;
  a.kind = Exchange::Action::kReply;
  auto it = autoReplies_.find(id);
  if (it != autoReplies_.end()) {
    a.bytes = it->second;
  } else {
    // Nobody expected this request: answer with an empty body so the client
    // does not wait forever, and make the test see it.
    unexpected_.push_back(id);
    errors_.push_back("unexpected request " + idText(id));
  }
  plan.actions.push_back(std::move(a));
  return plan;
}

bool TestPeer::runPlan(Connection& conn, const Frame& request, const Plan& plan) {
  using Action = Exchange::Action;
  for (const Action& a : plan.actions) {
    switch (a.kind) {
      case Action::kServerRequest: {
        send(conn, a.bytes, plan);
        std::optional<Frame> answer;
        for (;;) {
          answer = tryReadFrame(conn.socket, options_.maxFrameLength);
          // A request the client sent ahead of its answer waits its turn.
          if (!answer || !isRequestId(answer->id)) break;
          record(conn.index, *answer, false);
          conn.waiting.push_back(std::move(*answer));
        }
        if (!answer) {
          recordError("connection " + std::to_string(conn.index) +
                      ": client closed instead of answering a server request");
          return false;
        }
        record(conn.index, *answer, true);
        break;
      }
      case Action::kNotice:
      case Action::kRaw:
        send(conn, a.bytes, plan);
        break;
      case Action::kReply: {
        Bytes frame = encodeFrame(request.component, a.id, a.bytes);
        boost::endian::store_big_u16(&frame[4], a.signature);
        send(conn, frame, plan);
        break;
      }
      case Action::kPause:
        if (!sleepFor(a.duration)) return false;
        break;
      case Action::kHold:
        if (!holdFor(a.duration)) return false;
        break;
      case Action::kClose:
        return false;
    }
  }
  return true;
}

void TestPeer::send(Connection& conn, const Bytes& bytes, const Plan& plan) {
  if (plan.segment == 0 || bytes.size() <= plan.segment) {
    writeRaw(conn.socket, bytes);
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += plan.segment) {
    if (at > 0 && !sleepFor(plan.gap)) return;
    const std::size_t n = std::min(plan.segment, bytes.size() - at);
    writeRaw(conn.socket, Bytes(bytes.begin() + at, bytes.begin() + at + n));
  }
}

void TestPeer::record(std::size_t connection, const Frame& frame, bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(Received{connection, frame, answer});
  changed_.notify_all();
}

void TestPeer::recordError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(text);
  changed_.notify_all();
}

bool TestPeer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, d, [this] { return stopping_.load(); });
  return !stopping_;
}

bool TestPeer::holdFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return released_ || stopping_.load(); });
  return !stopping_;
}

void TestPeer::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

template <class Pred>
bool TestPeer::waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

// --------------------------------------------------------------- scripting

Exchange& TestPeer::on(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::unique_ptr<Exchange>(new Exchange(this, id)));
  return *script_.back();
}

void TestPeer::autoReply(std::uint16_t id, const Bytes& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoReplies_[id] = body;
}

void TestPeer::clearAutoReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  autoReplies_.clear();
}

void TestPeer::setGreeting(const Bytes& greeting) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.greeting = greeting;
}

std::map<std::uint16_t, Bytes> TestPeer::standardReplies() {
  std::map<std::uint16_t, Bytes> r;
  r[0x0051] = BodyWriter().byte(1).byte(7).string("0");           // login accepted
  r[0x8153] = BodyWriter().byte(1).string("").int32(0).int32(0);  // build started
  r[0x8148] = Bytes();                                            // build ended
  r[0x8143] = BodyWriter().byte(1).int32(0).string("").int32(0);  // compiled
  r[0x8453] = BodyWriter().byte(1).string("");                    // 4GL compiled
  r[0x020E] = BodyWriter().byte(1).string("");                    // resource saved
  r[0x8452] = BodyWriter().byte(0);                               // not compiled yet
  r[0x8214] = BodyWriter().byte(1);                               // defragmented
  r[0x814D] = BodyWriter().byte(1).string("");                    // no compile parameters
  r[0x8446] = BodyWriter().string("");                            // temp directory
  r[0x8447] = BodyWriter().byte(1);                               // copied
  r[0x8430] = BodyWriter().byte(0);                               // no INI text
  r[0x000F] = BodyWriter().byte(1).byte('C').string("");          // function ran
  r[0x814B] = BodyWriter().byte(1);                               // patch generated
  r[0x8444] = BodyWriter().byte(1);                               // patch sent
  r[0x0227] = BodyWriter().string("").string("");                 // patch valid
  r[0x8140] = BodyWriter().byte(1);                               // patch applied
  return r;
}

// ----------------------------------------------------------------- records

std::vector<Preamble> TestPeer::preambles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preambles_;
}

std::vector<TestPeer::Received> TestPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<Frame> TestPeer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  for (const Received& r : received_) out.push_back(r.frame);
  return out;
}

std::vector<Frame> TestPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  for (const Received& r : received_) {
    if (!r.answer && isRequestId(r.frame.id)) out.push_back(r.frame);
  }
  return out;
}

std::vector<Frame> TestPeer::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  for (const Received& r : received_) {
    if (r.answer) out.push_back(r.frame);
  }
  return out;
}

std::vector<std::string> TestPeer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::uint16_t> TestPeer::unexpected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

std::size_t TestPeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

std::size_t TestPeer::closedConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool TestPeer::scriptDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::all_of(script_.begin(), script_.end(),
                     [](const std::unique_ptr<Exchange>& e) { return e->always_ || e->claimed_; });
}

bool TestPeer::waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return connections_.size() >= n; });
}

bool TestPeer::waitForClosedConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return closed_ >= n; });
}

bool TestPeer::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return received_.size() >= n; });
}

std::optional<Frame> TestPeer::waitForFrame(std::uint16_t id,
                                            std::chrono::milliseconds timeout) const {
  std::optional<Frame> found;
  waitUntil(timeout, [&] {
    for (const Received& r : received_) {
      if (r.frame.id == id) {
        found = r.frame;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace korvo::devserver
