// Content-Length framing: whole, split and joined frames, and broken headers.
#include <gtest/gtest.h>

#include "lsp_framing.h"

using korvo::lsp::encodeFrame;
using korvo::lsp::FrameReader;

namespace {

// Feeds `input` in pieces of `piece` bytes and collects every frame until the
// reader wants more than there is, or fails.
struct Collected {
  std::vector<std::string> bodies;
  bool failed = false;
  std::string why;
};

Collected collect(const std::string& input, std::size_t piece, std::size_t maxBody = 1 << 20) {
  FrameReader reader(maxBody);
  Collected out;
  for (std::size_t pos = 0; pos < input.size() && !out.failed; pos += piece) {
    reader.feed(input.data() + pos, std::min(piece, input.size() - pos));
    for (;;) {
      std::string body;
      const auto r = reader.next(&body, &out.why);
      if (r == FrameReader::Result::Frame) {
        out.bodies.push_back(body);
        continue;
      }
      out.failed = r == FrameReader::Result::Error;
      break;
    }
  }
  return out;
}

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> bodies;
  bool failed;
};

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kUtf8Body = "{\"text\":\"caf\xc3\xa9\"}";  // length counts bytes, not characters

std::vector<FrameCase> frameCases() {
  return {
      {"one_frame", encodeFrame(kBody), {kBody}, false},
      {"two_frames_back_to_back", encodeFrame(kBody) + encodeFrame("{}"), {kBody, "{}"}, false},
      {"utf8_length_in_bytes",
       encodeFrame(kUtf8Body) + encodeFrame("[]"),
       {kUtf8Body, "[]"},
       false},
      {"content_type_and_case",
       "content-length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}",
       {"{}"},
       false},
      {"empty_body", "Content-Length: 0\r\n\r\n" + encodeFrame("{}"), {"", "{}"}, false},
      {"incomplete_body_waits", "Content-Length: 10\r\n\r\n{}", {}, false},
      {"missing_length", "Content-Type: x\r\n\r\n{}", {}, true},
      {"length_not_a_number", "Content-Length: 1x\r\n\r\n{}", {}, true},
      {"negative_length", "Content-Length: -2\r\n\r\n{}", {}, true},
      {"line_without_colon", "Content-Length 2\r\n\r\n{}", {}, true},
      {"length_above_limit", "Content-Length: 2000000\r\n\r\n", {}, true},
      {"header_without_end", "Content-Length: 2\r\n" + std::string(9000, 'x'), {}, true},
  };
}

class FramingTest : public ::testing::TestWithParam<std::tuple<FrameCase, std::size_t>> {};

TEST_P(FramingTest, FramesComeOutWholeWhateverTheReadSizes) {
  const auto& [c, piece] = GetParam();
  const Collected got = collect(c.input, piece);
  EXPECT_EQ(got.bodies, c.bodies);
  EXPECT_EQ(got.failed, c.failed) << got.why;
  if (c.failed) {
    EXPECT_FALSE(got.why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FramingTest,
                         ::testing::Combine(::testing::ValuesIn(frameCases()),
                                            ::testing::Values(1, 7, 1 << 16)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_by_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Framing, EncodedFrameHasTheExactHeader) {
  EXPECT_EQ(encodeFrame("{}"), "Content-Length: 2\r\n\r\n{}");
}

TEST(Framing, ManyFramesKeepTheBufferSmall) {
  FrameReader reader;
  const std::string frame = encodeFrame(std::string(1000, ' ') + "{}");
  for (int i = 0; i < 5000; ++i) {
    reader.feed(frame.data(), frame.size());
    std::string body, why;
    ASSERT_EQ(reader.next(&body, &why), FrameReader::Result::Frame);
    ASSERT_EQ(reader.pending(), 0u);
  }
}

}  // namespace
