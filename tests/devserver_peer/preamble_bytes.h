#pragma once
// A client connection preamble built byte by byte, independently of the code
// under test: magic, type, user left- and right-aligned, host, timestamp, tail.
#include <algorithm>
#include <cstdint>
#include <string>

#include "frame_io.h"

namespace peer_test {

inline korvo::devserver::Bytes preambleBytes(const std::string& user = "build",
                                             const std::string& host = "ci01", int type = 3,
                                             const std::string& ts = "20131227104539") {
  korvo::devserver::Bytes p;
  const std::string magic = "--VOLKANDRIX-B";
  p.insert(p.end(), magic.begin(), magic.end());
  p.push_back(0);
  p.push_back(std::uint8_t(type));
  korvo::devserver::Bytes left(32, 0), right(32, 0), hostField(32, 0);
  std::copy(user.begin(), user.end(), left.begin());
  std::copy(user.begin(), user.end(), right.end() - long(user.size()));
  std::copy(host.begin(), host.end(), hostField.begin());
  for (const auto* field : {&left, &right, &hostField}) {
    p.insert(p.end(), field->begin(), field->end());
    p.push_back(0);
  }
  p.insert(p.end(), ts.begin(), ts.end());
  for (int b : {0, 0, 0, 3, 1}) p.push_back(std::uint8_t(b));
  return p;
}

}  // namespace peer_test
