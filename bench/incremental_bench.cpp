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
// The anchors, after the first no-op and before the include change, in
// --rounds interleaved rounds (the same state for all of them): the no-op
// again; the sequential floor, a minimal client (this program started with
// --ask-only) that logs in, stats each source and asks the server the same
// is-compiled questions one after another; the same client asking them
// pipelined (--window unanswered at a time); and, where `ninja` is on the
// PATH, ninja's no-op on a generated build.ninja with one edge per source and
// its include files as depfile dependencies (kept in ninja's deps log). The
// medians go against the goals: the no-op at most 0.40 s, at most 0.9 of the
// sequential floor and at most 1.7 of ninja's no-op.
//
// The folder (project, record, the server's data and log) is removed at the
// end unless a check failed or --keep is given.
//
//   incremental_bench [--sources N] [--delay-ms D] [--rounds R] [--window W]
//                     [--without-incremental] [--keep]
#include <sys/stat.h>
#include <unistd.h>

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

#include "checksum.h"
#include "devserver_process.h"
#include "generated_project.h"
#include "is_compiled_questions.h"
#include "korvo_connection_manager.h"
#include "measured_run.h"
#include "messages_requests.h"
#include "sealing.h"
#include "unique_dir.h"

namespace fs = std::filesystem;
using namespace bench::generated;

namespace {

struct Options {
  int sources = 10000;
  int delayMs = 20;
  int rounds = 5;
  int window = static_cast<int>(korvo::lib_base::IsCompiledQuestions::kDefaultWindow);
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
  const fs::path& dir() const { return dir_; }

  // A child of the anchors: its standard output in `out`, its errors in err.txt.
  bench::Measure runChild(const std::vector<std::string>& argv, const fs::path& workDir,
                          const fs::path& out) const {
    bench::Invocation invocation;
    invocation.argv = argv;
    invocation.workDir = workDir;
    invocation.environment = {{"TMPDIR", (dir_ / "client").string()}};
    invocation.stdoutPath = out.string();
    invocation.stderrPath = (dir_ / "err.txt").string();
    return bench::runMeasured(invocation);
  }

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

// ---- the anchors

// The minimal client (this program with --ask-only): the list of sources
// with the names and checksums the server holds them under, one per line:
// PATH TAB NAME TAB CHECKSUM.
void writeQuestionList(const fs::path& project, const fs::path& list) {
  std::ofstream out(list.string());
  for (const auto& entry : fs::recursive_directory_iterator(project / "src")) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const double checksum = korvo::lib_base::genCheckSum(path);
    if (checksum < 0) throw std::runtime_error("cannot read " + path);
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", checksum);
    out << path << '\t' << entry.path().filename().string() << '\t' << number << '\n';
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + list.string());
}

// The child's side: logs in as plexac does, opens a build, stats every
// source of the list and asks whether the server holds it, one question at
// a time (window 1, exactly as plexac's request) or pipelined. Exits with 0
// when the server held every one, 3 when not, 2 on a failure.
int askOnlyMain(const std::string& port, const std::string& list, int window) {
  using namespace korvo::lib_base;
  korvo::compile::EnvironmentInfo env;
  env.server = "127.0.0.1";
  env.port = port;
  env.environment = "ENVIRONMENT";
  env.user = "builder";
  env.passwordCipher = korvo::sealText("secret", korvo::passwordPassPhrase());
  KorvoConnectionManager connection(env);
  if (!connection.startAndCheckAdmin()) {
    std::cerr << "ask-only: login failed: " << connection.getCollectorJson() << "\n";
    return 2;
  }
  if (!connection.startBuild(kCompileBuildType, 0, env.environment)) return 2;
  std::ifstream in(list);
  std::size_t asked = 0, held = 0;
  IsCompiledQuestions questions(connection, static_cast<std::size_t>(window));
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    const std::string path = line.substr(0, tab1);
    const std::string name = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const double checksum = std::stod(line.substr(tab2 + 1));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 2;
    ++asked;
    if (window == 1) {
      MessageDbgIsCompiled request(connection.component(), name, MsuInt(checksum));
      connection.sendMessage(&request);
      held += request.compiled ? 1 : 0;
    } else {
      questions.ask(name, checksum, asked);
      for (const auto& answer : questions.takeAnswers()) held += answer.compiled ? 1 : 0;
    }
  }
  questions.finish();
  for (const auto& answer : questions.takeAnswers()) held += answer.compiled ? 1 : 0;
  connection.endBuild();
  connection.close();
  std::printf("asked=%zu held=%zu\n", asked, held);
  return held == asked && asked > 0 ? 0 : 3;
}

