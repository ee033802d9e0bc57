#include "private_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <vector>

#include "fd.h"

namespace korvo {

namespace {

// An output buffer that writes whole to one descriptor.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(64 * 1024) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  ~DescriptorBuffer() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (!flushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flushBuffer() ? 0 : -1; }

 private:
  bool flushBuffer() {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    bool ok = true;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
  }

  int fd_;
  std::vector<char> buffer_;
};

}  // namespace

struct PrivateOutput::Impl {
  korvo::fd::Fd privateFd;
  korvo::fd::Fd savedFd;  // descriptor 1 as it was, to put back
  DescriptorBuffer* buffer = nullptr;
  std::streambuf* previous = nullptr;
};

PrivateOutput::PrivateOutput() : impl_(new Impl) {
  std::fflush(stdout);
  korvo::fd::Fd privateFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!privateFd) return;
  korvo::fd::Fd savedFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  const korvo::fd::Fd nullFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!savedFd || !nullFd || ::dup2(nullFd.get(), STDOUT_FILENO) < 0) return;
  impl_->privateFd = std::move(privateFd);
  impl_->savedFd = std::move(savedFd);
  impl_->buffer = new DescriptorBuffer(impl_->privateFd.get());
  impl_->previous = std::cout.rdbuf(impl_->buffer);
}

PrivateOutput::~PrivateOutput() {
  if (impl_->buffer != nullptr) {
    std::cout.flush();
    std::cout.rdbuf(impl_->previous);
    delete impl_->buffer;
    std::fflush(stdout);
    ::dup2(impl_->savedFd.get(), STDOUT_FILENO);
  }
  delete impl_;
}

int PrivateOutput::descriptor() const { return impl_->privateFd.get(); }

}  // namespace korvo
