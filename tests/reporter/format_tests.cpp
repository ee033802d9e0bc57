// Every output format for every report of the case table.
#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "report_cases.h"
#include "report_convert.h"

using namespace korvo::reporter;
using reporter_test::ReportCase;

namespace {

// Splits on '\n' with getline, so a final line end adds no empty element. For example, "a\nb\n"
// gives {"a", "b"}, and "" gives an empty vector. A '\r' stays at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Each case's entries are written as a JSON report inside plexac-like output and then read back
// with readReport. Every format test therefore renders what the reader found, not the case's
// entries directly.
class FormatTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  // A fatal failure here stops the test body from running, so no test renders a report that was
  // not found.
  void SetUp() override {
    std::istringstream in(
        reporter_test::plexacOutput(reporter_test::reportJson(GetParam().entries)));
    read = readReport(in);
    ASSERT_EQ(read.status, ReadStatus::Found) << read.problem;
  }
  // The options default to empty. Each call renders into a fresh stream, so calls do not share
  // output.
  std::string rendered(Format format, const RenderOptions& options = {}) {
    std::ostringstream out;
    render(read.report, format, options, out);
    return out.str();
  }
  // Filled once per test by SetUp. The render tests and ExitStatusFollowsThePolicy all read it.
  ReadResult read;
};

TEST_P(FormatTest, GccLinesAreExact) {
  const std::string out = rendered(Format::Gcc);
  EXPECT_EQ(lines(out), GetParam().gcc);
  // lines() drops the final line end, so this separate check catches output whose last line is not
  // terminated.
  EXPECT_TRUE(out.empty() || out.back() == '\n');
}

TEST_P(FormatTest, GithubCommandsAreEscaped) {
  EXPECT_EQ(lines(rendered(Format::Github)), GetParam().github);
}

