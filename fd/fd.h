#pragma once
// Fd: one owned file descriptor, closed when the object goes. Every
// descriptor that code of ours opens is held by one, so that no path out of a
// function (an early return, an exception) leaves it open.
#include <unistd.h>

#include <utility>

namespace korvo::fd {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; a negative value holds none.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int operator*() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now; false (errno set) when close() reported a failure, such as
  // a write that did not reach the disk.
  bool close() {
    if (fd_ < 0) return true;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvo::fd
