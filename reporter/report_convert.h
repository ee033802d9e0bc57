#pragma once
// plexac's JSON report turned into what CI systems, editors and people read.
//
// readReport finds the report in plexac's whole standard output (or takes a
// bare report file), checks it and gathers its messages; render writes them
// in one of the output formats; exitStatus says whether they fail a build.
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace korvo::reporter {

// The report key of messages that belong to no source file.
inline constexpr const char* kNoSourceKey = "NOSOURCE";

struct Message {
  int line = -1;   // -1 (or any value below 1): no line
  int column = 0;  // below 1: no column
  int type = 0;    // 0 error, 1 warning
  std::string text;
};

struct SourceFile {
  std::string key;                // source path as plexac selected it, or kNoSourceKey
  std::vector<Message> messages;  // in the order they arose
  // The bytes that name the file on disk when they differ from the key: the
  // report is UTF-8, a file system may hold the name in Latin-1.
  std::string diskPath;
};

struct Report {
  // One entry per key: the messages without a source first, then the sources
  // in byte order of their paths.
  std::vector<SourceFile> files;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t messageCount() const { return errors + warnings; }
};

enum class ReadStatus { Found, NoReport, Malformed };

struct ReadResult {
  ReadStatus status = ReadStatus::NoReport;
  Report report;
  // When no report was found: what plexac printed instead, without its
  // banner lines and its closing "End", at most kOtherTextLimit bytes of it.
  std::string otherText;
  std::size_t otherTextDropped = 0;  // bytes left out beyond the limit
  // When the report is malformed: why.
  std::string problem;
};

inline constexpr std::size_t kOtherTextLimit = 64 * 1024;

// Reads `in` to its end in one pass, in pieces of bounded size. The report is
// the first JSON object on one line whose first key is "msgs" (it may follow
// other text on its line), or, when the input starts with "{", the JSON value
// there, which may span lines. Bytes that are not UTF-8 are read as Latin-1.
// The report's own text is never held whole.
//
// With `passThrough`, the text around the report goes there as it is read
// (whole, not bounded), so that plexac's banners and text stay visible when
// plexac-report runs plexac itself.
ReadResult readReport(std::istream& in, std::ostream* passThrough = nullptr);

// Sets diskPath for the keys that name no file as written when their Latin-1
// encoding does. `exists` says whether a path names a file (relative paths
// from the working folder); it is asked only about keys with characters
// beyond ASCII that Latin-1 can express.
void findNamesOnDisk(Report& report, const std::function<bool(const std::string&)>& exists);

// Adds an error without a source, after those already there: why a run that
// printed a report still failed.
void addRunFailure(Report& report, const std::string& text);

enum class Format { Gcc, Github, Sarif, Junit, Summary };

// "gcc", "github", "sarif", "junit", "summary"; false for anything else.
bool parseFormat(const std::string& name, Format& out);

struct RenderOptions {
  // When set, paths below this folder are shown relative to it.
  std::string relativeTo;
  // Tool version written into SARIF.
  std::string version;
};

void render(const Report& report, Format format, const RenderOptions& options, std::ostream& out);

// What a person or a CI log shows when there is no usable report: the reason
// and plexac's own text on `diag` (only the reason when plexac's text already
// went there), preceded by how plexac ended when it failed. On `out`, the github format writes an
// error annotation, sarif a log whose invocation failed with the reason as its
// notification, junit a suite with one failing test case; gcc and summary
// write nothing.
struct FailureContext {
  bool textShown = false;  // plexac's text is already on `diag`
  std::string runOutcome;  // how plexac ended, when it failed and plexac-report ran it
};

void renderFailure(const ReadResult& result, Format format, const RenderOptions& options,
                   std::ostream& out, std::ostream& diag, const FailureContext& context = {});

struct FailPolicy {
  bool failOnWarning = false;
  long long maxWarnings = -1;  // below 0: no limit
};

// 1 when the report fails the build under the policy, else 0.
int exitStatus(const Report& report, const FailPolicy& policy);

// A message or path made safe for one terminal line: invalid UTF-8 read as
// Latin-1, control characters other than tab shown as escapes.
std::string printable(const std::string& text);

// The same for a name on disk: bytes that are not UTF-8 stay as they are, so
// that an editor finds the file.
std::string printablePath(const std::string& path);

}  // namespace korvo::reporter
