// From compile messages to LSP diagnostics, and file URIs both ways.
#include <gtest/gtest.h>

#include "diagnostics.h"

using korvo::basic::MessageCompile;
using nlohmann::json;
using namespace korvo::lsp;

namespace {

struct DiagnosticCase {
  const char* name;
  MessageCompile message;
  int line, character, severity;
};

class DiagnosticMapping : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(DiagnosticMapping, PositionSeverityAndText) {
  const auto& c = GetParam();
  const json d = toDiagnostic(c.message);
  EXPECT_EQ(d["range"]["start"], json({{"line", c.line}, {"character", c.character}}));
  // The range covers the rest of the line: it ends where the next one starts.
  EXPECT_EQ(d["range"]["end"], json({{"line", c.line + 1}, {"character", 0}}));
  EXPECT_EQ(d["severity"], c.severity);
  EXPECT_EQ(d["source"], "plexac");
  EXPECT_EQ(d["message"], c.message.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticMapping,
    ::testing::Values(DiagnosticCase{"error_line_12_column_1",
                                     {12, 1, 0, "REPORT.PRW(12) NEXT closes an IF block"},
                                     11,
                                     0,
                                     1},
                      DiagnosticCase{
                          "warning", {7, 1, 1, "variable cUnused is never used"}, 6, 0, 2},
                      DiagnosticCase{"column_inside_the_line", {3, 9, 0, "x"}, 2, 8, 1},
                      DiagnosticCase{"first_line", {1, 1, 0, "x"}, 0, 0, 1},
                      DiagnosticCase{"no_line", {-1, 0, 0, "preprocessor failed"}, 0, 0, 1},
                      DiagnosticCase{"line_zero", {0, -1, 1, "x"}, 0, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Diagnostics, Latin1TextBecomesUtf8) {
  const json d = toDiagnostic({1, 1, 0, "caf\xe9"});
  EXPECT_EQ(d["message"], "caf\xc3\xa9");
}

TEST(Diagnostics, ListKeepsTheOrder) {
  const json list = toDiagnostics({{2, 1, 1, "a"}, {1, 1, 0, "b"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["message"], "a");
  EXPECT_EQ(list[1]["message"], "b");
  EXPECT_EQ(toDiagnostics({}), json::array());
}

TEST(Uris, PathsAndUrisRoundTrip) {
  const struct {
    std::string path, uri;
  } cases[] = {
      {"/home/dev/src/Report.prw", "file:///home/dev/src/Report.prw"},
      {"/a b/c#d%e.prw", "file:///a%20b/c%23d%25e.prw"},
      {"/caf\xc3\xa9.prw", "file:///caf%C3%A9.prw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uriFromPath(c.path), c.uri);
    EXPECT_EQ(pathFromUri(c.uri), c.path);
  }
}

TEST(Uris, OtherFormsOfFileUris) {
  EXPECT_EQ(pathFromUri("file://localhost/x/y.prw"), "/x/y.prw");
  EXPECT_EQ(pathFromUri("FILE:///x/%7e.prw"), "/x/~.prw");
  EXPECT_EQ(pathFromUri("file:///x/y.prw?query#frag"), "/x/y.prw");
}

TEST(Uris, RefusedUris) {
  for (const char* uri :
       {"untitled:Untitled-1", "https://example.org/a.prw", "file://otherhost/a.prw",
        "file:///bad%zz", "file:///cut%4", "file:///nul%00byte", "file://"}) {
    EXPECT_FALSE(pathFromUri(uri).has_value()) << uri;
  }
}

TEST(Sources, CompiledExtensionsIgnoreCase) {
  for (const char* p :
       {"/a/Report.prw", "/a/MATA010.PRW", "/a/u.prx", "/a/b.PRG", "/a/c.mzsq", "/a/x.kwh"}) {
    EXPECT_TRUE(isCompiledSource(p)) << p;
  }
  for (const char* p :
       {"/a/plexa.ch", "/a/logo.png", "/a/old.prw.bak", "/a.prw/readme", "/a/noext", "/a/x.ppx"}) {
    EXPECT_FALSE(isCompiledSource(p)) << p;
  }
}

}  // namespace
