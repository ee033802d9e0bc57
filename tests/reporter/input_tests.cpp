// Finding and checking the report in whatever plexac printed.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "report_cases.h"
#include "report_convert.h"

using namespace korvo::reporter;

namespace {

// Text plexac prints before its report. Tests put it in front of reports to check that the reader
// skips it.
const std::string kBanners =
    "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n";
// The smallest real report: one file with one error at 3:1.
const std::string kOne =
    R"({"msgs":[{"Key":"src/a.prw","Value":[{"Line":3,"Column":1,"Type":0,"Message":"boom"}]}]})";

ReadResult readText(const std::string& text) {
  std::istringstream in(text);
  return readReport(in);
}

// The report's messages as "key|line|column|type|text" lines, in output order.
std::vector<std::string> flat(const Report& report) {
  std::vector<std::string> out;
  for (const auto& f : report.files)
    for (const auto& m : f.messages)
      out.push_back(f.key + "|" + std::to_string(m.line) + "|" + std::to_string(m.column) + "|" +
                    std::to_string(m.type) + "|" + m.text);
  return out;
}

struct FoundCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;
};

TEST(ReportInput, FindsTheReportWhereverPlexacPutIt) {
  const std::vector<std::string> one = {"src/a.prw|3|1|0|boom"};
  // The report must be found when it stands alone, after a byte order mark and blanks, glued to a
  // previous line, after brace lines that are not reports, with CRLF line ends, without End, after
  // NUL bytes, or pretty-printed with unknown keys. Only the first of two reports is used. Entries
  // with the same key are merged in message order, and files come out as NOSOURCE, a, b. Escapes
  // are decoded, and bytes that are not valid UTF-8 are each taken as Latin-1.
  const FoundCase cases[] = {
      {"between banners and End", kBanners + kOne + "\n\nEnd\n", one},
      {"bare report", kOne, one},
      {"bare report with line end", kOne + "\n", one},
      {"bare report after blanks and a byte order mark", "\xEF\xBB\xBF \n\t" + kOne, one},
      {"after a connection error on the same line",
       kBanners + "Connection reset by peer" + kOne + "\n\nEnd\n", one},
      {"after lines holding braces",
       kBanners + "{not a report}\n{\"other\":1}\n" + kOne + "\n\nEnd\n", one},
      {"CR LF line ends", "Welcome\r\nValidating\r\n" + kOne + "\r\n\r\nEnd\r\n", one},
      {"without End (plexac was stopped)", kBanners + kOne, one},
      {"NUL bytes before it", kBanners + std::string("x\0y\n", 4) + kOne + "\n", one},
      {"the first of two reports", kBanners + kOne + "\n" + R"({"msgs":[]})" + "\nEnd\n", one},
      {"pretty-printed, keys in another order, unknown keys skipped",
       "{\n  \"version\": {\"a\": [1, 2, {\"b\": null}]},\n  \"msgs\": [\n    {\n      \"Value\": "
       "[\n"
       "        {\"Message\": \"boom\", \"Type\": 0, \"extra\": [true, 1.5], \"Column\": 1, "
       "\"Line\": 3}\n"
       "      ],\n      \"Key\": \"src/a.prw\"\n    }\n  ]\n}\n",
       one},
      {"a report with blanks after its brace", kBanners + "{ \t \"msgs\" : [ ] }\nEnd\n", {}},
      {"messages of one key in two entries, merged in order",
       R"({"msgs":[{"Key":"b","Value":[{"Line":1,"Column":1,"Type":1,"Message":"x"}]},)"
       R"({"Key":"NOSOURCE","Value":[{"Line":-1,"Column":0,"Type":0,"Message":"n"}]},)"
       R"({"Key":"b","Value":[{"Line":2,"Column":1,"Type":0,"Message":"y"}]},)"
       R"({"Key":"a","Value":[{"Line":5,"Column":1,"Type":1,"Message":"z"}]}]})",
       {"NOSOURCE|-1|0|0|n", "a|5|1|1|z", "b|1|1|1|x", "b|2|1|0|y"}},
      {"escapes decoded",
       R"({"msgs":[{"Key":"C:\\src\\a \"b\".prw","Value":[{"Line":1,"Column":1,"Type":1,"Message":"t\tn\n\u00e9\ud83d\ude00"}]}]})",
       {"C:\\src\\a \"b\".prw|1|1|1|t\tn\n\xC3\xA9\xF0\x9F\x98\x80"}},
      {"bytes that are not UTF-8 read as Latin-1",
       "{\"msgs\":[{\"Key\":\"src/"
       "Relat\xF3rio.prw\",\"Value\":[{\"Line\":1,\"Column\":1,\"Type\":0,"
       "\"Message\":\"a\xE9 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 ok \xC3\xA7\"}]}]}",
       {"src/Relat\xC3\xB3rio.prw|1|1|0|a\xC3\xA9 \xC3\x80\xC2\xAF \xC3\xAD\xC2\xA0\xC2\x80 "
        "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80 ok \xC3\xA7"}},
  };
  for (const auto& c : cases) {
    const ReadResult r = readText(c.input);
    ASSERT_EQ(r.status, ReadStatus::Found) << c.name << ": " << r.problem;
    EXPECT_EQ(flat(r.report), c.messages) << c.name;
  }
}

