// The scriptable test peer, driven by a plain loopback client socket.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "preamble_bytes.h"
#include "test_peer.h"
#include "test_support.h"

namespace ds = korvo::devserver;
using ds::Bytes;
using ds::hexBytes;
using ds::TestPeer;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;

using peer_test::preambleBytes;

// A blocking loopback client whose every read is bounded by a time limit.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(ds::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }

  void send(const Bytes& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void sendFrame(std::uint16_t id, const Bytes& body) { send(ds::encodeFrame(1, id, body)); }

  // Reads once (up to max bytes); empty on end of stream; throws on timeout.
  Bytes readSome(std::size_t max = 4096, std::chrono::milliseconds timeout = kWait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) throw std::runtime_error("read timed out");
    Bytes buf(max);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return {};
    if (ec) throw boost::system::system_error(ec);
    buf.resize(n);
    ++reads_;
    return buf;
  }

  Bytes readExactly(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      Bytes piece = readSome(n - out.size());
      if (piece.empty())
        throw std::runtime_error("end of stream after " + std::to_string(out.size()));
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  Bytes readToEnd() {
    Bytes out;
    for (int i = 0; i < 10000; ++i) {
      Bytes piece = readSome();
      if (piece.empty()) return out;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    throw std::runtime_error("stream did not end");
  }

  // Preamble out, default 18-byte greeting in.
  Bytes handshake(const Bytes& preamble = preambleBytes()) {
    send(preamble);
    return readExactly(18);
  }

  // One whole frame, decoded.
  ds::Frame readFrame() {
    const Bytes head = readExactly(4);
    const std::uint32_t n = ds::BodyReader(head).uint32();
    const Bytes rest = readExactly(n);
    ds::BodyReader r(rest);
    EXPECT_EQ(r.uint16(), ds::kSignature);
    r.uint32();
    r.uint32();
    ds::Frame f;
    f.component = r.uint16();
    f.id = r.uint16();
    f.body = r.rest();
    return f;
  }

  int reads() const { return reads_; }

 private:
  boost::asio::io_context io_;
  ds::tcp::socket socket_;
  int reads_ = 0;
};

class TestPeerTest : public ::testing::Test {
 protected:
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

}  // namespace

TEST_F(TestPeerTest, RecordsThePreambleAndGreets) {
  TestPeer peer;
  Client c(peer.port());
  const Bytes greeting = c.handshake(preambleBytes("alice", "box7", 5));
  EXPECT_EQ(greeting, Bytes(18, 0));
  ASSERT_TRUE(peer.waitForConnections(1, kWait));
  const auto preambles = peer.preambles();
  ASSERT_EQ(preambles.size(), 1u);
  EXPECT_TRUE(preambles[0].valid) << preambles[0].problem;
  EXPECT_EQ(preambles[0].user, "alice");
  EXPECT_EQ(preambles[0].host, "box7");
  EXPECT_EQ(preambles[0].connectionType, 5);
  EXPECT_EQ(preambles[0].timestamp, "20131227104539");
  EXPECT_TRUE(peer.errors().empty());
}

TEST_F(TestPeerTest, SendsTheConfiguredGreeting) {
  struct Case {
    const char* name;
    Bytes greeting;
  };
  const Case cases[] = {
      {"status 10", ds::makeGreeting(10)},
      {"status 2, long block", ds::makeGreeting(2, 540)},
      {"17 bytes", Bytes(17, 0x55)},
  };
  for (const Case& k : cases) {
    TestPeer::Options o;
    o.greeting = k.greeting;
    o.closeAfterGreeting = true;
    TestPeer peer(o);
    Client c(peer.port());
    c.send(preambleBytes());
    EXPECT_EQ(c.readToEnd(), k.greeting) << k.name;
  }
}

TEST_F(TestPeerTest, ReplaysScriptedReplies) {
  TestPeer peer;
  peer.on(0x0051).reply(hexBytes("01 07 30 00"));
  peer.on(0x8143).replyWithId(ds::kReplyId,
                              ds::BodyWriter().byte(1).int32(0).string("ok").int32(0));
  peer.on(0x8143).reply(hexBytes("00"));
  Client c(peer.port());
  c.handshake();

  c.sendFrame(0x0051, ds::BodyWriter().string("env").string("admin").string("pw"));
  ds::Frame f = c.readFrame();
  EXPECT_EQ(f.id, ds::kAnswerId);
  EXPECT_EQ(f.component, 1);
  EXPECT_EQ(f.body, hexBytes("01 07 30 00"));

  c.sendFrame(0x8143, {});
  f = c.readFrame();
  EXPECT_EQ(f.id, ds::kReplyId);
  EXPECT_EQ(f.body, hexBytes("01 00 00 00 00 6F 6B 00 00 00 00 00"));

  // The second exchange for the same id comes next, in script order.
  c.sendFrame(0x8143, {});
  EXPECT_EQ(c.readFrame().body, hexBytes("00"));
  EXPECT_TRUE(peer.scriptDone());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, 0x0051);
  ds::BodyReader r(requests[0].body);
  EXPECT_EQ(r.string(), "env");
  EXPECT_EQ(r.string(), "admin");
  EXPECT_EQ(r.string(), "pw");
  EXPECT_TRUE(peer.errors().empty());
}