// The expected SARIF content is rebuilt from the case's raw entries, not from the case's stored
// gcc or github lines.
TEST_P(FormatTest, SarifHasOneResultPerMessageOfAFileAndANotificationPerMessageWithout) {
  const ReportCase& c = GetParam();
  RenderOptions options;
  // A version set here must appear unchanged as the driver version below.
  options.version = "9.8.7";
  const auto sarif = nlohmann::json::parse(rendered(Format::Sarif, options));

  EXPECT_EQ(sarif.at("version"), "2.1.0");
  EXPECT_NE(sarif.at("$schema").get<std::string>().find("sarif-schema-2.1.0.json"),
            std::string::npos);
  ASSERT_EQ(sarif.at("runs").size(), 1u);
  const auto& run = sarif.at("runs")[0];
  const auto& driver = run.at("tool").at("driver");
  EXPECT_EQ(driver.at("name"), "plexac");
  EXPECT_EQ(driver.at("version"), "9.8.7");
  const auto& rules = driver.at("rules");
  // Exactly two rules are expected. Every one must carry non-empty short, full and help texts.
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& rule : rules)
    for (const char* text : {"shortDescription", "fullDescription", "help"})
      EXPECT_FALSE(rule.at(text).at("text").get<std::string>().empty())
          << rule.at("id") << " " << text;
  const auto& results = run.at("results");

  // Messages without a source are the invocation's notifications, in their
  // order; an error among them means that the run failed.
  std::vector<std::pair<std::string, std::string>> expectedNotes, notes;
  bool runFailed = false;
  // Type 0 maps to "error" and any other type to "warning". A single sourceless error is enough to
  // make executionSuccessful false.
  for (const auto& e : c.entries)
    if (e.key == "NOSOURCE")
      for (const auto& m : e.msgs) {
        expectedNotes.emplace_back(m.type == 0 ? "error" : "warning", m.text);
        runFailed = runFailed || m.type == 0;
      }
  ASSERT_EQ(run.at("invocations").size(), 1u);
  const auto& invocation = run.at("invocations")[0];
  EXPECT_EQ(invocation.at("executionSuccessful"), !runFailed);
  // value() falls back to an empty array, so a run with no notifications compares equal to a case
  // with no NOSOURCE messages.
  for (const auto& n : invocation.value("toolExecutionNotifications", nlohmann::json::array()))
    notes.emplace_back(n.at("level"), n.at("message").at("text"));
  EXPECT_EQ(notes, expectedNotes);

  // Each message of a file once, with its level, rule, text and position.
  std::multiset<std::tuple<std::string, std::string, int, int, std::string>> expected, actual;
  for (const auto& e : c.entries)
    if (e.key != "NOSOURCE")
      for (const auto& m : e.msgs)
        expected.emplace(m.type == 0 ? "error" : "warning",
                         e.key[0] == '/' ? "file://" + e.key : e.key, m.line > 0 ? m.line : 0,
                         m.line > 0 && m.column > 0 ? m.column : 0, m.text);
  // Comparing the counts first means a duplicated or missing result fails before the multisets are
  // compared.
  ASSERT_EQ(results.size(), expected.size());
  for (const auto& r : results) {
    const std::string level = r.at("level");
    ASSERT_TRUE(level == "error" || level == "warning") << r;
    // ruleIndex must point at the rule whose id equals ruleId and whose default level equals the
    // result's level.
    EXPECT_EQ(rules.at(r.at("ruleIndex").get<std::size_t>()).at("id"), r.at("ruleId"));
    EXPECT_EQ(rules.at(r.at("ruleIndex").get<std::size_t>()).at("defaultConfiguration").at("level"),
              level);
    int line = 0, column = 0;
    const auto& physical = r.at("locations").at(0).at("physicalLocation");
    const std::string path = physical.at("artifactLocation").at("uri");
    // Without a region, line and column stay 0, matching the expected tuples. With a region,
    // startLine must be at least 1.
    if (physical.contains("region")) {
      line = physical.at("region").at("startLine");
      if (physical.at("region").contains("startColumn"))
        column = physical.at("region").at("startColumn");
      EXPECT_GE(line, 1);
    }
    actual.emplace(level, path, line, column, r.at("message").at("text").get<std::string>());
  }
  // URIs are percent-encoded; compare the plain paths of the simple cases only.
  if (c.name != "QuotesBackslashesTabsNonAscii") {
    EXPECT_EQ(actual, expected);
  } else {
    std::multiset<std::string> texts, wanted;
    for (const auto& t : actual) texts.insert(std::get<4>(t));
    for (const auto& t : expected) wanted.insert(std::get<4>(t));
    EXPECT_EQ(texts, wanted);
    for (const auto& t : actual)
      EXPECT_EQ(std::get<1>(t).find_first_of(" \"\\:,\t"), std::string::npos) << std::get<1>(t);
  }
}

// A parsed XML document, flat: every element with its attributes and text.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  // The depth is the number of elements still open when this one starts, so the root has depth 0.
  int depth = 0;
};

// open is a stack of indexes into elements, one for each element not yet closed. error is filled
// only when parsing fails.
struct XmlDoc {
  std::vector<XmlElement> elements;
  std::vector<std::size_t> open;
  std::string error;
};

// This uses expat with one final buffer. The start handler records an element and pushes its
// index, the end handler pops it, and the text handler appends to the top of the stack. The
// lambdas capture nothing, so they convert to the C function pointers expat takes. On failure the
// function returns false with expat's reason and line in doc.error, and the parser is freed on
// both paths.
bool parseXml(const std::string& text, XmlDoc& doc) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &doc);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** attrs) {
        auto& doc = *static_cast<XmlDoc*>(d);
        XmlElement e;
        e.name = name;
        e.depth = static_cast<int>(doc.open.size());
        // expat passes attributes as a null-terminated array of alternating names and values.
        for (int i = 0; attrs[i]; i += 2) e.attrs[attrs[i]] = attrs[i + 1];
        // The size taken before push_back is the index the new element will get.
        doc.open.push_back(doc.elements.size());
        doc.elements.push_back(e);
      },
      [](void* d, const XML_Char*) { static_cast<XmlDoc*>(d)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
    auto& doc = *static_cast<XmlDoc*>(d);
    // The guard keeps character data outside any open element from indexing an empty stack.
    if (!doc.open.empty())
      doc.elements[doc.open.back()].text.append(s, static_cast<std::size_t>(len));
  });
  // The final argument of 1 marks this as the last piece, so an unclosed document is reported as
  // an error.
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!ok)
    doc.error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  return ok;
}