std::string programPath() { return fs::read_symlink("/proc/self/exe").string(); }

// `ninja` on the PATH, or empty.
std::string findNinja() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "ninja";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// build.ninja in the project: one edge per source, whose command writes its
// output and a depfile naming the source's include files; ninja keeps those
// in its deps log, so its no-op stats every source, every include and every
// output, as a build tool with exact dependencies does.
void writeNinjaFile(const fs::path& project, int sources) {
  std::ostringstream text;
  text << "rule cc\n"
          "  command = printf '%s: %s %s\\n' $out $in \"$incs\" > $out.d && : > $out\n"
          "  depfile = $out.d\n"
          "  deps = gcc\n";
  for (int i = 0; i < sources; ++i) {
    const std::string source = "src/mod" + std::to_string(i / 100) + "/" + sourceName(i);
    text << "build out/" << i << ".o: cc " << source << "\n  incs = include/common.ch";
    if (includesOther(i)) text << " include/other.ch";
    text << "\n";
  }
  writeText(project / "build.ninja", text.str());
}

struct Anchor {
  std::string label;
  std::vector<double> wall;
  std::vector<double> cpu;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printAnchor(const Anchor& a) {
  if (a.wall.empty()) return;
  std::printf("%-34s median wall=%7.3f s (%.3f-%.3f)  median client-cpu=%6.3f s  runs=%zu\n",
              a.label.c_str(), median(a.wall), *std::min_element(a.wall.begin(), a.wall.end()),
              *std::max_element(a.wall.begin(), a.wall.end()), median(a.cpu), a.wall.size());
}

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

// The interleaved rounds of the anchors (see the top of the file), with the
// state of a no-op: every source compiled and recorded, nothing changed.
void runAnchors(Bench& bench, const Options& options, int warnings) {
  const fs::path project = bench.dir() / "project";
  const fs::path list = bench.dir() / "questions.txt";
  writeQuestionList(project, list);
  const std::string ninja = findNinja();
  if (!ninja.empty()) {
    writeNinjaFile(project, options.sources);
    const bench::Measure first =
        bench.runChild({ninja, "-C", project.string()}, project, bench.dir() / "ninja.txt");
    check(first.status == 0, "ninja's first build failed");
    std::printf("%-24s status=%d  wall=%8.3f s  (ninja's first build, to fill its deps log)\n",
                "ninja build", first.status, first.wallSeconds);
  } else {
    std::printf("ninja is not on the PATH: its no-op is not measured\n");
  }
  Anchor noop{"no-op build (plexac --incremental)", {}, {}};
  Anchor sequential{"ask-only, one at a time (floor)", {}, {}};
  Anchor pipelined{"ask-only, " + std::to_string(options.window) + " ahead", {}, {}};
  Anchor ninjaNoop{"ninja no-op", {}, {}};
  const auto askOnly = [&](int window, Anchor& into) {
    const bench::Measure m =
        bench.runChild({programPath(), "--ask-only", std::to_string(bench.port()), list.string(),
                        std::to_string(window)},
                       bench.dir() / "client", bench.dir() / "ask.txt");
    check(m.status == 0, into.label + ": exited with " + std::to_string(m.status) + " (" +
                             readText(bench.dir() / "ask.txt") + ")");
    into.wall.push_back(m.wallSeconds);
    into.cpu.push_back(m.cpuSeconds);
  };
  for (int round = 1; round <= options.rounds; ++round) {
    const Run r = bench.run("no-op, round " + std::to_string(round), true);
    checkRun(r, 0, warnings, true);
    noop.wall.push_back(r.measure.wallSeconds);
    noop.cpu.push_back(r.measure.cpuSeconds);
    askOnly(1, sequential);
    askOnly(options.window, pipelined);
    if (!ninja.empty()) {
      const bench::Measure m =
          bench.runChild({ninja, "-C", project.string()}, project, bench.dir() / "ninja.txt");
      const bool nothing =
          readText(bench.dir() / "ninja.txt").find("no work to do") != std::string::npos;
      check(m.status == 0 && nothing, "ninja's no-op found work to do");
      ninjaNoop.wall.push_back(m.wallSeconds);
      ninjaNoop.cpu.push_back(m.cpuSeconds);
    }
  }
  std::printf("\nanchors, %d interleaved rounds:\n", options.rounds);
  for (const Anchor* a : {&noop, &sequential, &pipelined, &ninjaNoop}) printAnchor(*a);
  const double noopWall = median(noop.wall);
  goal("no-op build, median wall time", noopWall, 0.40, " s");
  goal("no-op / sequential floor", noopWall / median(sequential.wall), 0.9, "");
  if (!ninjaNoop.wall.empty())
    goal("no-op / ninja's no-op", noopWall / median(ninjaNoop.wall), 1.7, "");
  std::printf("pipelined ask-only / sequential floor: %.3f\n\n",
              median(pipelined.wall) / median(sequential.wall));
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sources" && i + 1 < argc) {
      o.sources = std::stoi(argv[++i]);
    } else if (a == "--delay-ms" && i + 1 < argc) {
      o.delayMs = std::stoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::stoi(argv[++i]);
    } else if (a == "--window" && i + 1 < argc) {
      o.window = std::stoi(argv[++i]);
    } else if (a == "--without-incremental") {
      o.withoutIncremental = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      throw std::invalid_argument(
          "usage: incremental_bench [--sources N] [--delay-ms D] [--rounds R] [--window W] "
          "[--without-incremental] [--keep]");
    }
  }
  if (o.sources < 1 || o.delayMs < 0 || o.rounds < 0 || o.window < 1)
    throw std::invalid_argument(
        "--sources and --window must be at least 1, --delay-ms and --rounds at least 0");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ask-only") {
    try {
      return askOnlyMain(argv[2], argv[3], std::stoi(argv[4]));
    } catch (const std::exception& e) {
      std::cerr << "ask-only: " << e.what() << "\n";
      return 2;
    }
  }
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
      if (options.rounds > 0) runAnchors(bench, options, warnings);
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
      Run plain;
      if (options.withoutIncremental) {
        plain = bench.run("without --incremental", false);
        checkRun(plain, all, warnings, false);
      }
      std::printf("\n");
      goal("no-op build, wall time", noop.measure.wallSeconds, 1.0, " s");
      goal("no-op build / full build", noop.measure.wallSeconds / full.measure.wallSeconds, 0.05,
           "");
      goal("no-op at another path, wall time", relocated.measure.wallSeconds, 1.0, " s");
      std::printf("check: the include change sent exactly its %zu dependants: %s\n",
                  dependants.size(), exactly ? "yes" : "NO");
      if (options.withoutIncremental) {
        goal("full build / without --incremental",
             full.measure.wallSeconds / plain.measure.wallSeconds, 1.03, "");
        goal("client CPU per source, the same ratio",
             full.measure.cpuSeconds / plain.measure.cpuSeconds, 1.2, "");
      }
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
