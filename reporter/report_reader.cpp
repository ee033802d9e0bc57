// Finding the report in plexac's output and reading it with a SAX parser, so
// that the report's text is never held whole: only its messages are kept.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "latin1_utf8.h"
#include "report_convert.h"

namespace korvo::reporter {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How far past a "{" the reader looks for the "msgs" key (blanks and line
// ends of a pretty-printed report may stand between them).
constexpr std::size_t kLookahead = 4096;

// Bounded reads from a stream buffer, with a little lookahead.
class ChunkReader {
 public:
  explicit ChunkReader(std::istream& in) : sb_(in.rdbuf()), buf_(kChunk + kLookahead) {}

  // Byte k positions ahead, or -1 at the end of the input.
  int peek(std::size_t k = 0) {
    if (pos_ + k >= len_ && !fill(k + 1)) return -1;
    return static_cast<unsigned char>(buf_[pos_ + k]);
  }
  int get() {
    const int c = peek(0);
    if (c >= 0) ++pos_;
    return c;
  }
  void skip(std::size_t n) { pos_ += n; }
  bool atEnd() { return peek(0) < 0; }
  // The bytes already read that are still buffered from the current position.
  const char* data() const { return buf_.data() + pos_; }
  std::size_t buffered() const { return len_ - pos_; }
  bool refill() { return fill(buffered() + 1); }

 private:
  // Makes at least `need` bytes available from pos_ unless the input ends.
  bool fill(std::size_t need) {
    if (eof_ || sb_ == nullptr) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < need) {
      const std::streamsize got =
          sb_->sgetn(buf_.data() + len_, static_cast<std::streamsize>(buf_.size() - len_));
      if (got <= 0) {
        eof_ = true;
        break;
      }
      len_ += static_cast<std::size_t>(got);
    }
    return len_ >= need;
  }

  std::streambuf* sb_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// The input as UTF-8 for the parser: a byte that does not start a valid
// sequence is passed on as the UTF-8 form of its Latin-1 character.
class Utf8Source {
 public:
  // With oneLine, the input ends before the next line feed.
  Utf8Source(ChunkReader& r, bool oneLine) : r_(r), oneLine_(oneLine) {}

  bool atEnd() {
    load();
    return pendLen_ == 0;
  }
  char current() {
    load();
    return pend_[pendPos_];
  }
  void advance() {
    load();
    if (++pendPos_ >= pendLen_) pendPos_ = pendLen_ = 0;
  }

 private:
  void load() {
    if (pendLen_ != 0) return;
    if (oneLine_ && r_.peek(0) == '\n') return;
    const int c = r_.get();
    if (c < 0) return;
    pendPos_ = 0;
    if (c < 0x80) {
      pend_[0] = static_cast<char>(c);
      pendLen_ = 1;
      return;
    }
    unsigned char bytes[4] = {static_cast<unsigned char>(c)};
    std::size_t have = 1;
    for (int b; have < sizeof bytes && (b = r_.peek(have - 1)) >= 0; ++have)
      bytes[have] = static_cast<unsigned char>(b);
    const std::size_t n = korvo::text::utf8SequenceLength(bytes, have);
    if (n == 0) {
      std::string one;
      korvo::text::appendLatin1AsUtf8(one, bytes[0]);
      std::copy(one.begin(), one.end(), pend_);
      pendLen_ = one.size();
      return;
    }
    std::copy(bytes, bytes + n, pend_);
    r_.skip(n - 1);
    pendLen_ = n;
  }

  ChunkReader& r_;
  bool oneLine_;
  char pend_[4] = {};
  std::size_t pendPos_ = 0;
  std::size_t pendLen_ = 0;
};

// Single-pass iterator over a Utf8Source, as the JSON parser reads its input.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(Utf8Source* s) : s_(s) {}
  char operator*() const { return s_->current(); }
  SourceIterator& operator++() {
    s_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator old = *this;
    s_->advance();
    return old;
  }
  bool operator==(const SourceIterator& o) const { return ended() == o.ended(); }
  bool operator!=(const SourceIterator& o) const { return !(*this == o); }

 private:
  bool ended() const { return s_ == nullptr || s_->atEnd(); }
  Utf8Source* s_ = nullptr;
};

using json = nlohmann::json;

// Checks the report's structure while it is parsed and gathers its messages.
// Keys may come in any order; unknown keys are skipped; a missing or mistyped
// field, a repeated field or a Type other than 0 and 1 makes it malformed.
class ReportSax : public nlohmann::json_sax<json> {
 public:
  explicit ReportSax(Report& report) : report_(report) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t v) override { return integer(static_cast<long long>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    return integer(v > kMax ? std::numeric_limits<long long>::max() : static_cast<long long>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar("a fraction"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& s) override {
    if (skip_ > 0) return true;
    switch (field_) {
      // Copied rather than moved: the copy is no larger than the text, and
      // the parser keeps its buffer for the next string.
      case Field::Key:
        entryKey_ = s;
        return true;
      case Field::Text:
        msg_.text = s;
        return true;
      case Field::Unknown:
        return true;
      default:
        return scalar("a string");
    }
  }

  bool start_object(std::size_t) override {
    if (skip_ > 0 || field_ == Field::Unknown) return enterSkip();
    if (stack_.empty()) {
      stack_.push_back(Ctx::Top);
      return true;
    }
    switch (stack_.back()) {
      case Ctx::Msgs:
        stack_.push_back(Ctx::Entry);
        entryKey_.clear();
        entryMessages_.clear();
        seen_ = 0;
        return true;
      case Ctx::Values:
        stack_.push_back(Ctx::Msg);
        msg_ = Message{};
        msgSeen_ = 0;
        return true;
      default:
        return fail("an object where " + expected() + " belongs");
    }
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    const Ctx ctx = stack_.back();
    Field f = Field::Unknown;
    unsigned bit = 0;
    struct Known {
      Ctx ctx;
      const char* name;
      Field field;
      unsigned bit;
    };
    static const Known kKnown[] = {
        {Ctx::Top, "msgs", Field::Msgs, 1},     {Ctx::Entry, "Key", Field::Key, 1},
        {Ctx::Entry, "Value", Field::Value, 2}, {Ctx::Msg, "Line", Field::Line, 1},
        {Ctx::Msg, "Column", Field::Column, 2}, {Ctx::Msg, "Type", Field::Type, 4},
        {Ctx::Msg, "Message", Field::Text, 8},
    };
    for (const auto& known : kKnown) {
      if (known.ctx == ctx && k == known.name) {
        f = known.field;
        bit = known.bit;
      }
    }
    unsigned& seen = ctx == Ctx::Msg ? msgSeen_ : ctx == Ctx::Entry ? seen_ : topSeen_;
    if (bit != 0) {
      if (seen & bit) return fail("the key \"" + k + "\" appears twice in one object");
      seen |= bit;
    }
    field_ = f;
    fieldName_ = k;
    return true;
  }

  bool end_object() override {
    if (skip_ > 0) return leaveSkip();
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    field_ = Field::None;
    if (ctx == Ctx::Top) {
      if (!(topSeen_ & 1)) return fail("the report has no \"msgs\" array");
      done_ = true;
      return true;
    }
    if (ctx == Ctx::Entry) {
      if (seen_ != 3) return fail("an entry of \"msgs\" lacks \"Key\" or \"Value\"");
      commitEntry();
      return true;
    }
    // A message.
    if (msgSeen_ != 15)
      return fail("a message lacks one of \"Line\", \"Column\", \"Type\", \"Message\"");
    entryMessages_.push_back(std::move(msg_));
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_ > 0 || field_ == Field::Unknown) return enterSkip();
    if (field_ == Field::Msgs && !stack_.empty() && stack_.back() == Ctx::Top) {
      stack_.push_back(Ctx::Msgs);
      field_ = Field::None;
      return true;
    }
    if (field_ == Field::Value && !stack_.empty() && stack_.back() == Ctx::Entry) {
      stack_.push_back(Ctx::Values);
      field_ = Field::None;
      return true;
    }
    return fail("an array where " + expected() + " belongs");
  }

  bool end_array() override {
    if (skip_ > 0) return leaveSkip();
    stack_.pop_back();
    field_ = Field::None;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a reader.
    const auto close = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return fail(what);
  }

  bool done() const { return done_; }
  const std::string& problem() const { return problem_; }

  // Merges repeated keys and puts the entries in their output order.
  void finish() {
    auto& files = report_.files;
    std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
      const bool an = a.key == kNoSourceKey, bn = b.key == kNoSourceKey;
      if (an != bn) return an;
      return a.key < b.key;
    });
  }