TEST_F(TestPeerTest, AnyAndPersistentExchangesAndAutoReplies) {
  TestPeer peer;
  peer.on(0x8452).reply(hexBytes("01")).always();
  peer.onAny().reply(hexBytes("AA"));
  peer.autoReply(0x9000, hexBytes("BB"));
  Client c(peer.port());
  c.handshake();

  const struct {
    std::uint16_t id;
    const char* reply;
  } steps[] = {
      {0x8452, "01"},          {0x8452, "01"},  // persistent entry, matched twice
      {0x0001, "AA"},                           // the "any" entry, used once
      {0x9000, "BB"},                           // auto-reply table
      {0x0051, "01 07 30 00"},                  // standard login reply
  };
  for (const auto& s : steps) {
    c.sendFrame(s.id, {});
    EXPECT_EQ(c.readFrame().body, hexBytes(s.reply)) << std::hex << s.id;
  }
  EXPECT_TRUE(peer.scriptDone());
  EXPECT_TRUE(peer.unexpected().empty());
}

TEST_F(TestPeerTest, UnscriptedRequestGetsEmptyReplyAndIsReported) {
  TestPeer::Options o;
  o.standardReplies = false;
  TestPeer peer(o);
  Client c(peer.port());
  c.handshake();
  c.sendFrame(0x0051, hexBytes("00"));
  const ds::Frame f = c.readFrame();
  EXPECT_EQ(f.id, ds::kAnswerId);
  EXPECT_TRUE(f.body.empty());
  EXPECT_EQ(peer.unexpected(), std::vector<std::uint16_t>{0x0051});
  EXPECT_FALSE(peer.errors().empty());
}

TEST_F(TestPeerTest, AnswersAndNoticesFromTheClientAreNotReplied) {
  TestPeer peer;
  peer.on(0x8148).reply(hexBytes("42"));
  Client c(peer.port());
  c.handshake();
  c.sendFrame(ds::kAnswerId, {});  // e.g. a close notice: end bit set
  c.sendFrame(0x4001, hexBytes("01"));
  c.sendFrame(0x8148, hexBytes("00"));
  // The first frame the client gets is the reply to its request.
  EXPECT_EQ(c.readFrame().body, hexBytes("42"));
  ASSERT_TRUE(peer.waitForFrames(3, kWait));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(peer.unexpected().empty());
}

TEST_F(TestPeerTest, IssuesServerRequestsAndRecordsTheAnswers) {
  TestPeer peer;
  peer.on(0x8444)
      .serverRequest(ds::fileCreateRequest("l:/tmp/p.ptm"))
      .serverRequest(ds::fileWriteRequest(1, Bytes{'p', 't', 'm'}))
      .thenReply(ds::BodyWriter().byte(1));
  Client c(peer.port());
  c.handshake();
  c.sendFrame(0x8444, ds::BodyWriter().string("env").string("\\tmp").string("L:/tmp").int32(3));

  ds::Frame create = c.readFrame();
  EXPECT_EQ(create.id, ds::kIdFileCreate);
  ds::BodyReader cr(create.body);
  EXPECT_EQ(cr.string(), "l:/tmp/p.ptm");
  EXPECT_EQ(cr.string(), "");
  c.send(ds::encodeFrame(create.component, ds::kAnswerId, ds::BodyWriter().int32(1)));

  ds::Frame write = c.readFrame();
  EXPECT_EQ(write.id, ds::kIdFileWrite);
  ds::BodyReader wr(write.body);
  EXPECT_EQ(wr.int32(), 1);
  EXPECT_EQ(wr.bufferText(), "ptm");
  c.send(ds::encodeFrame(1, ds::kAnswerId, ds::BodyWriter().int32(3)));

  const ds::Frame reply = c.readFrame();
  EXPECT_EQ(reply.id, ds::kAnswerId);
  EXPECT_EQ(reply.body, hexBytes("01"));

  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, hexBytes("00 00 00 01"));
  EXPECT_EQ(answers[1].body, hexBytes("00 00 00 03"));
  EXPECT_EQ(peer.requests().size(), 1u);
}

