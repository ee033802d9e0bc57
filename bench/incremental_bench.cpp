// Incremental compile benchmark. Generates a project (N sources, 10,000 by
// default; each includes common.ch, one in a hundred other.ch as well, one in
// ten has an unused local variable and so a warning), starts plexa-devserver
// with its compile answer delayed (20 ms by default, a real server's cost) and
// a build record in a private PLEXAC_CACHE_DIR, and runs
//   plexac --compileFolder src --include include --incremental --explain
// three times:
//   full     - the first build: every source is sent;
//   no-op    - the same command again: nothing may be sent;
//   include  - after other.ch changed (so the preprocessed text of the sources
//              that include it changed): exactly those may be sent;
// then the no-op once more (the record refreshed by the first one), once after
// every file got a new modification time with the same bytes (as a fresh
// checkout leaves them: nothing may be sent), once for a copy of the project at
// another path (a CI runner's checkout with the record restored: nothing may be
// sent), and with --without-incremental a build of the same project without
// --incremental.
//
// Per run: plexac's wall time, CPU time and peak memory, the compile requests
// in the server's log and the --explain lines by reason. It checks the counts
// (the server's and the client's), that the include change sent exactly the
// dependants, and that every run reports the warnings a full build reports;
// any miss exits with 1. The time goals (no-op at most 1.0 s and at most 0.05
// of the full build) are printed as a verdict, not as the exit status.
//
// The folder (project, record, the server's data and log) is removed at the
// end unless a check failed or --keep is given.
//
//   incremental_bench [--sources N] [--delay-ms D] [--without-incremental] [--keep]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "generated_project.h"
#include "measured_run.h"
#include "unique_dir.h"

namespace fs = std::filesystem;
using namespace bench::generated;

namespace {

struct Options {
  int sources = 10000;
  int delayMs = 20;
  bool withoutIncremental = false;
  bool keep = false;
};

std::string readText(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The names in "[conn N] compile NAME ok" (or "failed: ...") lines of the
// server's log from byte `from` on, in upper case.
std::vector<std::string> compiledNames(const fs::path& log, std::size_t from) {
  const std::string text = readText(log);
  std::istringstream in(text.size() > from ? text.substr(from) : std::string());
  std::vector<std::string> names;
  const std::string marker = "] compile ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.size();
    names.push_back(upper(line.substr(start, line.find(' ', start) - start)));
  }
  return names;
}

struct Run {
  std::string label;
  bench::Measure measure;
  std::vector<std::string> serverCompiled;
  std::map<std::string, int> explained;  // reason -> files
  int explainLines = 0;
  int warnings = 0;  // "Type":1 messages in the report
  bool report = false;
};

class Bench {
 public:
  Bench(const Options& options, const fs::path& dir)
      : dir_(dir),
        server_(dir / "server", {"--compile-delay-ms", std::to_string(options.delayMs)},
                (dir / "server.log").string()) {
    fs::create_directories(dir / "client");
  }

  Run run(const std::string& label, bool incremental, const std::string& project = "project") {
    bench::Invocation invocation;
    invocation.argv = bench::compileFolderCommand(server_.port(), dir_ / project);
    if (incremental) {
      invocation.argv.push_back("--incremental");
      invocation.argv.push_back("--explain");
    }
    // Started in the project, whose .plexac makes it the record's root.
    invocation.workDir = dir_ / project;
    invocation.environment = {{"TMPDIR", (dir_ / "client").string()},
                              {"PLEXAC_CACHE_DIR", (dir_ / "cache").string()}};
    invocation.stdoutPath = (dir_ / "out.txt").string();
    invocation.stderrPath = (dir_ / "err.txt").string();
    const fs::path log = dir_ / "server.log";
    const std::size_t logFrom = fs::exists(log) ? fs::file_size(log) : 0;

    Run r;
    r.label = label;
    r.measure = bench::runMeasured(invocation);
    r.serverCompiled = compiledNames(log, logFrom);
    std::istringstream err(readText(dir_ / "err.txt"));
    const std::string prefix = "plexac explain: ";
    for (std::string line; std::getline(err, line);) {
      if (line.rfind(prefix, 0) != 0) {
        std::cerr << label << ": plexac: " << line << "\n";
        continue;
      }
      ++r.explainLines;
      // "plexac explain: PATH: REASON"; paths hold no ": ".
      const std::size_t at = line.find(": ", prefix.size());
      ++r.explained[at == std::string::npos ? line : line.substr(at + 2)];
    }
    const std::string out = readText(dir_ / "out.txt");
    r.report = out.find("{\"msgs\":[") != std::string::npos;
    for (std::size_t at = out.find("\"Type\":1"); at != std::string::npos;
         at = out.find("\"Type\":1", at + 1))
      ++r.warnings;
    print(r);
    return r;
  }

  int port() const { return server_.port(); }

  void changeOtherInclude() { writeText(dir_ / "project" / "include" / "other.ch", otherText(2)); }

  // The project copied to another folder, as a CI runner's checkout at
  // another path: the same bytes, every file with a new time.
  std::string relocate() {
    fs::copy(dir_ / "project", dir_ / "relocated", fs::copy_options::recursive);
    return "relocated";
  }