 private:
  enum class Ctx { Top, Msgs, Entry, Values, Msg };
  enum class Field { None, Msgs, Key, Value, Line, Column, Type, Text, Unknown };

  bool fail(const std::string& why) {
    if (problem_.empty()) {
      // The parser quotes the token it stopped at, which may be a whole message.
      constexpr std::size_t kMaxProblem = 400;
      problem_ = why;
      if (problem_.size() > kMaxProblem) {
        std::size_t cut = kMaxProblem;
        while (cut > 0 && (static_cast<unsigned char>(problem_[cut]) & 0xC0) == 0x80) --cut;
        problem_.resize(cut);
        problem_ += "...";
      }
    }
    return false;
  }

  std::string expected() const {
    switch (field_) {
      case Field::Msgs:
        return "the \"msgs\" array";
      case Field::Key:
        return "the string \"Key\"";
      case Field::Value:
        return "the \"Value\" array";
      case Field::Line:
      case Field::Column:
      case Field::Type:
        return "the integer \"" + fieldName_ + "\"";
      case Field::Text:
        return "the string \"Message\"";
      default:
        break;
    }
    if (stack_.empty()) return "the report object";
    if (stack_.back() == Ctx::Msgs) return "an entry object of \"msgs\"";
    if (stack_.back() == Ctx::Values) return "a message object";
    return "a value";
  }

