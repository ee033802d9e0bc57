#include "line_number.h"

#include <cctype>
#include <cstdint>

#include "error_collector.h"

namespace korvo::compile {

int readLineNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return -1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return -1;
  return static_cast<int>(value);
}

void splitPositionMessage(const std::string& raw, int& line, std::string& message) {
  // Positions count characters: the blank skipped after ")" may be any one
  // character, however many bytes it takes.
  const std::string whole = korvo::basic::asUtf8(raw);
  const std::size_t p = whole.find('(');
  const std::size_t q = whole.find(')');
  if (p == std::string::npos || q == std::string::npos) {
    line = -1;
    message = whole;
    return;
  }
  const std::string number = q > p ? whole.substr(p + 1, q - p - 1) : whole.substr(p + 1);
  line = readLineNumber(number);
  message = whole.size() < q + 2 ? whole
                                 : whole.substr(q + 1 + korvo::basic::utf8CharLength(whole, q + 1));
}

}  // namespace korvo::compile
