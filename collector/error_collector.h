#pragma once
// Messages of one task, grouped by source path (or "NOSOURCE"), rendered as the
// JSON report. Additions from several threads are serialised by the collector.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "latin1_utf8.h"

namespace korvo::basic {

// The report's UTF-8 checks and Latin-1 reading, shared with plexac-report.
using korvo::text::asUtf8;
using korvo::text::isValidUtf8;
using korvo::text::utf8CharLength;

// The key of the messages that belong to no source file.
inline constexpr char kNoSource[] = "NOSOURCE";

// What a message is.
enum MessageType : int { kError = 0, kWarning = 1 };

struct MessageCompile {
  int line = 0;
  int column = 0;
  int type = kError;  // a MessageType
  std::string message;

  MessageCompile() = default;
  MessageCompile(int line_, int column_, int type_, std::string message_)
      : line(line_), column(column_), type(type_), message(std::move(message_)) {}

  // Sets line, column and text; the type becomes 0 (error).
  void setError(int line_, int column_, const std::string& text);
  std::string to_json() const;

  bool operator==(const MessageCompile& o) const {
    return line == o.line && column == o.column && type == o.type && message == o.message;
  }
};

// Escapes a text for a JSON string: quote, backslash and control characters.
// A text that is not valid UTF-8 is first read as Latin-1 (asUtf8), so the
// report is always valid UTF-8.
std::string jsonEscape(const std::string& text);

class ErrorCollector {
 public:
  ErrorCollector() = default;
  // Copies take the messages as they stand at that moment.
  ErrorCollector(const ErrorCollector& other);
  ErrorCollector& operator=(const ErrorCollector& other);

  void Add(const std::string& key, const MessageCompile& message);
  // Puts `now` in the place of the last message under `key` that equals
  // `before`; false (and nothing changed) when there is none.
  bool Replace(const std::string& key, const MessageCompile& before, const MessageCompile& now);
  std::string to_json() const;

  // Inspection, mainly for tests and task code.
  std::vector<MessageCompile> get(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const;  // number of messages over all keys
  // Drops every message.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<MessageCompile>> messages_;
};

}  // namespace korvo::basic