TEST_P(FormatTest, JunitIsWellFormedWithTheRightCounts) {
  const ReportCase& c = GetParam();
  XmlDoc doc;
  ASSERT_TRUE(parseXml(rendered(Format::Junit), doc)) << doc.error;

  ASSERT_FALSE(doc.elements.empty());
  EXPECT_EQ(doc.elements[0].name, "testsuites");
  std::size_t suites = 0, testcases = 0, failing = 0;
  std::vector<std::string> failures, warnings;
  // This points into doc.elements, which is not changed after parsing. Each failure is credited to
  // the most recent testcase in document order.
  const XmlElement* lastCase = nullptr;
  bool lastCaseFailed = false;
  for (const auto& e : doc.elements) {
    if (e.name == "testsuite") {
      ++suites;
      EXPECT_EQ(e.attrs.at("tests"), std::to_string(c.testcases));
      EXPECT_EQ(e.attrs.at("failures"), std::to_string(c.failingTestcases));
    } else if (e.name == "testcase") {
      ++testcases;
      lastCase = &e;
      lastCaseFailed = false;
      EXPECT_FALSE(e.attrs.at("name").empty());
    } else if (e.name == "failure") {
      ASSERT_NE(lastCase, nullptr);
      // failing counts testcases with at least one failure, not failures. For example, a testcase
      // with two failures adds 1 here and 2 entries to failures.
      if (!lastCaseFailed) ++failing;
      lastCaseFailed = true;
      failures.push_back(e.text);
      EXPECT_EQ(e.attrs.at("type"), "error");
    } else if (e.name == "system-out") {
      for (const auto& l : lines(e.text)) warnings.push_back(l);
    }
  }
  // The root testsuites element must carry the same totals as the single testsuite.
  EXPECT_EQ(doc.elements[0].attrs.at("tests"), std::to_string(c.testcases));
  EXPECT_EQ(doc.elements[0].attrs.at("failures"), std::to_string(c.failingTestcases));
  EXPECT_EQ(suites, 1u);
  EXPECT_EQ(testcases, c.testcases);
  EXPECT_EQ(failing, c.failingTestcases);

  // A failure per error, and the warnings as output, each read back as its gcc line.
  std::vector<std::string> gccErrors, gccWarnings;
  // Lines containing ": error: " are expected as failure texts, in gcc order. Every other line,
  // including the sourceless "plexac: warning:" lines, is expected in system-out.
  for (const auto& l : c.gcc)
    (l.find(": error: ") != std::string::npos ? gccErrors : gccWarnings).push_back(l);
  EXPECT_EQ(failures, gccErrors);
  EXPECT_EQ(warnings, gccWarnings);
}