  bool scalar(const char* what) {
    if (skip_ > 0 || field_ == Field::Unknown) return true;
    return fail(std::string("found ") + what + " where " + expected() + " belongs");
  }

  bool integer(long long v) {
    if (skip_ > 0 || field_ == Field::Unknown) return true;
    if (field_ != Field::Line && field_ != Field::Column && field_ != Field::Type)
      return fail("found a number where " + expected() + " belongs");
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return fail("\"" + fieldName_ + "\" " + std::to_string(v) + " is out of range");
    const int i = static_cast<int>(v);
    if (field_ == Field::Line)
      msg_.line = i;
    else if (field_ == Field::Column)
      msg_.column = i;
    else if (i != 0 && i != 1)
      return fail("\"Type\" " + std::to_string(i) + " is neither 0 (error) nor 1 (warning)");
    else
      msg_.type = i;
    return true;
  }

  bool enterSkip() {
    ++skip_;
    return true;
  }
  bool leaveSkip() {
    if (--skip_ == 0) field_ = Field::None;
    return true;
  }

  void commitEntry() {
    for (const auto& m : entryMessages_) (m.type == 0 ? report_.errors : report_.warnings)++;
    auto it = index_.find(entryKey_);
    if (it == index_.end()) {
      index_.emplace(entryKey_, report_.files.size());
      report_.files.push_back(SourceFile{std::move(entryKey_), std::move(entryMessages_), {}});
    } else {
      auto& list = report_.files[it->second].messages;
      list.insert(list.end(), std::make_move_iterator(entryMessages_.begin()),
                  std::make_move_iterator(entryMessages_.end()));
    }
    entryKey_.clear();
    entryMessages_.clear();
  }

  Report& report_;
  std::vector<Ctx> stack_;
  Field field_ = Field::None;
  std::string fieldName_;
  int skip_ = 0;
  unsigned topSeen_ = 0, seen_ = 0, msgSeen_ = 0;
  std::string entryKey_;
  std::vector<Message> entryMessages_;
  Message msg_;
  std::unordered_map<std::string, std::size_t> index_;
  bool done_ = false;
  std::string problem_;
};

bool isJsonBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Does a report start at the reader's position ("{", blanks, "\"msgs\"", all
// on one line)?
bool reportStartsHere(ChunkReader& r) {
  if (r.peek(0) != '{') return false;
  std::size_t k = 1;
  while (k < kLookahead && (r.peek(k) == ' ' || r.peek(k) == '\t')) ++k;
  static const char kKey[] = "\"msgs\"";
  for (std::size_t i = 0; i + 1 < sizeof kKey; ++i)
    if (r.peek(k + i) != kKey[i]) return false;
  return true;
}

// Keeps the first kOtherTextLimit bytes of the text around the report.
class OtherText {
 public:
  void add(const char* p, std::size_t n) {
    const std::size_t room = kOtherTextLimit - std::min(kOtherTextLimit, text_.size());
    const std::size_t take = std::min(room, n);
    text_.append(p, take);
    dropped_ += n - take;
  }
  // Without plexac's banner lines and the empty line and "End" that close its output.
  std::string finish() {
    std::string t = std::move(text_);
    for (const char* banner :
         {"Welcome to Trovel PlexaDazuRezerezrC(Beta)...\n", "Validating the parameters...\n"}) {
      const std::size_t n = std::strlen(banner);
      if (t.compare(0, n, banner) == 0) t.erase(0, n);
    }
    if (dropped_ == 0) {
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      if (t.size() >= 3 && t.compare(t.size() - 3, 3, "End") == 0 &&
          (t.size() == 3 || t[t.size() - 4] == '\n')) {
        t.erase(t.size() - 3);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      }
    }
    return t;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  std::string text_;
  std::size_t dropped_ = 0;
};

}  // namespace

