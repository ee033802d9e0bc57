// Time to receive one frame of a given size over loopback, for several socket
// read sizes. A local server thread answers every small trigger frame with one
// reply frame, so exactly one frame is in flight, as in the real protocol.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvo_connection_manager.h"

namespace {

using boost::asio::ip::tcp;
using korvo::lib_base::KorvoConnectionManager;

std::vector<uint8_t> replyFrame(std::size_t frameSize) {
  std::vector<uint8_t> f(frameSize, 'x');
  const uint32_t n = static_cast<uint32_t>(frameSize - 4);
  const uint32_t l = n - 10;
  auto put32 = [&f](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, n);
  f[4] = 0xAB;
  f[5] = 0x21;
  put32(6, n);
  put32(10, l);
  f[14] = 0x00;
  f[15] = 0x01;
  f[16] = 0xC1;
  f[17] = 0x6E;
  return f;
}

// Accepts one connection, takes the preamble, greets, then answers each
// 18-byte trigger with the reply frame until the client goes away.
class ReplyServer {
 public:
  explicit ReplyServer(std::size_t frameSize)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        frame_(replyFrame(frameSize)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReplyServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void run() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    s.set_option(tcp::no_delay(true), ec);
    std::array<uint8_t, 134> preamble{};
    boost::asio::read(s, boost::asio::buffer(preamble), ec);
    if (ec) return;
    std::array<uint8_t, 18> greeting{};
    boost::asio::write(s, boost::asio::buffer(greeting), ec);
    std::array<uint8_t, 18> trigger{};
    while (!ec) {
      boost::asio::read(s, boost::asio::buffer(trigger), ec);
      if (ec) break;
      boost::asio::write(s, boost::asio::buffer(frame_), ec);
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<uint8_t> frame_;
  std::thread thread_;
};

class BenchConnection : public KorvoConnectionManager {
 public:
  using KorvoConnectionManager::KorvoConnectionManager;
  void roundTrip() {
    static const std::array<uint8_t, 18> trigger{0,    0, 0, 0x0E, 0xAB, 0x21, 0, 0,    0,
                                                 0x0E, 0, 0, 0,    4,    0,    1, 0x84, 0x51};
    boost::asio::write(*socket, boost::asio::buffer(trigger));
    std::unique_ptr<korvo::lib_base::TReceiveMessage> message(receive());
    receiveBuffer.consume(receiveBuffer.size());
  }
};

void BM_ReceiveFrame(benchmark::State& state) {
  const std::size_t pieceSize = static_cast<std::size_t>(state.range(0));
  const std::size_t frameSize = static_cast<std::size_t>(state.range(1));
  ReplyServer server(frameSize);
  korvo::compile::EnvironmentInfo env;
  env.server = "127.0.0.1";
  env.port = server.port();
  env.serverVersion = "131227A";
  BenchConnection connection(env);
  connection.setReceivePieceSize(pieceSize);
  if (!connection.start()) {
    state.SkipWithError("could not connect to the local server");
    return;
  }
  for (auto _ : state) connection.roundTrip();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frameSize));
}

BENCHMARK(BM_ReceiveFrame)
    ->ArgNames({"piece", "frame"})
    ->ArgsProduct({{512, 4096, 16384, 65536}, {300, 32786, 1 << 20}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
