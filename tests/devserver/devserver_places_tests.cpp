// plexa-devserver's own limits against clients that take places and stay
// silent: the cap per client address, the deadlines for the first request and
// for each frame, and the greeting with a reason that a full server sends,
// which the real plexac shows in its report.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver_client.h"

using namespace devserver_test;
namespace kd = korvo::devserver;
using boost::asio::ip::tcp;

namespace {

struct Greeted {
  std::unique_ptr<tcp::socket> socket;
  int status = -1;
  std::string reason;  // text after the status byte, up to its NUL
};

// Connects from `source` (a loopback address) to the server, sends the
// preamble and reads the greeting; nullopt when `source` cannot be bound.
std::optional<Greeted> greet(boost::asio::io_context& io, int port, const std::string& source) {
  Greeted g;
  g.socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code ec;
  g.socket->open(tcp::v4());
  g.socket->bind(tcp::endpoint(boost::asio::ip::make_address(source), 0), ec);
  if (ec) return std::nullopt;
  g.socket->connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  kd::writeRaw(*g.socket, preamble());
  Bytes greeting;
  // The greeting is 18 bytes, or more with a reason that ends in a NUL.
  for (int reads = 0; reads < 100; ++reads) {
    const bool complete = greeting.size() >= 18 &&
                          (greeting[17] == 0 || (greeting.size() > 18 && greeting.back() == 0));
    if (complete || !readableSoon(g.socket->native_handle())) break;
    std::uint8_t piece[600];
    const std::size_t got = g.socket->read_some(boost::asio::buffer(piece), ec);
    if (ec) break;
    greeting.insert(greeting.end(), piece, piece + got);
  }
  if (greeting.size() >= 18) g.status = greeting[17];
  if (greeting.size() > 18) g.reason.assign(greeting.begin() + 18, greeting.end() - 1);
  return g;
}

// True when the server has closed the connection by now.
bool closedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  const ssize_t got = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Sends `frame` one byte every 200 ms, for at most 10 s; returns the bytes
// sent before the server closed the connection (the whole frame when it never did).
std::size_t dribble(tcp::socket& socket, const Bytes& frame) {
  const int fd = socket.native_handle();
  for (std::size_t sent = 0; sent < frame.size() && sent < 50; ++sent) {
    if (closedNow(fd) || ::send(fd, &frame[sent], 1, MSG_NOSIGNAL) != 1) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::min<std::size_t>(frame.size(), 50);
}

Bytes loginFrame() {
  return kd::encodeFrame(1, kLogin, kd::BodyWriter().string("ENV").string("admin").string(""));
}

// plexac compiling one good source against the server: exit status and output.
plexa_test::ProcessResult runPlexac(const plexa_test::TempDir& dir, int port) {
  const std::string src = dir.file("src");
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dir.file("client-tmp"));
  plexa_test::writeFile(src + "/A.prw", "Function A()\nReturn\n");
  return plexa_test::runProcess(
      {PLEXAC_BIN, "--server", "127.0.0.1", "--port", std::to_string(port), "--enviroment", "ENV",
       "--user", "admin", "--passwordEmpty", "--compileFolder", src, "--include", src},
      {{"TMPDIR", dir.file("client-tmp")}}, std::chrono::seconds(120), dir.path());
}

TEST(DevServerPlaces, FortySilentConnectionsFromOneAddressLeaveRoomForARealClient) {
  plexa_test::TempDir dir;
  // The silent connections would stay for the whole test: only the cap per address helps.
  RunningServer server(writeConfig(dir, "loginTimeoutSeconds = 600\n"));
  boost::asio::io_context io;
  std::vector<Greeted> silent;
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    std::optional<Greeted> g = greet(io, server.port(), "127.0.0.2");
    if (!g) GTEST_SKIP() << "127.0.0.2 cannot be bound on this machine";
    if (g->status == 0) {
      ++accepted;
    } else {
      EXPECT_EQ(g->status, 2) << "connection " << i;
      EXPECT_EQ(g->reason,
                "plexa-devserver is full for 127.0.0.2 (maxConnectionsPerAddress 8 reached); "
                "try again later.")
          << "connection " << i;
    }
    silent.push_back(std::move(*g));
  }
  EXPECT_EQ(accepted, 8);

  const plexa_test::ProcessResult run = runPlexac(dir, server.port());
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("{\"msgs\":[]}"), std::string::npos) << run.out;
}

TEST(DevServerPlaces, AFullServerGivesItsReasonToTheClientsReport) {
  plexa_test::TempDir dir;
  RunningServer server(writeConfig(dir, "maxConnections = 1\nloginTimeoutSeconds = 600\n"));
  WireClient holder(server.port());
  ASSERT_EQ(holder.greetingStatus(), 0);

  const plexa_test::ProcessResult run = runPlexac(dir, server.port());
  EXPECT_NE(run.exitCode, 0) << run.out;
  // The usual "Can't connect to server:" record stays; the server's reason joins it.
  EXPECT_NE(run.out.find("\"Message\":\"The server refused the connection: plexa-devserver is full "
                         "(maxConnections 1 reached); try again later.\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"Message\":\"Can't connect to server:connections disabled.\""),
            std::string::npos)
      << run.out;

  // Once the place is free again the client gets in.
  holder.closeNotice();
  ASSERT_TRUE(holder.serverClosed());
  plexa_test::ProcessResult again;
  for (int attempt = 0; attempt < 50;
       ++attempt) {  // the server frees the place as the session ends
    again = runPlexac(dir, server.port());
    if (again.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

TEST(DevServerPlaces, SilentAndDribblingConnectionsAreClosedByTheirDeadlines) {
  plexa_test::TempDir dir;
  RunningServer server(
      writeConfig(dir, "maxConnections = 3\nloginTimeoutSeconds = 1\nframeTimeoutSeconds = 1\n"));
  const Bytes login = loginFrame();
  // A long frame, which would take 30 s at the dribble's pace.
  const Bytes longRequest =
      kd::encodeFrame(1, kTmpDir, kd::BodyWriter().string(std::string(150, 'E')));

  // Greets, then says nothing: the idle time-out (900 s) is not what ends it.
  WireClient silent(server.port());
  // Greets, then sends its login one byte at a time.
  WireClient slowLogin(server.port());
  // Logs in, then sends a request one byte at a time.
  WireClient slowRequest(server.port());
  ASSERT_EQ(slowRequest.request(kLogin, Bytes(login.begin() + 18, login.end())),
            kd::hexBytes("01 07 30 00"));

  std::size_t loginSent = 0, requestSent = 0;
  std::thread a([&] { loginSent = dribble(slowLogin.socket(), login); });
  std::thread b([&] { requestSent = dribble(slowRequest.socket(), longRequest); });
  a.join();
  b.join();
  EXPECT_TRUE(silent.serverClosed());
  EXPECT_LT(loginSent, login.size());
  EXPECT_LT(requestSent, 20u);  // about 1 s of bytes, far from the whole frame

  // Their places are free: a real client is served.
  const plexa_test::ProcessResult run = runPlexac(dir, server.port());
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
