#pragma once
// The raw loopback ask/answer floor of the benchmarks: plain TCP over
// 127.0.0.1 with TCP_NODELAY at both ends and no message handling.
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

// Seconds for `trips` exchanges: the asker writes `ask`, a thread answers each
// one with `answer` as soon as it has read it, and the asker reads the answer.
inline double loopbackExchangeSeconds(const std::vector<char>& ask, const std::vector<char>& answer,
                                      std::size_t trips) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread answerer([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    s.set_option(tcp::no_delay(true));
    std::vector<char> asked(ask.size());
    for (std::size_t i = 0; i < trips; ++i) {
      asio::read(s, asio::buffer(asked));
      asio::write(s, asio::buffer(answer));
    }
  });
  tcp::socket asker(io);
  asker.connect(acceptor.local_endpoint());
  asker.set_option(tcp::no_delay(true));
  std::vector<char> answered(answer.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < trips; ++i) {
    asio::write(asker, asio::buffer(ask));
    asio::read(asker, asio::buffer(answered));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  answerer.join();
  return seconds;
}

}  // namespace bench
