#pragma once
// plexac's JSON report turned into what CI systems, editors and people read.
//
// readReport finds the report in plexac's whole standard output (or takes a
// bare report file), checks it and gathers its messages; render writes them
// in one of the output formats; exitStatus says whether they fail a build.
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace plexa::reporter {

// The report key of messages that belong to no source file.
inline constexpr const char* kNoSourceKey = "NOSOURCE";

struct Message {
  int line = -1;    // -1 (or any value below 1): no line
  int column = 0;   // below 1: no column
  int type = 0;     // 0 error, 1 warning
  std::string text;
};

struct SourceFile {
  std::string key;  // source path as plexac selected it, or kNoSourceKey
  std::vector<Message> messages;  // in the order they arose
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
ReadResult readReport(std::istream& in);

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
// and plexac's own text. For the github format this is also an error
// annotation on `out`; the other formats write nothing to `out`.
void renderFailure(const ReadResult& result, Format format, std::ostream& out, std::ostream& diag);

struct FailPolicy {
  bool failOnWarning = false;
  long long maxWarnings = -1;  // below 0: no limit
};

// 1 when the report fails the build under the policy, else 0.
int exitStatus(const Report& report, const FailPolicy& policy);

// A message or path made safe for one terminal line: invalid UTF-8 read as
// Latin-1, control characters other than tab shown as escapes.
std::string printable(const std::string& text);

}  // namespace plexa::reporter