ReadResult readReport(std::istream& in, std::ostream* passThrough) {
  ReadResult result;
  ChunkReader r(in);
  OtherText other;
  bool lineStarted = false;  // the text passed through so far ends inside a line
  auto keep = [&](const char* p, std::size_t n) {
    other.add(p, n);
    if (passThrough == nullptr || n == 0) return;
    passThrough->write(p, static_cast<std::streamsize>(n)).flush();
    lineStarted = p[n - 1] != '\n';
  };

  // A bare report: the input starts (after blanks and a byte order mark) with "{".
  bool found = false;
  bool bare = false;
  {
    std::size_t k = 0;
    if (r.peek(0) == 0xEF && r.peek(1) == 0xBB && r.peek(2) == 0xBF) k = 3;
    std::size_t b = k;
    while (b < kLookahead && isJsonBlank(r.peek(b))) ++b;
    if (r.peek(b) == '{') {
      r.skip(b);
      found = bare = true;
    }
  }

  // Otherwise plexac's output: everything up to the report is kept as other text.
  while (!found) {
    if (r.buffered() == 0 && !r.refill()) break;
    const char* p = r.data();
    const std::size_t n = r.buffered();
    const void* brace = std::memchr(p, '{', n);
    const std::size_t upto =
        brace ? static_cast<std::size_t>(static_cast<const char*>(brace) - p) : n;
    keep(p, upto);
    r.skip(upto);
    if (!brace) continue;
    if (reportStartsHere(r)) {
      found = true;
    } else {
      keep("{", 1);
      r.skip(1);
    }
  }

  if (found) {
    ReportSax sax(result.report);
    Utf8Source source(r, /*oneLine=*/!bare);
    const bool ok = json::sax_parse(SourceIterator(&source), SourceIterator(), &sax,
                                    nlohmann::detail::input_format_t::json,
                                    /*strict=*/false);
    if (ok && sax.done()) {
      sax.finish();
      result.status = ReadStatus::Found;
    } else {
      result.status = ReadStatus::Malformed;
      result.problem = sax.problem().empty() ? "the report ends early" : sax.problem();
      result.report = Report{};
    }
  }

  // A report on a line of its own leaves no empty line in the text passed through.
  if (found && !bare && passThrough != nullptr && !lineStarted && r.peek(0) == '\n') r.skip(1);

  // Whatever follows is read to the end, so that plexac, writing into a pipe,
  // is never cut off.
  while (r.buffered() > 0 || r.refill()) {
    if (!found) other.add(r.data(), r.buffered());
    if (passThrough != nullptr)
      passThrough->write(r.data(), static_cast<std::streamsize>(r.buffered())).flush();
    r.skip(r.buffered());
  }

  if (!found) {
    result.status = ReadStatus::NoReport;
    result.otherTextDropped = other.dropped();
    result.otherText = other.finish();
  }
  return result;
}

namespace {

// With keepBytes, bytes that are not UTF-8 are copied as they are rather than
// read as Latin-1.
std::string escapeForOneLine(const std::string& text, bool keepBytes) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](std::size_t i) { return i < n ? static_cast<int>(bytes[i]) : -1; };
  for (std::size_t i = 0; i < n;) {
    const int c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        static const char* hex = "0123456789abcdef";
        if (c == '\n')
          out += "\\n";
        else if (c == '\r')
          out += "\\r";
        else
          out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = korvo::text::utf8SequenceLength(bytes + i, n - i);
    // C1 control characters, which some terminals act on, whether they came
    // as UTF-8 or as a byte read as Latin-1.
    const int c1 =
        len == 0 ? (c <= 0x9F ? c : -1) : (c == 0xC2 && at(i + 1) <= 0x9F ? at(i + 1) : -1);
    if (c1 >= 0) {
      static const char* hex = "0123456789abcdef";
      out += std::string("\\u00") + hex[c1 >> 4] + hex[c1 & 15];
      i += len == 0 ? 1 : 2;
    } else if (len == 0) {
      if (keepBytes)
        out += static_cast<char>(c);
      else
        korvo::text::appendLatin1AsUtf8(out, static_cast<unsigned char>(c));
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string printable(const std::string& text) { return escapeForOneLine(text, false); }

std::string printablePath(const std::string& path) { return escapeForOneLine(path, true); }

}  // namespace korvo::reporter
