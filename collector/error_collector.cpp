#include "error_collector.h"

#include <algorithm>
#include <cstdio>

namespace korvo::basic {

void MessageCompile::setError(int line_, int column_, const std::string& text) {
  line = line_;
  column = column_;
  message = text;
  type = 0;
}

std::string jsonEscape(const std::string& raw) {
  const std::string text = asUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string MessageCompile::to_json() const {
  return "{\"Line\":" + std::to_string(line) + ",\"Column\":" + std::to_string(column) +
         ",\"Type\":" + std::to_string(type) + ",\"Message\":\"" + jsonEscape(message) + "\"}";
}

ErrorCollector::ErrorCollector(const ErrorCollector& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  messages_ = other.messages_;
}

ErrorCollector& ErrorCollector::operator=(const ErrorCollector& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  messages_ = other.messages_;
  return *this;
}

void ErrorCollector::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

void ErrorCollector::Add(const std::string& key, const MessageCompile& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_[key].push_back(message);
}

bool ErrorCollector::Replace(const std::string& key, const MessageCompile& before,
                             const MessageCompile& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = messages_.find(key);
  if (found == messages_.end()) return false;
  auto& list = found->second;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == before) {
      *it = now;
      return true;
    }
  }
  return false;
}

std::string ErrorCollector::to_json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "{\"msgs\":[";
  bool firstKey = true;
  for (const auto& [key, list] : messages_) {
    if (!firstKey) out += ',';
    firstKey = false;
    out += "{\"Key\":\"" + jsonEscape(key) + "\",\"Value\":[";
    bool firstMsg = true;
    for (const auto& m : list) {
      if (!firstMsg) out += ',';
      firstMsg = false;
      out += m.to_json();
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::vector<MessageCompile> ErrorCollector::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(key);
  return it == messages_.end() ? std::vector<MessageCompile>{} : it->second;
}

std::vector<std::string> ErrorCollector::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& kv : messages_) out.push_back(kv.first);
  return out;
}

std::size_t ErrorCollector::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& kv : messages_) n += kv.second.size();
  return n;
}

}  // namespace korvo::basic