TEST_P(FormatTest, SummaryCountsMessagesAndFiles) {
  const ReportCase& c = GetParam();
  // The NOSOURCE entry is not a file. A file with both errors and warnings counts toward both
  // errorFiles and warningFiles, so their sum can exceed files.
  std::size_t files = 0, errorFiles = 0, warningFiles = 0;
  for (const auto& e : c.entries) {
    if (e.key == "NOSOURCE") continue;
    ++files;
    bool err = false, warn = false;
    // The conditional picks which flag is set, so one message marks only its own level.
    for (const auto& m : e.msgs) (m.type == 0 ? err : warn) = true;
    errorFiles += err;
    warningFiles += warn;
  }
  const auto rows = lines(rendered(Format::Summary));
  // The four rows are a header, then errors, warnings and total.
  ASSERT_EQ(rows.size(), 4u);
  // Splitting on whitespace makes the field checks independent of column widths. The widths are
  // checked separately at the end.
  auto fields = [](const std::string& row) {
    std::istringstream in(row);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
  };
  EXPECT_EQ(fields(rows[0]), (std::vector<std::string>{"messages", "files"}));
  EXPECT_EQ(fields(rows[1]), (std::vector<std::string>{"errors", std::to_string(c.errors),
                                                       std::to_string(errorFiles)}));
  EXPECT_EQ(fields(rows[2]), (std::vector<std::string>{"warnings", std::to_string(c.warnings),
                                                       std::to_string(warningFiles)}));
  EXPECT_EQ(fields(rows[3]),
            (std::vector<std::string>{"total", std::to_string(c.errors + c.warnings),
                                      std::to_string(files)}));
  // A table: the numbers of a column end at the same place.
  EXPECT_EQ(rows[0].size(), rows[1].size());
  EXPECT_EQ(rows[1].size(), rows[3].size());
}

TEST_P(FormatTest, ExitStatusFollowsThePolicy) {
  const ReportCase& c = GetParam();
  // FailPolicy's two fields are given by position. The expected status for each of the three
  // policies comes from the case table.
  EXPECT_EQ(exitStatus(read.report, FailPolicy{}), c.exitDefault);
  EXPECT_EQ(exitStatus(read.report, FailPolicy{true, -1}), c.exitFailOnWarning);
  EXPECT_EQ(exitStatus(read.report, FailPolicy{false, 1}), c.exitMaxOneWarning);
  EXPECT_EQ(read.report.errors, c.errors);
  EXPECT_EQ(read.report.warnings, c.warnings);
}

// Test names are taken from the case names, so gtest requires each name to be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reports, FormatTest, ::testing::ValuesIn(reporter_test::reportCases()),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                           return info.param.name;
                         });

TEST(RelativePaths, PathsBelowTheFolderLoseItsPrefixInEveryFormat) {
  // The JSON is given bare, without plexac's surrounding output. Each message is written as {line,
  // column, type, text}, as the gcc line "3:1: error: x" shows.
  std::istringstream in(reporter_test::reportJson(
      {{"/work/proj/src/a.prw", {{3, 1, 0, "x"}}}, {"/work/project2/b.prw", {{4, 1, 1, "y"}}}}));
  const ReadResult r = readReport(in);
  ASSERT_EQ(r.status, ReadStatus::Found);
  // All three spellings of the folder must give the same output. /work/project2 shares the string
  // prefix /work/proj but is not below it, so that path stays absolute.
  for (const std::string base : {"/work/proj", "/work/proj/", "/work/proj//"}) {
    RenderOptions options;
    options.relativeTo = base;
    std::ostringstream gcc, github, sarif;
    render(r.report, Format::Gcc, options, gcc);
    render(r.report, Format::Github, options, github);
    render(r.report, Format::Sarif, options, sarif);
    EXPECT_EQ(gcc.str(), "src/a.prw:3:1: error: x\n/work/project2/b.prw:4:1: warning: y\n") << base;
    EXPECT_EQ(lines(github.str())[0], "::error file=src/a.prw,line=3,col=1::x") << base;
    const auto j = nlohmann::json::parse(sarif.str());
    const auto& run = j.at("runs")[0];
    // A path below the folder becomes a relative URI tied to %SRCROOT%, whose URI ends in a slash.
    // The other path keeps an absolute file URI and has no base id.
    EXPECT_EQ(run.at("originalUriBaseIds").at("%SRCROOT%").at("uri"), "file:///work/proj/");
    const auto& a =
        run.at("results")[0].at("locations")[0].at("physicalLocation").at("artifactLocation");
    EXPECT_EQ(a.at("uri"), "src/a.prw");
    EXPECT_EQ(a.at("uriBaseId"), "%SRCROOT%");
    const auto& b =
        run.at("results")[1].at("locations")[0].at("physicalLocation").at("artifactLocation");
    EXPECT_EQ(b.at("uri"), "file:///work/project2/b.prw");
    EXPECT_FALSE(b.contains("uriBaseId"));
  }
}