struct ProblemCase {
  const char* name;
  std::string report;
  std::string problemPart;  // a piece of the reason given
  bool bare = false;        // given alone rather than in plexac's output
};

TEST(ReportInput, MalformedReportsAreRejectedWithAReason) {
  // The last case cuts the final two characters off m (the x and its closing quote) so that a raw
  // 0x01 can go inside the text.
  const std::string m = R"("Line":1,"Column":1,"Type":0,"Message":"x")";
  const ProblemCase cases[] = {
      {"cut off", R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Col)", "missing closing quote"},
      {"cut off inside a long text",
       "{\"msgs\":[{\"Key\":\"a\",\"Value\":[{\"Message\":\"" + std::string(100000, 'x'),
       "missing closing quote"},
      {"cut off after a value", R"({"msgs":[{"Key":"a","Value":[{"Line":1)",
       "unexpected end of input"},
      {"not JSON after the key", R"({"msgs":[}]})", "syntax error"},
      {"msgs missing", R"({"msg":[]})", "no \"msgs\"", true},
      {"a bare report cut off", R"({"msgs":[{"Key":"a")", "unexpected end of input", true},
      {"a report line cut off by a line end", "{\"msgs\":[{\"Key\":\"a\",\n\"Value\":[]}]}",
       "unexpected end of input"},
      {"msgs not an array", R"({"msgs":{}})", "\"msgs\" array"},
      {"entry not an object", R"({"msgs":[1]})", "entry object"},
      {"Key not a string", R"({"msgs":[{"Key":1,"Value":[]}]})", "\"Key\""},
      {"Value missing", R"({"msgs":[{"Key":"a"}]})", "lacks"},
      {"message not an object", R"({"msgs":[{"Key":"a","Value":["x"]}]})", "message object"},
      {"Message missing", R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":0}]}]})",
       "lacks"},
      {"Line as text",
       R"({"msgs":[{"Key":"a","Value":[{"Line":"1","Column":1,"Type":0,"Message":"x"}]}]})",
       "\"Line\""},
      {"Line as fraction",
       R"({"msgs":[{"Key":"a","Value":[{"Line":1.5,"Column":1,"Type":0,"Message":"x"}]}]})",
       "fraction"},
      {"Line out of range",
       R"({"msgs":[{"Key":"a","Value":[{"Line":2147483648,"Column":1,"Type":0,"Message":"x"}]}]})",
       "out of range"},
      {"Type 2", R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":2,"Message":"x"}]}]})",
       "neither 0"},
      {"Type null",
       R"({"msgs":[{"Key":"a","Value":[{"Line":1,"Column":1,"Type":null,"Message":"x"}]}]})",
       "null"},
      {"a field twice", R"({"msgs":[{"Key":"a","Key":"b","Value":[]}]})", "twice"},
      {"raw control character in a text",
       "{\"msgs\":[{\"Key\":\"a\",\"Value\":[{" + m.substr(0, m.size() - 2) + "\x01\"}]}]}",
       "control character"},
  };
  for (const auto& c : cases) {
    // Bare cases are read alone. The others are wrapped in banners and End, as plexac prints them.
    const ReadResult r = readText(c.bare ? c.report : kBanners + c.report + "\n\nEnd\n");
    EXPECT_EQ(r.status, ReadStatus::Malformed) << c.name;
    EXPECT_NE(r.problem.find(c.problemPart), std::string::npos) << c.name << ": " << r.problem;
    // The reason stays short even when the broken text is 100000 characters long.
    EXPECT_LE(r.problem.size(), 500u) << c.name;
    // A malformed report keeps none of its entries, so no partial report reaches the renderers.
    EXPECT_TRUE(r.report.files.empty()) << c.name;
  }
}