// A client that sent requests ahead of the answer to a server request: the
// peer keeps them, records the answer as the answer, and serves them after
// the request it was working on, in the order they came.
TEST_F(TestPeerTest, RequestsSentAheadOfAnAnswerAreServedAfterIt) {
  TestPeer peer;
  peer.on(0x8452).serverRequest(ds::dbgIdleRequest(7)).thenReply(ds::BodyWriter().byte(1));
  peer.on(0x8452).reply(ds::BodyWriter().byte(0));
  peer.on(0x8452).reply(ds::BodyWriter().byte(1));
  Client c(peer.port());
  c.handshake();
  c.sendFrame(0x8452, ds::BodyWriter().string("A.PRW").uint32(1));
  const ds::Frame idle = c.readFrame();
  EXPECT_EQ(idle.component, 7);
  // Two more requests before the answer.
  c.sendFrame(0x8452, ds::BodyWriter().string("B.PRW").uint32(2));
  c.sendFrame(0x8452, ds::BodyWriter().string("C.PRW").uint32(3));
  c.send(ds::encodeFrame(idle.component, ds::kAnswerId, ds::BodyWriter().byte('0')));

  for (const char* body : {"01", "00", "01"}) {
    const ds::Frame reply = c.readFrame();
    EXPECT_EQ(reply.id, ds::kAnswerId);
    EXPECT_EQ(reply.body, hexBytes(body));
  }
  const auto answers = peer.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].component, 7);
  EXPECT_EQ(answers[0].body, hexBytes("30"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ds::BodyReader r(requests[i].body);
    EXPECT_EQ(r.string(), std::string(1, static_cast<char>('A' + i)) + ".PRW");
  }
  EXPECT_TRUE(peer.scriptDone());
  EXPECT_TRUE(peer.errors().empty());
}

TEST_F(TestPeerTest, SplitReplyArrivesWholeInSeveralPieces) {
  TestPeer peer;
  const Bytes body = ds::fillerBody(300, 'q');
  peer.on(0x8430).reply(body).split(100, 50ms);
  Client c(peer.port());
  c.handshake();
  c.sendFrame(0x8430, {});
  const int before = c.reads();
  const ds::Frame f = c.readFrame();
  EXPECT_EQ(f.body, body);
  EXPECT_GE(c.reads() - before, 2);
}

TEST_F(TestPeerTest, LargeFramesHaveTheirExactSize) {
  for (std::size_t size : {std::size_t(512), std::size_t(2000)}) {
    TestPeer peer;
    peer.on(0x814B).reply(ds::fillerBody(size));
    peer.on(0x8148).reply(hexBytes("07"));
    Client c(peer.port());
    c.handshake();
    c.sendFrame(0x814B, {});
    const Bytes head = c.readExactly(4);
    const std::uint32_t n = ds::BodyReader(head).uint32();
    EXPECT_EQ(n + 4, size);
    const Bytes rest = c.readExactly(n);
    EXPECT_EQ(Bytes(rest.end() - 2, rest.end()), Bytes(2, 'x'));
    // The stream stays aligned: the next reply starts right after.
    c.sendFrame(0x8148, {});
    EXPECT_EQ(c.readFrame().body, hexBytes("07")) << size;
  }
}