  // Every file of the project modified now, its bytes unchanged.
  void touchAll() {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "project"))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), now);
  }

 private:
  void print(const Run& r) const {
    const bench::Measure& m = r.measure;
    std::printf(
        "%-24s status=%d  wall=%8.3f s  client-cpu=%7.3f s  peak=%6.1f MiB  server compiles=%-6zu "
        "explained=%-6d warnings=%d\n",
        r.label.c_str(), m.status, m.wallSeconds, m.cpuSeconds, m.peakMiB, r.serverCompiled.size(),
        r.explainLines, r.warnings);
    for (const auto& [reason, files] : r.explained)
      std::printf("%26s%6d x %s\n", "", files, reason.c_str());
    std::fflush(stdout);
  }

  fs::path dir_;
  bench::DevServerProcess server_;
};

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("CHECK FAILED: %s\n", what.c_str());
  ++failures;
}

void checkRun(const Run& r, std::size_t expectedCompiles, int expectedWarnings, bool explains) {
  check(r.measure.status == 0,
        r.label + ": plexac exited with " + std::to_string(r.measure.status));
  check(r.report, r.label + ": no report on standard output");
  check(r.serverCompiled.size() == expectedCompiles,
        r.label + ": the server got " + std::to_string(r.serverCompiled.size()) +
            " compile requests, " + std::to_string(expectedCompiles) + " expected");
  if (explains)
    check(static_cast<std::size_t>(r.explainLines) == expectedCompiles,
          r.label + ": --explain named " + std::to_string(r.explainLines) + " files, " +
              std::to_string(expectedCompiles) + " expected");
  check(r.warnings == expectedWarnings, r.label + ": the report holds " +
                                            std::to_string(r.warnings) + " warnings, " +
                                            std::to_string(expectedWarnings) + " expected");
}

void goal(const char* what, double value, double limit, const char* unit) {
  std::printf("goal: %-34s %8.3f%s (at most %.3f%s)  %s\n", what, value, unit, limit, unit,
              value <= limit ? "met" : "MISSED");
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sources" && i + 1 < argc) {
      o.sources = std::stoi(argv[++i]);
    } else if (a == "--delay-ms" && i + 1 < argc) {
      o.delayMs = std::stoi(argv[++i]);
    } else if (a == "--without-incremental") {
      o.withoutIncremental = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      throw std::invalid_argument(
          "usage: incremental_bench [--sources N] [--delay-ms D] "
          "[--without-incremental] [--keep]");
    }
  }
  if (o.sources < 1 || o.delayMs < 0)
    throw std::invalid_argument("--sources must be at least 1 and --delay-ms at least 0");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    const fs::path dir = plexa_test::makeUniqueDir("plexa-incremental-bench-");
    generateProject(dir / "project", options.sources);
    std::set<std::string> dependants;
    int warnings = 0;
    for (int i = 0; i < options.sources; ++i) {
      if (includesOther(i)) dependants.insert(upper(sourceName(i)));
      if (hasWarning(i)) ++warnings;
    }
    std::printf("sources=%d (of which %zu include other.ch, %d have a warning)  delay=%d ms\n",
                options.sources, dependants.size(), warnings, options.delayMs);
    const std::size_t all = static_cast<std::size_t>(options.sources);
    int port = 0;
    {
      Bench bench(options, dir);
      port = bench.port();
      const Run full = bench.run("full build", true);
      checkRun(full, all, warnings, true);
      const Run noop = bench.run("no-op build", true);
      checkRun(noop, 0, warnings, true);
      bench.changeOtherInclude();
      const Run changed = bench.run("other.ch changed", true);
      checkRun(changed, dependants.size(), warnings, true);
      const bool exactly = changed.serverCompiled.size() == dependants.size() &&
                           std::set<std::string>(changed.serverCompiled.begin(),
                                                 changed.serverCompiled.end()) == dependants;
      check(exactly,
            "other.ch changed: the server did not get exactly the sources that include it");
      const Run again = bench.run("no-op build, again", true);
      checkRun(again, 0, warnings, true);
      bench.touchAll();
      const Run touched = bench.run("all files touched", true);
      checkRun(touched, 0, warnings, true);
      const Run relocated = bench.run("at another path", true, bench.relocate());
      checkRun(relocated, 0, warnings, true);
      if (options.withoutIncremental) {
        const Run plain = bench.run("without --incremental", false);
        checkRun(plain, all, warnings, false);
      }
      std::printf("\n");
      goal("no-op build, wall time", noop.measure.wallSeconds, 1.0, " s");
      goal("no-op build / full build", noop.measure.wallSeconds / full.measure.wallSeconds, 0.05,
           "");
      goal("no-op at another path, wall time", relocated.measure.wallSeconds, 1.0, " s");
      std::printf("check: the include change sent exactly its %zu dependants: %s\n",
                  dependants.size(), exactly ? "yes" : "NO");
    }
    std::error_code ec;
    if (failures == 0 && !options.keep)
      fs::remove_all(dir, ec);
    else
      std::printf("kept: %s (its record is for 127.0.0.1, port %d, ENVIRONMENT)\n", dir.c_str(),
                  port);
  } catch (const std::exception& e) {
    std::cerr << "incremental_bench: " << e.what() << "\n";
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
