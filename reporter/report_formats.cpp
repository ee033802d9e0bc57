// The output formats of a report.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "latin1_utf8.h"
#include "report_convert.h"

namespace korvo::reporter {
namespace {

using json = nlohmann::json;

// The tool name stands in for a location in three places: the gcc location of messages without a
// source, the github title of their annotations, and the names of the JUnit suites and of the test
// case for plexac itself.
constexpr const char* kToolName = "plexac";
constexpr const char* kSarifSchema =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";

bool isNoSource(const SourceFile& f) { return f.key == kNoSourceKey; }

// The path that names the file on disk.
const std::string& diskName(const SourceFile& f) { return f.diskPath.empty() ? f.key : f.diskPath; }

// The folder of --relative-to without trailing slashes ("/" stays).
std::string baseFolder(const RenderOptions& options) {
  // Trailing slashes are dropped down to one character, so "/work//" becomes "/work", while "/"
  // and "///" both end as "/".
  std::string base = options.relativeTo;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// The path as shown: relative to options.relativeTo when below it.
std::string shownPath(const std::string& key, const RenderOptions& options) {
  // An empty base shows every path as it is.
  const std::string base = baseFolder(options);
  if (base.empty()) return key;
  // With base "/", only the leading slash goes, so "/a.p" is shown as "a.p".
  if (base == "/") return key.size() > 1 && key[0] == '/' ? key.substr(1) : key;
  // The base must be followed by a slash and at least one more byte. With base "/work",
  // "/work/src/a.p" becomes "src/a.p". "/workshop/a.p" fails the slash test and "/work/" fails the
  // length test, so both stay whole.
  if (key.size() > base.size() + 1 && key.compare(0, base.size(), base) == 0 &&
      key[base.size()] == '/')
    return key.substr(base.size() + 1);
  return key;
}

const char* severity(const Message& m) { return m.type == 0 ? "error" : "warning"; }

// "path:line:column", "path:line" or "path", as far as the message has them;
// "plexac" for messages without a source, whose line numbers point nowhere.
std::string location(const SourceFile& f, const Message& m, const RenderOptions& options) {
  if (isNoSource(f)) return kToolName;
  // The disk name keeps its Latin-1 bytes through printablePath, so the path shown is the one an
  // editor can open. Relative shortening happens before escaping.
  std::string loc = printablePath(shownPath(diskName(f), options));
  if (m.line > 0) {
    loc += ':' + std::to_string(m.line);
    if (m.column > 0) loc += ':' + std::to_string(m.column);
  }
  return loc;
}

std::string gccLine(const SourceFile& f, const Message& m, const RenderOptions& options) {
  // For example: "src/a.p:12:5: error: unknown variable". The text goes through printable, so each
  // message stays on one line.
  return location(f, m, options) + ": " + severity(m) + ": " + printable(m.text);
}

void renderGcc(const Report& report, const RenderOptions& options, std::ostream& out) {
  for (const auto& f : report.files)
    for (const auto& m : f.messages) out << gccLine(f, m, options) << '\n';
}

// Workflow command escaping: the message, and additionally the property values.
std::string escapeData(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// Data escaping runs first, and its "%XX" output holds no ":" or ",", so nothing is encoded twice.
// For example, "a:b,c" becomes "a%3Ab%2Cc".
std::string escapeProperty(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : escapeData(s)) {
    if (c == ':')
      out += "%3A";
    else if (c == ',')
      out += "%2C";
    else
      out += c;
  }
  return out;
}

void renderGithub(const Report& report, const RenderOptions& options, std::ostream& out) {
  for (const auto& f : report.files) {
    for (const auto& m : f.messages) {
      // A full line reads "::error file=src/a.p,line=12,col=5::text". The line and column rules
      // match those of location().
      out << "::" << severity(m) << ' ';
      if (isNoSource(f)) {
        out << "title=" << kToolName;
      } else {
        out << "file=" << escapeProperty(shownPath(diskName(f), options));
        if (m.line > 0) {
          out << ",line=" << m.line;
          if (m.column > 0) out << ",col=" << m.column;
        }
      }
      // The text is escaped only for the workflow command and not passed through printable, so
      // line feeds reach the annotation as "%0A".
      out << "::" << escapeData(m.text) << '\n';
    }
  }
}

// A path as a URI reference: absolute paths as file URIs, others relative;
// every byte but the unreserved characters and "/" percent-encoded.
std::string pathUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = !path.empty() && path[0] == '/' ? "file://" : "";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is taken as unsigned, so c >> 4 and c & 15 both index 0 to 15. A Latin-1 byte
      // 0xE9 becomes "%E9".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string dumpJson(const json& j) {
  // The output is compact and ensure_ascii is off. Invalid UTF-8 in a message is replaced with
  // U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The two rules, with what code-scanning dashboards show about them.
json sarifRules() {
  // The order matters: the error rule must stay at index 0 and the warning rule at index 1,
  // because each result names its rule by that ruleIndex.
  return json::array({
      {{"id", "plexac/error"},
       {"name", "CompileError"},
       {"shortDescription",
        {{"text", "An error reported by the server, the preprocessor or plexac"}}},
       {"fullDescription",
        {{"text",
          "The source did not compile: the application server's compiler, the preprocessor or "
          "plexac "
          "found an error at this place. The message is their own text."}}},
       {"help",
        {{"text",
          "Correct the source at the line shown and compile it again. A message about an include "
          "file "
          "or a definition may point at the line that uses it."}}},
       {"defaultConfiguration", {{"level", "error"}}}},
      {{"id", "plexac/warning"},
       {"name", "CompileWarning"},
       {"shortDescription",
        {{"text", "A warning reported by the server, the preprocessor or plexac"}}},
       {"fullDescription",
        {{"text",
          "The source compiled, but the application server's compiler, the preprocessor or plexac "
          "reported something worth a look at this place, such as a variable that is never "
          "used."}}},
       {"help",
        {{"text",
          "Review the line shown. A warning fails the build only when plexac-report runs with "
          "--fail-on warning or --max-warnings."}}},
       {"defaultConfiguration", {{"level", "warning"}}}},
  });
}

// Messages without a source are not results (they have no place in a file)
// but notifications of the run; an error among them means that the run failed.
void renderSarif(const Report& report, const RenderOptions& options, std::ostream& out) {
  const json driver = {{"name", kToolName},
                       {"version", options.version},
                       {"semanticVersion", options.version},
                       {"rules", sarifRules()}};
  // The envelope is written by hand so that the results array can be streamed below instead of
  // being built as one json value.
  out << "{\n  \"$schema\": \"" << kSarifSchema
      << "\",\n  \"version\": \"2.1.0\",\n  \"runs\": [\n    {\n";
  out << "      \"tool\": {\"driver\": " << dumpJson(driver) << "},\n";

  json notifications = json::array();
  bool runFailed = false;
  for (const auto& f : report.files) {
    if (!isNoSource(f)) continue;
    for (const auto& m : f.messages) {
      // Only an error without a source marks the invocation as failed. Warnings of that kind still
      // become notifications.
      runFailed = runFailed || m.type == 0;
      notifications.push_back({{"level", severity(m)}, {"message", {{"text", m.text}}}});
    }
  }
  json invocation = {{"executionSuccessful", !runFailed}};
  if (!notifications.empty()) invocation["toolExecutionNotifications"] = std::move(notifications);
  out << "      \"invocations\": [" << dumpJson(invocation) << "],\n";

  if (!options.relativeTo.empty() && options.relativeTo[0] == '/') {
    std::string base = baseFolder(options);
    if (base.back() != '/') base += '/';
    out << "      \"originalUriBaseIds\": {\"%SRCROOT%\": {\"uri\": " << dumpJson(pathUri(base))
        << "}},\n";
  }
  out << "      \"results\": [";
  bool first = true;
  // Results are written piece by piece: a JSON object per result would cost
  // more than the rest of the conversion.
  for (const auto& f : report.files) {
    if (isNoSource(f)) continue;
    const std::string path = shownPath(diskName(f), options);
    // The same for the messages of a file, but for the region.
    std::string location = ",\"locations\":[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":" +
                           dumpJson(pathUri(path));
    if (path.empty() || path[0] != '/') location += ",\"uriBaseId\":\"%SRCROOT%\"";
    location += '}';
    for (const auto& m : f.messages) {
      // A comma goes before every result but the first. The first flag also tells the final line
      // whether any results were written.
      out << (first ? "\n        " : ",\n        ");
      first = false;
      out << (m.type == 0 ? R"({"ruleId":"plexac/error","ruleIndex":0,"level":"error")"
                          : R"({"ruleId":"plexac/warning","ruleIndex":1,"level":"warning")");
      out << ",\"message\":{\"text\":" << dumpJson(m.text) << '}' << location;
      if (m.line > 0) {
        out << ",\"region\":{\"startLine\":" << m.line;
        if (m.column > 0) out << ",\"startColumn\":" << m.column;
        out << '}';
      }
      // These characters close, in turn, physicalLocation, the location object, the locations
      // array and the result.
      out << "}}]}";
    }
  }
  // An empty results array is closed on its own line as "[]".
  out << (first ? "]\n" : "\n      ]\n") << "    }\n  ]\n}\n";
}

// Text for XML content or attribute values: one line, escaped, and without the
// characters XML 1.0 does not allow.
std::string xmlText(const std::string& raw) {
  // printable turns line feeds and other control characters into visible escapes, which leaves tab
  // as the only raw control character, and tab is written as "&#9;" below.
  const std::string s = printable(raw);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&apos;";
    else if (c == '\t')
      out += "&#9;";
    else if (static_cast<unsigned char>(c) == 0xEF && i + 2 < s.size() &&
             static_cast<unsigned char>(s[i + 1]) == 0xBF &&
             (static_cast<unsigned char>(s[i + 2]) == 0xBE ||
              static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xBE ? "\\ufffe" : "\\uffff";
      i += 2;
    } else
      out += c;
  }
  return out;
}

void renderJunit(const Report& report, const RenderOptions& options, std::ostream& out) {
  // One test case for plexac itself, which holds the messages without a
  // source, and one per source file with messages; a failure per error.
  const bool hasNoSource = !report.files.empty() && isNoSource(report.files.front());
  // An extra test case for plexac is counted when no entry without a source exists. Files
  // {NOSOURCE, a, b} and files {a, b} both give 3 tests.
  const std::size_t tests = report.files.size() + (hasNoSource ? 0 : 1);
  // This counts test cases that hold at least one error, not errors. A file with three errors adds
  // 1.
  std::size_t failing = 0;
  for (const auto& f : report.files)
    if (std::any_of(f.messages.begin(), f.messages.end(),
                    [](const Message& m) { return m.type == 0; }))
      ++failing;

  const std::string counts = " tests=\"" + std::to_string(tests) + "\" failures=\"" +
                             std::to_string(failing) + "\" errors=\"0\"";
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"" << kToolName << "\"" << counts << ">\n";
  out << "  <testsuite name=\"" << kToolName << "\"" << counts << " skipped=\"0\">\n";
  if (!hasNoSource)
    out << "    <testcase classname=\"" << kToolName << "\" name=\"" << kToolName << "\"/>\n";
  for (const auto& f : report.files) {
    // The test case name comes from the key, while the failure text below uses gccLine, and that
    // uses the disk name.
    const std::string name = isNoSource(f) ? kToolName : shownPath(f.key, options);
    out << "    <testcase classname=\"" << kToolName << "\" name=\"" << xmlText(name) << "\">\n";
    std::string warnings;
    for (const auto& m : f.messages) {
      if (m.type == 0) {
        out << "      <failure type=\"error\" message=\"" << xmlText(m.text) << "\">"
            << xmlText(gccLine(f, m, options)) << "</failure>\n";
      } else {
        // Warnings become lines of system-out and never fail the test case.
        warnings += xmlText(gccLine(f, m, options)) + '\n';
      }
    }
    if (!warnings.empty()) out << "      <system-out>" << warnings << "</system-out>\n";
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

void renderSummary(const Report& report, std::ostream& out) {
  std::size_t filesWithErrors = 0, filesWithWarnings = 0, filesWithMessages = 0;
  for (const auto& f : report.files) {
    // Messages without a source count in the message column through report.errors and
    // report.warnings, but never in the file column.
    if (isNoSource(f) || f.messages.empty()) continue;
    ++filesWithMessages;
    bool e = false, w = false;
    for (const auto& m : f.messages) (m.type == 0 ? e : w) = true;
    filesWithErrors += e;
    filesWithWarnings += w;
  }
  const std::string rows[4][3] = {
      {"", "messages", "files"},
      {"errors", std::to_string(report.errors), std::to_string(filesWithErrors)},
      {"warnings", std::to_string(report.warnings), std::to_string(filesWithWarnings)},
      {"total", std::to_string(report.messageCount()), std::to_string(filesWithMessages)},
  };
  // Column 0 is padded on the right and the others on the left, with two spaces between columns.
  // The widths here are 8, 8 and 5, so the errors row reads "errors  " followed by "       3" and
  // "    1".
  std::size_t width[3] = {0, 0, 0};
  for (const auto& row : rows)
    for (int c = 0; c < 3; ++c) width[c] = std::max(width[c], row[c].size());
  for (const auto& row : rows) {
    std::string line = row[0] + std::string(width[0] - row[0].size(), ' ');
    for (int c = 1; c < 3; ++c) line += "  " + std::string(width[c] - row[c].size(), ' ') + row[c];
    out << line << '\n';
  }
}

}  // namespace

bool parseFormat(const std::string& name, Format& out) {
  static const std::pair<const char*, Format> kNames[] = {{"gcc", Format::Gcc},
                                                          {"github", Format::Github},
                                                          {"sarif", Format::Sarif},
                                                          {"junit", Format::Junit},
                                                          {"summary", Format::Summary}};
  // The match is exact and case-sensitive, so "GCC" returns false and leaves out untouched.
  for (const auto& [n, f] : kNames) {
    if (name == n) {
      out = f;
      return true;
    }
  }
  return false;
}

void render(const Report& report, Format format, const RenderOptions& options, std::ostream& out) {
  switch (format) {
    case Format::Gcc:
      renderGcc(report, options, out);
      break;
    case Format::Github:
      renderGithub(report, options, out);
      break;
    case Format::Sarif:
      renderSarif(report, options, out);
      break;
    case Format::Junit:
      renderJunit(report, options, out);
      break;
    case Format::Summary:
      renderSummary(report, out);
      break;
  }
}

void renderFailure(const ReadResult& result, Format format, const RenderOptions& options,
                   std::ostream& out, std::ostream& diag, const FailureContext& context) {
  std::string headline;
  std::vector<std::string> body;  // printable lines
  if (result.status == ReadStatus::Malformed) {
    // A malformed report gives no body. Only the problem, made printable, reaches the reader.
    headline = "the report in the input is malformed: " + printable(result.problem);
  } else {
    headline = result.otherText.empty() && result.otherTextDropped == 0
                   ? "no report in the input, and no other text"
                   : "no report in the input; plexac printed:";
    std::size_t start = 0;
    const std::string& t = result.otherText;
    // The text is split at line feeds and a trailing CR is dropped from each line. A last line
    // without a line feed is kept, and a line feed at the very end adds no empty line.
    while (start < t.size()) {
      std::size_t end = t.find('\n', start);
      if (end == std::string::npos) end = t.size();
      std::string line = t.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      body.push_back(printable(line));
      start = end + 1;
    }
    if (result.otherTextDropped > 0)
      body.push_back("[" + std::to_string(result.otherTextDropped) + " more bytes not shown]");
  }
  // The run outcome goes before the reason, joined by "; ".
  if (!context.runOutcome.empty()) headline = printable(context.runOutcome) + "; " + headline;
  std::string text = headline;  // the headline and the body as one text
  // The github and sarif outputs use this joined text. JUnit builds its own text from the headline
  // and xmlText lines.
  for (const auto& line : body) text += '\n' + line;

  diag << "plexac-report: error: " << headline << '\n';
  // The body is left off diag when plexac's text is already there, but it still goes into the out
  // formats.
  if (!context.textShown)
    for (const auto& line : body) diag << "  " << line << '\n';

  switch (format) {
    case Format::Github:
      // escapeData turns the line feeds into "%0A", so the many-line text stays one workflow
      // command.
      out << "::error title=plexac-report::" << escapeData(text) << '\n';
      break;
    case Format::Sarif: {
      // The SARIF log is made by rendering a report whose only entry is this error without a
      // source. That gives executionSuccessful false, the text as a notification and no results.
      Report failed;
      addRunFailure(failed, text);
      renderSarif(failed, options, out);
      break;
    }
    case Format::Junit: {
      std::string lines;
      for (const auto& line : body) lines += '\n' + xmlText(line);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
      out << "<testsuites name=\"" << kToolName << "\" tests=\"1\" failures=\"1\" errors=\"0\">\n";
      out << "  <testsuite name=\"" << kToolName
          << "\" tests=\"1\" failures=\"1\" errors=\"0\" skipped=\"0\">\n";
      out << "    <testcase classname=\"" << kToolName << "\" name=\"" << kToolName << "\">\n";
      out << "      <failure type=\"error\" message=\"" << xmlText(headline) << "\">"
          << xmlText(headline) << lines << "</failure>\n";
      out << "    </testcase>\n  </testsuite>\n</testsuites>\n";
      break;
    }
    case Format::Gcc:
    case Format::Summary:
      break;
  }
}

void addRunFailure(Report& report, const std::string& text) {
  // The entry without a source is added at the front when it is missing, which keeps the Report
  // rule that it comes first.
  if (report.files.empty() || !isNoSource(report.files.front()))
    report.files.insert(report.files.begin(), SourceFile{kNoSourceKey, {}, {}});
  // A line of -1 and a column of 0 mean the message has neither, and type 0 makes it count as an
  // error.
  report.files.front().messages.push_back(Message{-1, 0, 0, text});
  ++report.errors;
}

void findNamesOnDisk(Report& report, const std::function<bool(const std::string&)>& exists) {
  for (auto& f : report.files) {
    if (isNoSource(f)) continue;
    // Keys that are pure ASCII are the same in both encodings, so exists is never asked about
    // them.
    const bool ascii = std::all_of(f.key.begin(), f.key.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) continue;
    std::string latin1;
    if (!korvo::text::utf8ToLatin1(f.key, latin1)) continue;
    // exists is asked about the key first and about the Latin-1 form only when the key names no
    // file. A key that names a file as written keeps diskPath empty.
    if (!exists(f.key) && exists(latin1)) f.diskPath = std::move(latin1);
  }
}

int exitStatus(const Report& report, const FailPolicy& policy) {
  // Errors fail the build under any policy.
  if (report.errors > 0) return 1;
  if (policy.failOnWarning && report.warnings > 0) return 1;
  // The cast comes after the check that maxWarnings is at least 0, so it is never negative. With
  // maxWarnings 5, five warnings pass and six fail. With maxWarnings 0, any warning fails.
  if (policy.maxWarnings >= 0 &&
      report.warnings > static_cast<unsigned long long>(policy.maxWarnings))
    return 1;
  return 0;
}

}  // namespace korvo::reporter
