// The JSON report: exact bytes where the order is fixed, a JSON parser where
// texts need escaping, and many threads adding at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error_collector.h"

namespace {

using korvo::basic::ErrorCollector;
using korvo::basic::MessageCompile;

// The report read back through a JSON parser: key -> messages in report order.
std::map<std::string, std::vector<MessageCompile>> parseReport(const std::string& json) {
  boost::property_tree::ptree root;
  std::istringstream in(json);
  boost::property_tree::read_json(in, root);
  std::map<std::string, std::vector<MessageCompile>> out;
  for (const auto& entry : root.get_child("msgs")) {
    const std::string key = entry.second.get<std::string>("Key");
    EXPECT_EQ(out.count(key), 0u) << "key repeated: " << key;
    auto& list = out[key];
    for (const auto& m : entry.second.get_child("Value"))
      list.emplace_back(m.second.get<int>("Line"), m.second.get<int>("Column"),
                        m.second.get<int>("Type"), m.second.get<std::string>("Message"));
  }
  return out;
}

TEST(ErrorCollector, EmptyReport) { EXPECT_EQ(ErrorCollector().to_json(), "{\"msgs\":[]}"); }

TEST(ErrorCollector, SkippedSourceExample) {
  ErrorCollector c;
  c.Add("NOSOURCE", MessageCompile(-1, 0, 1, "Source a.prw Skipped!"));
  EXPECT_EQ(c.to_json(),
            "{\"msgs\":[{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":-1,\"Column\":0,\"Type\":1,"
            "\"Message\":\"Source a.prw Skipped!\"}]}]}");
}

TEST(ErrorCollector, SetErrorMakesAnError) {
  MessageCompile m(3, 4, 1, "old");
  m.setError(12, 1, "syntax error");
  EXPECT_EQ(m.to_json(), "{\"Line\":12,\"Column\":1,\"Type\":0,\"Message\":\"syntax error\"}");
}

TEST(ErrorCollector, TwoKeysKeepInsertionOrderWithinAKey) {
  ErrorCollector c;
  c.Add("/src/a.prw", MessageCompile(10, 1, 0, "first"));
  c.Add("NOSOURCE", MessageCompile(-1, 0, 1, "other"));
  c.Add("/src/a.prw", MessageCompile(2, 1, 1, "second"));

  const std::string a =
      "{\"Key\":\"/src/a.prw\",\"Value\":[{\"Line\":10,\"Column\":1,\"Type\":0,\"Message\":"
      "\"first\"},{\"Line\":2,\"Column\":1,\"Type\":1,\"Message\":\"second\"}]}";
  const std::string n =
      "{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":-1,\"Column\":0,\"Type\":1,\"Message\":"
      "\"other\"}]}";
  // The order of the keys is the map's own; either is a correct report.
  const std::string json = c.to_json();
  EXPECT_TRUE(json == "{\"msgs\":[" + a + "," + n + "]}" ||
              json == "{\"msgs\":[" + n + "," + a + "]}")
      << json;
}

TEST(ErrorCollector, ReplaceTakesTheLastEqualMessageInItsPlace) {
  ErrorCollector c;
  const MessageCompile a(-1, 0, 0, "a"), b(-1, 0, 0, "b"), now(-1, 0, 0, "now");
  c.Add("NOSOURCE", a);
  c.Add("NOSOURCE", b);
  c.Add("NOSOURCE", a);
  EXPECT_TRUE(c.Replace("NOSOURCE", a, now));
  EXPECT_EQ(c.get("NOSOURCE"), (std::vector<MessageCompile>{a, b, now}));
  EXPECT_FALSE(c.Replace("NOSOURCE", MessageCompile(-1, 0, 1, "b"), now)) << "the type differs";
  EXPECT_FALSE(c.Replace("other", b, now));
  EXPECT_EQ(c.get("NOSOURCE"), (std::vector<MessageCompile>{a, b, now}));
  EXPECT_EQ(c.keys(), std::vector<std::string>{"NOSOURCE"}) << "no key made by a failed replace";
}

TEST(ErrorCollector, TextsThatNeedEscapingRoundTrip) {
  const std::vector<std::string> texts{
      "say \"hi\"",
      "C:\\src\\a.prw",
      "trailing backslash \\",
      "tab\there",
      "two\nlines\r\n",
      std::string("bell\a, nul \0 inside", 20),
      "\x01\x1f\b\f",
      "unicode caf\xC3\xA9 \xE2\x82\xAC",
      "slash / and del \x7f",
  };
  ErrorCollector c;
  for (std::size_t i = 0; i < texts.size(); ++i)
    c.Add(texts[i], MessageCompile(static_cast<int>(i), 1, 0, texts[i] + " message"));
  const std::string json = c.to_json();
  for (char ch : json) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "raw control character";

  const auto report = parseReport(json);
  ASSERT_EQ(report.size(), texts.size()) << json;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    auto it = report.find(texts[i]);
    ASSERT_NE(it, report.end()) << json;
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second[0], MessageCompile(static_cast<int>(i), 1, 0, texts[i] + " message"));
  }
}

TEST(ErrorCollector, ManyThreadsAddAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  ErrorCollector c;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kPerThread; ++i)
        c.Add("key" + std::to_string(i % 3), MessageCompile(i, t, 0, "t" + std::to_string(t)));
    });
  // Rendering while others add must not disturb them.
  for (int r = 0; r < 20; ++r) parseReport(c.to_json());
  for (auto& th : threads) th.join();

  const auto report = parseReport(c.to_json());
  ASSERT_EQ(report.size(), 3u);
  std::size_t total = 0;
  for (const auto& [key, list] : report) {
    total += list.size();
    // Each thread's messages under one key appear in the order it added them.
    std::vector<int> lastLine(kThreads, -1);
    for (const auto& m : list) {
      ASSERT_GE(m.column, 0);
      ASSERT_LT(m.column, kThreads);
      EXPECT_EQ(m.message, "t" + std::to_string(m.column));
      EXPECT_EQ("key" + std::to_string(m.line % 3), key);
      EXPECT_GT(m.line, lastLine[m.column]);
      lastLine[m.column] = m.line;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace

// Every text of the report is valid UTF-8: texts that are not are read as Latin-1.
struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};
class AsUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(AsUtf8, KeepsUtf8AndConvertsLatin1) {
  EXPECT_EQ(korvo::basic::asUtf8(GetParam().in), GetParam().out);
  EXPECT_TRUE(korvo::basic::isValidUtf8(korvo::basic::asUtf8(GetParam().in)));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AsUtf8,
    ::testing::Values(
        Utf8Case{"Ascii", "plain.prw", "plain.prw"},
        Utf8Case{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        Utf8Case{"Latin1Byte", "caf\xe9.prw", "caf\xc3\xa9.prw"},
        Utf8Case{"TruncatedSequence", "ab\xc3", "ab\xc3\x83"},
        Utf8Case{"Overlong", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        Utf8Case{"Surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        Utf8Case{"AboveUnicode", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        Utf8Case{"MixedIsReadWholeAsLatin1", "\xc3\xa9\xe9", "\xc3\x83\xc2\xa9\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorCollector, Latin1KeyAndMessageRenderAsUtf8) {
  ErrorCollector c;
  c.Add("/src/caf\xe9.prw", MessageCompile(1, 1, 0, "\xe0 faire"));
  EXPECT_EQ(
      c.to_json(),
      "{\"msgs\":[{\"Key\":\"/src/caf\xc3\xa9.prw\",\"Value\":[{\"Line\":1,\"Column\":1,\"Type\":0,"
      "\"Message\":\"\xc3\xa0 faire\"}]}]}");
}
