/*
 * Writes each text to standard error as one line prefixed with the local time; the static mutex
 * keeps lines from concurrent threads from interleaving.
 */
#include "server_log.h"

#include <ctime>
#include <iostream>
#include <mutex>

namespace korvo::devserver {

void serverLog(const std::string& text) {
  static std::mutex mutex;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(mutex);
  std::cerr << "[" << stamp << "] " << text << std::endl;
}

}  // namespace korvo::devserver