TEST_F(TestPeerTest, InjectsFaultyBytes) {
  struct Case {
    const char* name;
    std::function<void(ds::Exchange&)> script;
    Bytes expected;
  };
  const Case cases[] = {
      {"wrong signature", [](ds::Exchange& e) { e.replyBadSignature(hexBytes("01")); },
       hexBytes("00 00 00 0F DE AD 00 00 00 0F 00 00 00 05 00 01 C1 6E 01")},
      {"unknown id, then reply",
       [](ds::Exchange& e) {
         e.notice(ds::Frame{1, 0x7777, {}}).reply({});
       },
       [] {
         Bytes b = ds::encodeFrame(1, 0x7777, {});
         Bytes r = ds::encodeFrame(1, ds::kAnswerId, {});
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"oversized length", [](ds::Exchange& e) { e.raw(ds::frameHeaderOnly(0x7FFFFFF0)); },
       hexBytes("7F FF FF F0 AB 21 7F FF FF F0 7F FF FF E6")},
      {"raw bytes then close", [](ds::Exchange& e) { e.raw(hexBytes("01 02")).closeConnection(); },
       hexBytes("01 02")},
  };
  for (const Case& k : cases) {
    TestPeer peer;
    k.script(peer.on(0x8153));
    Client c(peer.port());
    c.handshake();
    c.sendFrame(0x8153, {});
    EXPECT_EQ(ds::toHex(c.readExactly(k.expected.size())), ds::toHex(k.expected)) << k.name;
  }
}

TEST_F(TestPeerTest, ClosesWhileTheRequestWaits) {
  TestPeer peer;
  peer.on(0x8153).pause(20ms).closeConnection();
  Client c(peer.port());
  c.handshake();
  c.sendFrame(0x8153, {});
  EXPECT_TRUE(c.readToEnd().empty());
  EXPECT_TRUE(peer.waitForClosedConnections(1, kWait));
  EXPECT_TRUE(peer.errors().empty());
}

TEST_F(TestPeerTest, RefusesAnOversizedFrameFromTheClient) {
  TestPeer peer;
  Client c(peer.port());
  c.handshake();
  c.send(ds::frameHeaderOnly(0x7FFFFFF0));
  // The peer drops the connection without waiting for two gigabytes.
  EXPECT_TRUE(c.readToEnd().empty());
  ASSERT_TRUE(peer.waitForClosedConnections(1, kWait));
  const auto errors = peer.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("above limit"), std::string::npos) << errors[0];
  EXPECT_TRUE(peer.frames().empty());
}

TEST_F(TestPeerTest, RecordsEachConnectionSeparately) {
  TestPeer peer;
  {
    Client a(peer.port());
    a.handshake(preambleBytes("one"));
    a.sendFrame(0x8148, {});
    a.readFrame();
  }
  ASSERT_TRUE(peer.waitForClosedConnections(1, kWait));
  Client b(peer.port());
  b.handshake(preambleBytes("two"));
  b.sendFrame(0x8148, {});
  b.readFrame();
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].connection, 0u);
  EXPECT_EQ(received[1].connection, 1u);
  const auto preambles = peer.preambles();
  ASSERT_EQ(preambles.size(), 2u);
  EXPECT_EQ(preambles[1].user, "two");
}

TEST_F(TestPeerTest, WaitsAreBounded) {
  TestPeer peer;
  EXPECT_FALSE(peer.waitForConnections(1, 50ms));
  EXPECT_FALSE(peer.waitForFrames(1, 50ms));
  EXPECT_FALSE(peer.waitForFrame(0x0051, 50ms));
  EXPECT_FALSE(peer.waitForClosedConnections(1, 50ms));
}

TEST_F(TestPeerTest, StopsWhileClientsAndScriptsAreBlocked) {
  // One client sits in a long scripted pause, another never sends its
  // preamble, a third waits for an answer to a server request that never
  // comes: destruction must still end promptly.
  auto peer = std::make_shared<TestPeer>();
  peer->on(0x8153).pause(1h).reply({});
  peer->on(0x8143).serverRequest(ds::dbgIdleRequest()).reply({});
  Client paused(peer->port());
  paused.handshake();
  paused.sendFrame(0x8153, {});
  Client silent(peer->port());
  Client asked(peer->port());
  asked.handshake();
  asked.sendFrame(0x8143, {});
  EXPECT_EQ(asked.readFrame().id, ds::kIdDbgIdle);
  ASSERT_TRUE(peer->waitForConnections(3, kWait));
  ASSERT_TRUE(peer->waitForFrames(2, kWait));

  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([peer = std::move(peer), done]() mutable {
    peer.reset();
    done->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(kWait), std::future_status::ready);
}