TEST(Printable, ControlCharactersAndBadBytesBecomeVisible) {
  // Tabs are kept, while line ends, NUL, ESC, DEL and C1 controls become escapes. Bytes that do
  // not form valid UTF-8 are each re-encoded as one character, and valid multi-byte sequences pass
  // through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"c1 \xC2\x9B csi", "c1 \\u009b csi"},
      {"latin1 \xE9t\xE9", "latin1 \xC3\xA9t\xC3\xA9"},
      {"overlong \xC0\xAF", "overlong \xC3\x80\xC2\xAF"},
      {"cut \xE6\x97", "cut \xC3\xA6\\u0097"},
      {"ok \xE6\x97\xA5 \xF0\x9F\x98\x80", "ok \xE6\x97\xA5 \xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

TEST(Formats, NamesAreParsedExactly) {
  // Starting from Summary makes each successful parse visible as a change. Matching is exact and
  // case-sensitive, so "GCC", "" and "sarif2" are refused.
  Format f = Format::Summary;
  EXPECT_TRUE(parseFormat("github", f));
  EXPECT_EQ(f, Format::Github);
  EXPECT_TRUE(parseFormat("junit", f));
  EXPECT_EQ(f, Format::Junit);
  EXPECT_FALSE(parseFormat("GCC", f));
  EXPECT_FALSE(parseFormat("", f));
  EXPECT_FALSE(parseFormat("sarif2", f));
}

}  // namespace

namespace {

// Without a usable report, SARIF and JUnit are still documents that say why,
// and the reason and plexac's text go to the diagnostics once.
TEST(Failure, SarifAndJunitAreDocumentsThatSayWhy) {
  ReadResult noReport;
  noReport.status = ReadStatus::NoReport;
  // The markup in otherText checks that JUnit escapes plexac's text: the document must still parse
  // and give this text back unchanged.
  noReport.otherText = "FAIL: test case X not found\n<b>&amp;</b>";
  ReadResult malformed;
  malformed.status = ReadStatus::Malformed;
  malformed.problem = "the report ends early";
  struct Case {
    const char* name;
    const ReadResult* result;
    FailureContext context;
    std::string headline;
    std::vector<std::string> textParts;
    // diagHasText tells whether plexac's printed text must appear in the diagnostics stream.
    bool diagHasText;
  };
  // In the third case the context supplies a reason that is put before the headline. Plexac's text
  // must then stay out of the diagnostics.
  const Case cases[] = {
      {"no report",
       &noReport,
       {},
       "no report in the input; plexac printed:",
       {"FAIL: test case X not found", "<b>&amp;</b>"},
       true},
      {"malformed",
       &malformed,
       {},
       "the report in the input is malformed: the report ends early",
       {},
       false},
      {"plexac failed, its text already shown",
       &noReport,
       {true, "plexac exited with status 255"},
       "plexac exited with status 255; no report in the input; plexac printed:",
       {"FAIL: test case X not found"},
       false},
  };
  for (const auto& c : cases) {
    RenderOptions options;
    options.version = "1.2.3";
    // Only the SARIF call writes to diag; the JUnit and gcc calls write to quiet. The checks on
    // diag therefore see the reason written once.
    std::ostringstream sarifOut, junitOut, gccOut, diag, quiet;
    renderFailure(*c.result, Format::Sarif, options, sarifOut, diag, c.context);
    renderFailure(*c.result, Format::Junit, options, junitOut, quiet, c.context);
    renderFailure(*c.result, Format::Gcc, options, gccOut, quiet, c.context);
    // Gcc renders nothing for a failure, so the reason reaches the user only through the
    // diagnostics.
    EXPECT_EQ(gccOut.str(), "") << c.name;

    // rfind with a start of 0 is a prefix test: the diagnostics must begin with the prefixed
    // headline line.
    EXPECT_EQ(diag.str().rfind("plexac-report: error: " + c.headline + "\n", 0), 0u)
        << c.name << diag.str();
    EXPECT_EQ(diag.str().find("FAIL: test case") != std::string::npos, c.diagHasText)
        << c.name << diag.str();

    const auto sarif = nlohmann::json::parse(sarifOut.str());
    const auto& run = sarif.at("runs").at(0);
    // A failed read still gives a full SARIF run, with no results, both rules, and exactly one
    // error notification that begins with the headline.
    EXPECT_EQ(run.at("results").size(), 0u) << c.name;
    EXPECT_EQ(run.at("tool").at("driver").at("rules").size(), 2u) << c.name;
    const auto& invocation = run.at("invocations").at(0);
    EXPECT_EQ(invocation.at("executionSuccessful"), false) << c.name;
    const auto& notes = invocation.at("toolExecutionNotifications");
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0].at("level"), "error");
    const std::string text = notes[0].at("message").at("text");
    EXPECT_EQ(text.rfind(c.headline, 0), 0u) << c.name << text;
    for (const auto& part : c.textParts)
      EXPECT_NE(text.find(part), std::string::npos) << c.name << text;

    XmlDoc doc;
    ASSERT_TRUE(parseXml(junitOut.str(), doc)) << c.name << doc.error << junitOut.str();
    std::vector<const XmlElement*> testcases, failures;
    for (const auto& e : doc.elements) {
      if (e.name == "testcase") testcases.push_back(&e);
      if (e.name == "failure") failures.push_back(&e);
    }
    ASSERT_EQ(testcases.size(), 1u) << c.name;
    ASSERT_EQ(failures.size(), 1u) << c.name;
    // The root reports one failure, and that failure's message attribute is the headline alone.
    EXPECT_EQ(doc.elements[0].attrs.at("failures"), "1");
    EXPECT_EQ(failures[0]->attrs.at("message"), c.headline);
    for (const auto& part : c.textParts)
      EXPECT_NE(failures[0]->text.find(part), std::string::npos) << c.name;
  }
}

