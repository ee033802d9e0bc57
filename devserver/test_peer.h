#pragma once
// TestPeer: an in-process, scriptable server for tests. It listens on
// 127.0.0.1 on a port chosen at run time, records the preamble and every
// frame each client sends, answers with a scripted greeting and follows a
// script of exchanges: for an expected client request it can send server
// requests first (capturing the client's answers), inject faults, and send
// the reply. Requests nobody scripted get a reply from the auto-reply table.
//
//   TestPeer peer;
//   peer.on(0x0051).reply(hexBytes("01 07 30 00"));
//   peer.on(0x8444).serverRequest(fileCreateRequest("l:/tmp/p.ptm"))
//                  .thenReply(BodyWriter().byte(1));
//   ... run the client against peer.port() ...
//   ASSERT_TRUE(peer.waitForFrames(3, std::chrono::seconds(10)));
//   auto frames = peer.frames();
//
// The destructor stops everything (listening socket, connections, threads);
// every wait is bounded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_io.h"
#include "server_request_frames.h"

namespace korvo::devserver {

// Matches any request id in TestPeer::on.
constexpr int kAnyId = -1;

// A body that makes a frame of exactly frameSize bytes (frameSize >= 18).
Bytes fillerBody(std::size_t frameSize, std::uint8_t fill = 'x');
// Frame start announcing a frame length N (and the matching message length),
// with a correct signature and nothing after it: for oversized-length faults.
Bytes frameHeaderOnly(std::uint32_t n);

class TestPeer;

// What the peer does when a matching client request arrives. Built with the
// chainable calls below; the actions run in the order they were added.
class Exchange {
 public:
  // Sends a server request and waits for (records) the client's answer frame.
  Exchange& serverRequest(const Frame& frame);
  Exchange& serverRequest(std::uint16_t id, const Bytes& body);
  // Sends a frame and waits for nothing (unknown ids, unanswered notices).
  Exchange& notice(const Frame& frame);
  // Sends the reply: id 0xC16E (or the given id, e.g. 0x413A); component of the request.
  Exchange& reply(const Bytes& body);
  Exchange& thenReply(const Bytes& body) { return reply(body); }
  Exchange& replyWithId(std::uint16_t id, const Bytes& body);
  // Sends a reply frame whose signature is not 0xAB21.
  Exchange& replyBadSignature(const Bytes& body, std::uint16_t signature = 0xDEAD);
  // Sends bytes as they are.
  Exchange& raw(const Bytes& bytes);
  // Waits before the next action.
  Exchange& pause(std::chrono::milliseconds duration);
  // Waits until the test calls TestPeer::releaseHeld() (or `limit` has
  // passed, so that a failed test still ends) before the next action.
  Exchange& holdUntilReleased(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Closes the connection (the client's request then waits on a closed connection).
  Exchange& closeConnection();
  // Writes every frame of this exchange in pieces of `segment` bytes with a
  // pause between them (TCP_NODELAY is set on every connection).
  Exchange& split(std::size_t segment,
                  std::chrono::milliseconds gap = std::chrono::milliseconds(20));
  // Keeps the exchange in the script: it matches every later request too.
  Exchange& always();

  struct Action {
    enum Kind { kServerRequest, kNotice, kReply, kRaw, kPause, kHold, kClose } kind = kRaw;
    Bytes bytes;                           // frame, raw bytes, or the reply body
    std::uint16_t id = kAnswerId;          // reply id
    std::uint16_t signature = kSignature;  // reply signature
    std::chrono::milliseconds duration{0};
  };

 private:
  friend class TestPeer;
  Exchange(TestPeer* peer, int id) : peer_(peer), id_(id) {}
  Exchange& add(Action a);

  TestPeer* peer_;
  int id_;
  bool always_ = false;
  bool claimed_ = false;
  std::size_t segment_ = 0;
  std::chrono::milliseconds gap_{0};
  std::vector<Action> actions_;
};

class TestPeer {
 public:
  struct Options {
    // Greeting sent after the preamble (default: 18 bytes, status 0 at offset 17).
    Bytes greeting = makeGreeting(0);
    // Close each connection right after the greeting.
    bool closeAfterGreeting = false;
    // Fill the auto-reply table with standardReplies().
    bool standardReplies = true;
    // Frames announcing a larger length are refused (connection closed, error recorded).
    std::uint32_t maxFrameLength = kDefaultMaxFrameLength;
  };

  struct Received {
    std::size_t connection = 0;  // 0 for the first accepted connection
    Frame frame;
    bool answer = false;  // read as the answer to a server request
  };

  TestPeer();
  explicit TestPeer(Options options);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // ---- scripting (call before the client sends the request it is meant for)
  // Appends an exchange for the next request with this id (kAnyId: any request).
  // The first unclaimed exchange in script order whose id matches is used.
  Exchange& on(int id);
  Exchange& onAny() { return on(kAnyId); }
  // Reply body for a request id that no exchange matches.
  void autoReply(std::uint16_t id, const Bytes& body);
  void clearAutoReplies();
  // Greeting for connections accepted from now on.
  void setGreeting(const Bytes& greeting);
  void setGreetingStatus(int status) { setGreeting(makeGreeting(status)); }

  // Replies that let a client run a whole task against the peer: login
  // accepted ("0"), builds started, sources compiled without messages, nothing
  // compiled yet, patches generated/valid/applied, an empty temp directory name.
  static std::map<std::uint16_t, Bytes> standardReplies();

  // ---- records (thread-safe snapshots)
  std::vector<Preamble> preambles() const;
  std::vector<Received> received() const;
  std::vector<Frame> frames() const;        // every frame, in arrival order
  std::vector<Frame> requests() const;      // frames with the end bit clear, not answers
  std::vector<Frame> answers() const;       // answers to server requests, in order
  std::vector<std::string> errors() const;  // malformed input, unexpected requests, I/O failures
  std::vector<std::uint16_t> unexpected() const;  // request ids answered with an empty fallback
  std::size_t connections() const;                // accepted so far
  std::size_t closedConnections() const;          // finished (client closed, fault, error)
  bool scriptDone() const;                        // every non-persistent exchange claimed

  // ---- bounded waits (false on timeout)
  bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForClosedConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  // The first received frame with this id (answers included), waiting up to timeout.
  std::optional<Frame> waitForFrame(std::uint16_t id, std::chrono::milliseconds timeout) const;
  // Lets every exchange held by holdUntilReleased() go on, now and later.
  void releaseHeld();

 private:
  friend class Exchange;
  struct Connection;
  struct Plan {
    std::vector<Exchange::Action> actions;
    std::size_t segment = 0;
    std::chrono::milliseconds gap{0};
  };

  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& conn);
  Plan claim(std::uint16_t id);
  bool runPlan(Connection& conn, const Frame& request, const Plan& plan);
  void send(Connection& conn, const Bytes& bytes, const Plan& plan);
  void record(std::size_t connection, const Frame& frame, bool answer);
  void recordError(const std::string& text);
  bool sleepFor(std::chrono::milliseconds d);     // false when stopping
  bool holdFor(std::chrono::milliseconds limit);  // false when stopping
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const;

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Exchange>> script_;
  std::map<std::uint16_t, Bytes> autoReplies_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<Preamble> preambles_;
  std::vector<Received> received_;
  std::vector<std::string> errors_;
  std::vector<std::uint16_t> unexpected_;
  std::size_t closed_ = 0;
  bool released_ = false;
};

}  // namespace korvo::devserver
