#include "checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "open_regular.h"

namespace korvo::lib_base {

namespace {

constexpr double kCheckSumModulus = 390539.0;

}  // namespace

// Sum of position x byte over the file, each product wrapping as a 32-bit
// signed integer, reduced modulo 390539; the last four digits carry the file
// size modulo 10000. The server compares it between runs, so the arithmetic
// (order of additions included) must never change.
double genCheckSum(const std::string& path, std::time_t* modified) {
  // Regular files only, opened without waiting: a FIFO or a device would
  // never end (or never start) the read. The opened file also tells when it
  // was last written, so the caller needs no stat of its own.
  struct stat info {};
  std::string refused;
  const korvo::fd::Fd fd = korvo::fd::openRegularFile(path, &info, &refused);
  if (!fd) return -1.0;

  double sum = 0.0;
  uint64_t size = 0;
  unsigned char block[65536];
  uint32_t position = 0;
  // A file read to its size as fstat() gave it needs no read() that finds the end.
  const auto expected = static_cast<uint64_t>(info.st_size);
  for (;;) {
    const ssize_t got = ::read(*fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t k = 0; k < got; ++k, ++position) {
      const uint32_t product = position * block[k];
      sum += static_cast<double>(static_cast<int32_t>(product));
    }
    size += static_cast<uint64_t>(got);
    if (size == expected) break;
  }
  if (modified != nullptr) *modified = info.st_mtime;

  const double reduced = std::floor(sum - std::floor(sum / kCheckSumModulus) * kCheckSumModulus);
  char text[64];
  std::snprintf(text, sizeof text, "%6.0f%04d", reduced, static_cast<int>(size % 10000));
  return std::strtod(text, nullptr);
}

std::vector<std::string> getSrcprepInfo(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(" "),
                          boost::algorithm::token_compress_on);
  pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
  return pieces;
}

}  // namespace korvo::lib_base