TEST(RunFailure, IsAnErrorWithoutASourceAfterThoseAlreadyThere) {
  std::istringstream in(reporter_test::reportJson(
      {{"a.prw", {{1, 1, 1, "w"}}}, {"NOSOURCE", {{-1, 0, 1, "Skipped: b.prw"}}}}));
  ReadResult r = readReport(in);
  ASSERT_EQ(r.status, ReadStatus::Found);
  // With only warnings, including a sourceless one, the default policy gives 0. The added run
  // failure raises the status to 1.
  EXPECT_EQ(exitStatus(r.report, {}), 0);
  addRunFailure(r.report, "plexac exited with status 255");
  EXPECT_EQ(exitStatus(r.report, {}), 1);
  std::ostringstream gcc;
  render(r.report, Format::Gcc, {}, gcc);
  // Sourceless messages come before file messages. The added error follows the sourceless warning
  // that was already there.
  EXPECT_EQ(gcc.str(),
            "plexac: warning: Skipped: b.prw\nplexac: error: plexac exited with status "
            "255\na.prw:1:1: warning: w\n");

  Report empty;
  // The report is empty and has no NOSOURCE entry, yet the failure must still mark the SARIF run
  // as unsuccessful.
  addRunFailure(empty, "plexac was ended by signal 9 (Killed)");
  std::ostringstream sarif;
  render(empty, Format::Sarif, {}, sarif);
  EXPECT_EQ(nlohmann::json::parse(sarif.str())
                .at("runs")[0]
                .at("invocations")[0]
                .at("executionSuccessful"),
            false);
}

