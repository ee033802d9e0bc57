#pragma once
// A listening socket of the test's own on 127.0.0.1 and a port the system
// picks: what a cloned project could name as its server. Nothing answers on
// it; the test asks whether a connection came and what bytes it brought.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace plexa_test {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Takes the next connection within `limit` and reads what it sends until it
  // is closed or `quiet` passes without a byte. Nothing when no connection
  // came: a connection the client made is in the queue before its connect()
  // returns, so a limit of 0 after the client ended is exact.
  bool accept(std::chrono::milliseconds limit, std::string* received,
              std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    char buffer[4096];
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      if (received != nullptr) received->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace plexa_test