TEST(ReportInput, WithoutAReportPlexacsOwnTextIsKept) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  // The kept text has the banners, trailing blank lines and the final End removed. An End line
  // that is not last is kept. Text that only mentions msgs in braces is not taken for a report.
  const Case cases[] = {
      {"a patch task", kBanners + "Patch successful built! It's saved in:/tmp/p/\n\nEnd\n",
       "Patch successful built! It's saved in:/tmp/p/"},
      {"an unexpected failure", kBanners + "Connection reset by peer\nUnexpected failure.\n\nEnd\n",
       "Connection reset by peer\nUnexpected failure."},
      {"only banners", kBanners + "\nEnd\n", ""},
      {"empty input", "", ""},
      {"text that merely mentions msgs", "see {msgs} and {\"msg\":1}\n",
       "see {msgs} and {\"msg\":1}"},
      {"a line called End inside", kBanners + "End\nmore\n\nEnd\n", "End\nmore"},
  };
  for (const auto& c : cases) {
    const ReadResult r = readText(c.input);
    EXPECT_EQ(r.status, ReadStatus::NoReport) << c.name;
    EXPECT_EQ(r.otherText, c.text) << c.name;
    EXPECT_EQ(r.otherTextDropped, 0u) << c.name;
  }
}

TEST(ReportInput, OtherTextIsBoundedAndTheReportStillFoundAfterIt) {
  const std::string noise(3 * 1024 * 1024, 'n');
  const ReadResult none = readText(kBanners + noise + "\nEnd\n");
  EXPECT_EQ(none.status, ReadStatus::NoReport);
  // The first 64 KiB are kept, the banners then taken off.
  EXPECT_EQ(none.otherText, noise.substr(0, kOtherTextLimit - kBanners.size()));
  // The 5 is the "\nEnd\n" after the noise. Everything past the limit, counted with the banners,
  // is reported as dropped.
  EXPECT_EQ(none.otherTextDropped, kBanners.size() + noise.size() + 5 - kOtherTextLimit);

  // Three MiB of noise before the report must not stop the reader from finding it.
  const ReadResult found = readText(kBanners + noise + "\n" + kOne + "\n\nEnd\n");
  EXPECT_EQ(found.status, ReadStatus::Found);
  EXPECT_EQ(found.report.errors, 1u);
}

TEST(ReportInput, ReportStartSplitAcrossReadPiecesIsFound) {
  // The reader takes 64 KiB at a time; put the report's first bytes on either side of that.
  for (std::size_t pad = 65536 - 12; pad <= 65536 + 2; ++pad) {
    const std::string input =
        std::string(pad, 'x') + "\n{" + std::string(7, ' ') + kOne.substr(1) + "\n";
    const ReadResult r = readText(input);
    ASSERT_EQ(r.status, ReadStatus::Found) << pad;
    EXPECT_EQ(r.report.errors, 1u) << pad;
  }
}

TEST(ReportInput, AnyBytesEndInOneOfTheThreeOutcomes) {
  // Random bytes, random bytes after a report start, and a report with bytes
  // flipped: the reader must come back with an outcome and valid bounds.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string base =
      reporter_test::reportJson({{"src/a.prw", {{1, 1, 0, "x \"y\" \\ z"}, {2, 2, 1, "w"}}},
                                 {"NOSOURCE", {{-1, 0, 1, "n"}}}});
  // The rounds cycle through three shapes of input: random bytes, a report start followed by
  // random bytes, and a real report with some bytes changed.
  for (int round = 0; round < 300; ++round) {
    std::string input;
    if (round % 3 == 0) {
      // The length is between 1 and 5000.
      input.resize(1 + rng() % 5000);
      for (auto& ch : input) ch = static_cast<char>(byte(rng));
    } else if (round % 3 == 1) {
      input = "{\"msgs\":[";
      for (int i = 0; i < 200; ++i) input += static_cast<char>(byte(rng));
    } else {
      input = kBanners + base + "\n\nEnd\n";
      // The offset is kept within base, after the banners, so three bytes inside the report itself
      // are changed.
      for (int i = 0; i < 3; ++i)
        input[kBanners.size() + rng() % base.size()] = static_cast<char>(byte(rng));
    }
    const ReadResult r = readText(input);
    // Each outcome has its own rule: a found report's file messages add up to messageCount(), a
    // malformed one has a reason, and otherwise the kept text is within kOtherTextLimit.
    if (r.status == ReadStatus::Found) {
      std::size_t count = 0;
      for (const auto& f : r.report.files) count += f.messages.size();
      EXPECT_EQ(count, r.report.messageCount()) << round;
    } else if (r.status == ReadStatus::Malformed) {
      EXPECT_FALSE(r.problem.empty()) << round;
    } else {
      EXPECT_LE(r.otherText.size(), kOtherTextLimit) << round;
    }
  }
}

}  // namespace