// A name the report holds in UTF-8 that exists on disk only in Latin-1 is
// written as the bytes on disk where tools open files.
TEST(NamesOnDisk, Latin1NamesAreUsedWhereOnlyTheyExist) {
  const std::string utf8 = "src/caf\xC3\xA9.prw", latin1 = "src/caf\xE9.prw";
  const std::string bothUtf8 = "src/na\xC3\xAFve.prw", bothLatin1 = "src/na\xEFve.prw";
  const std::string euro = "src/\xE2\x82\xAC.prw";  // no Latin-1 form
  std::istringstream in(reporter_test::reportJson({{utf8, {{2, 3, 0, "e"}}},
                                                   {bothUtf8, {{1, 1, 1, "w"}}},
                                                   {euro, {{1, 1, 1, "w"}}},
                                                   {"NOSOURCE", {{-1, 0, 0, "x"}}}}));
  ReadResult r = readReport(in);
  ASSERT_EQ(r.status, ReadStatus::Found);
  // The disk holds only the Latin-1 form of the first name and both forms of the second. It also
  // holds a one-byte name that must not be taken for the third, which has no Latin-1 form.
  const std::set<std::string> onDisk = {latin1, bothUtf8, bothLatin1, "src/\xA4.prw"};
  std::vector<std::string> asked;
  // The callback records every path it is asked about. The sourceless key must never be looked up.
  findNamesOnDisk(r.report, [&](const std::string& p) {
    asked.push_back(p);
    return onDisk.count(p) > 0;
  });
  for (const auto& p : asked) EXPECT_NE(p, "NOSOURCE");

  std::ostringstream gcc, github, sarif, junit;
  render(r.report, Format::Gcc, {}, gcc);
  render(r.report, Format::Github, {}, github);
  render(r.report, Format::Sarif, {}, sarif);
  render(r.report, Format::Junit, {}, junit);
  // The Latin-1 bytes replace the name only where the UTF-8 form is missing. The second name
  // exists in both forms and keeps UTF-8, and the third keeps its report name.
  EXPECT_EQ(lines(gcc.str()),
            (std::vector<std::string>{"plexac: error: x", latin1 + ":2:3: error: e",
                                      bothUtf8 + ":1:1: warning: w", euro + ":1:1: warning: w"}));
  EXPECT_EQ(lines(github.str())[1], "::error file=" + latin1 + ",line=2,col=3::e");
  const auto j = nlohmann::json::parse(sarif.str());
  const auto& results = j.at("runs")[0].at("results");
  // The SARIF URI percent-encodes the single Latin-1 byte for the first name and the UTF-8 bytes
  // for the second.
  EXPECT_EQ(results[0].at("locations")[0].at("physicalLocation").at("artifactLocation").at("uri"),
            "src/caf%E9.prw");
  EXPECT_EQ(results[1].at("locations")[0].at("physicalLocation").at("artifactLocation").at("uri"),
            "src/na%C3%AFve.prw");
  // JUnit stays UTF-8: the test case keeps the report's name.
  XmlDoc doc;
  ASSERT_TRUE(parseXml(junit.str(), doc)) << doc.error;
  bool found = false;
  for (const auto& e : doc.elements)
    found = found || (e.name == "testcase" && e.attrs.at("name") == utf8);
  EXPECT_TRUE(found) << junit.str();
}

TEST(Printable, PathsKeepTheirBytesButNotTheirControlCharacters) {
  // Non-UTF-8 bytes and valid UTF-8 both pass through unchanged. Only control characters are
  // escaped, including the lone byte 0x9b.
  EXPECT_EQ(printablePath("caf\xE9.prw"), "caf\xE9.prw");
  EXPECT_EQ(printablePath("caf\xC3\xA9.prw"), "caf\xC3\xA9.prw");
  EXPECT_EQ(printablePath("a\nb\x1b\x9b"), "a\\nb\\x1b\\u009b");
}

}  // namespace
