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

bool isValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += length;
  }
  return true;
}

std::string asUtf8(const std::string& text) {
  if (isValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::size_t utf8CharLength(const std::string& text, std::size_t pos) {
  if (pos >= text.size()) return 1;
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - pos);
}

std::string jsonEscape(const std::string& raw) {
  const std::string text = asUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
