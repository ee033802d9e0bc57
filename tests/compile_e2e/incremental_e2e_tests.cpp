// Incremental compiles, plexac against plexa-devserver: what each run sends
// (counted in the server's own log, not in the client's word), the reason
// --explain gives for each file, the report of skipped sources, the settings
// that turn the mode on, the privacy of the record, and the record under two
// runs at once and a run killed midway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"

namespace fs = std::filesystem;
using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using korvo::basic::MessageCompile;
using Names = std::multiset<std::string>;

namespace {

constexpr int kCommonReaders = 8;  // sources that include common.ch
constexpr int kOtherReaders = 2;   // sources that include other.ch

// A project where most sources read one include file and a few another, one
// source has a warning, and one file is a resource. Every source carries
// `mark` in its text, so that the RPO shows which version it holds.
class Project {
 public:
  explicit Project(const std::string& root) : root_(root) {
    fs::create_directories(root + "/src");
    fs::create_directories(root + "/include");
    fs::create_directories(root + "/res");
    write("include/common.ch", "#define GREETING \"hello\"\n");
    write("include/other.ch", "#define LIMIT 10\n");
    for (int i = 0; i < kCommonReaders; ++i) writeCommonReader(i, "v1");
    for (int i = 0; i < kOtherReaders; ++i) writeOtherReader(i, "v1");
    write("src/W.prw", "User Function W()\n   Local cUnused := 1\nReturn .T.\n");
    write("res/logo.png", "\x89PNG logo v1");
  }

  // Written with a modification time an hour back (a distinct one for each
  // write), so that a run finds it older than the clock's tick of its
  // signing and checks it by size and times alone, as on a machine where the
  // build starts long after the edit.
  void write(const std::string& relative, const std::string& text) const {
    plexa_test::writeFile(path(relative), text);
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0) << relative;
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  const std::string& root() const { return root_; }

  void writeCommonReader(int i, const std::string& mark) const {
    write("src/S" + std::to_string(i) + ".prw",
          "#include \"common.ch\"\n\nUser Function S" + std::to_string(i) +
              "()\n   Local cText := GREETING + \" " + mark + "\"\nReturn cText\n");
  }
  void writeOtherReader(int i, const std::string& mark) const {
    write("src/T" + std::to_string(i) + ".prw",
          "#include \"other.ch\"\n\nUser Function T" + std::to_string(i) +
              "()\n   Local nLimit := LIMIT\n   Local cMark := \"" + mark +
              "\"\nReturn cMark + Str(nLimit)\n");
  }

  static Names commonReaders() {
    Names names;
    for (int i = 0; i < kCommonReaders; ++i) names.insert("S" + std::to_string(i) + ".prw");
    return names;
  }
  static Names otherReaders() {
    Names names;
    for (int i = 0; i < kOtherReaders; ++i) names.insert("T" + std::to_string(i) + ".prw");
    return names;
  }
  // Every file a full build sends, by the name the server knows it by.
  static Names all() {
    Names names = commonReaders();
    for (const auto& n : otherReaders()) names.insert(n);
    names.insert("W.prw");
    names.insert("logo.png");
    return names;
  }

  std::vector<std::string> task(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"--compileFolder", root_, "--include", path("include")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

 private:
  std::string root_;
};

// One compile or resource request in the server's log.
struct ServerRequest {
  int connection = 0;
  std::string name;
  bool ok = false;
};

std::vector<ServerRequest> requestsIn(const std::string& log) {
  static const std::regex line(R"(\[conn (\d+)\] (?:compile|resource) (\S+) (ok|failed))");
  std::vector<ServerRequest> out;
  std::istringstream in(log);
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_search(text, m, line)) out.push_back({std::stoi(m[1]), m[2], m[3] == "ok"});
  return out;
}

// What one run of plexac did.
struct Step {
  ClientRun client;
  Names sent;  // the files the server got in this run, by name
  // --explain's reason for each file, by path; `explainLines` counts the lines.
  std::map<std::string, std::string> reasons;
  std::size_t explainLines = 0;
  std::vector<std::string> warnings;  // "plexac: warning: ..." lines
  std::vector<std::string> otherErr;  // any other line on standard error
};

// The path of a sent file of the project by its name.
std::string projectPath(const Project& p, const std::string& name) {
  return name == "logo.png" ? p.path("res/" + name) : p.path("src/" + name);
}

std::map<std::string, std::string> reasonsFor(const Project& p, const Names& names,
                                              const std::string& reason) {
  std::map<std::string, std::string> out;
  for (const auto& n : names) out[projectPath(p, n)] = reason;
  return out;
}

// The files below `dir` with their bytes.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path().string()] = plexa_test::readFile(it->path());
  return out;
}

// The record's file in the cache folder (the one *.sqlite).
std::string recordFile(const std::string& cache) {
  std::string found;
  for (const auto& [path, bytes] : filesBelow(cache))
    if (fs::path(path).extension() == ".sqlite") {
      EXPECT_TRUE(found.empty()) << "two records: " << found << " and " << path;
      found = path;
    }
  return found;
}

std::string integrityOf(const std::string& file) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
      result = std::string("cannot check: ") + sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(st) == SQLITE_ROW)
        result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

// The RPO's object of a file name (the RPO keeps names in its own case).
std::string rpoObject(const std::map<std::string, std::string>& rpo, const std::string& name) {
  for (const auto& [key, content] : rpo)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return content;
  return "";
}

class Incremental : public ::testing::Test {
 protected:
  DevServer& server(const std::vector<std::string>& args = {}) {
    if (!server_) server_ = std::make_unique<DevServer>(tmp.file("server"), args);
    return *server_;
  }

  // Runs plexac on `task` with the fixture's cache folder; `extra` are more
  // variables of the run. The server's log tells what it got.
  Step build(const std::vector<std::string>& task,
             const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = baseEnv;
    for (const auto& [k, v] : extra) env[k] = v;
    Step step;
    step.client = compile_e2e::runClient(server().port(), tmp.path(), task, "builder", "secret",
                                         "127.0.0.1", env);
    EXPECT_FALSE(step.client.result.timedOut);
    for (const auto& r : requestsIn(unseenLog())) step.sent.insert(r.name);
    std::istringstream err(step.client.result.err);
    std::string line;
    const std::string explain = "plexac explain: ";
    while (std::getline(err, line)) {
      if (line.rfind(explain, 0) == 0) {
        const std::size_t colon = line.find(": ", explain.size());
        ++step.explainLines;
        if (colon != std::string::npos)
          step.reasons[line.substr(explain.size(), colon - explain.size())] =
              line.substr(colon + 2);
      } else if (line.rfind("plexac: warning: ", 0) == 0) {
        step.warnings.push_back(line);
      } else {
        step.otherErr.push_back(line);
      }
    }
    return step;
  }

  Step incremental(const Project& p, const std::vector<std::string>& extra = {},
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> options = {"--incremental", "--explain"};
    options.insert(options.end(), extra.begin(), extra.end());
    return build(p.task(options), env);
  }

  // Reads the log not yet taken until `done` finds what it waits for in it,
  // or the time is up (false); `log` is the text last read.
  bool waitForLog(std::chrono::seconds limit, std::string& log,
                  const std::function<bool(const std::string&)>& done) {
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
      log = server().log().substr(logSeen);
      if (done(log)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The log lines written since the last call.
  std::string unseenLog() {
    const std::string log = server().log();
    const std::size_t end = log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1;
    std::string part = end > logSeen ? log.substr(logSeen, end - logSeen) : "";
    logSeen = std::max(logSeen, end);
    return part;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  const std::string cache = tmp.file("cache");
  // The run's own cache folder, and no setting of the machine's.
  std::map<std::string, std::string> baseEnv = {
      {"PLEXAC_CACHE_DIR", cache}, {"PLEXAC_INCREMENTAL", ""}, {"PLEXAC_PROGRESS", ""}};
  std::unique_ptr<DevServer> server_;
  std::size_t logSeen = 0;
  int round = 0;  // tells the folders of a table's cases apart
};

#define EXPECT_CLEAN_RUN(step)                                                         \
  do {                                                                                 \
    EXPECT_EQ((step).client.result.exitCode, 0) << (step).client.result.out;           \
    EXPECT_TRUE((step).client.reportParsed) << (step).client.result.out;               \
    EXPECT_EQ((step).otherErr, std::vector<std::string>{}) << "standard error";        \
    EXPECT_EQ((step).explainLines, (step).reasons.size()) << "a file explained twice"; \
  } while (false)

}  // namespace

// Run by run, each change sends exactly the files it touches, for the reason
// it is, and a skipped source's warning stays in the report as it was.
TEST_F(Incremental, EachChangeSendsExactlyWhatItTouches) {
  const Project p(tmp.file("project"));
  const Step first = incremental(p);
  EXPECT_CLEAN_RUN(first);
  EXPECT_EQ(first.sent, Project::all());
  EXPECT_EQ(first.reasons, reasonsFor(p, Project::all(), "new"));
  EXPECT_EQ(first.warnings, std::vector<std::string>{});
  EXPECT_EQ(first.client.report,
            (std::map<std::string, std::vector<MessageCompile>>{
                {p.path("src/W.prw"), {{2, 1, 1, "variable cUnused is declared but not used"}}}}))
      << first.client.reportText;

  const Names readers = Project::commonReaders();
  Names sources = Project::all();
  sources.erase("logo.png");  // a resource is sent as it is, whatever the include folders
  const std::string more = tmp.file("more");
  const std::vector<std::string> moreFolders = {"--compileFolder", p.root(),
                                                "--include",       p.path("include") + ";" + more,
                                                "--incremental",   "--explain"};
  const auto includeReason = [&p](const std::string& file, const char* what) {
    return "include " + p.path(file) + " " + what;
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    Names sent;
    std::map<std::string, std::string> reasons;
    std::pair<std::string, std::string> rpoHolds;  // an object and a text it holds afterwards
    std::vector<std::string> task;                 // empty: the project's incremental compile
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, {}, {}, {}, {}},
      {"an include that changes what its readers send",
       [&] { p.write("include/common.ch", "#define GREETING \"hello again\"\n"); },
       readers,
       reasonsFor(p, readers, includeReason("include/common.ch", "changed")),
       {"S0.prw", "hello again"},
       {}},
      {"an include file that appears earlier on the search path",
       [&] { p.write("src/common.ch", "#define GREETING \"closer\"\n"); },
       readers,
       reasonsFor(p, readers, includeReason("src/common.ch", "appeared")),
       {"S0.prw", "closer"},
       {}},
      {"that include file removed again",
       [&] { fs::remove(p.path("src/common.ch")); },
       readers,
       reasonsFor(p, readers, includeReason("src/common.ch", "changed")),
       {"S0.prw", "hello again"},
       {}},
      {"an include that reads another and gives the same text",
       [&] {
         p.write("include/common.ch", "#include \"inner.ch\"\n#define GREETING INNER\n");
         p.write("include/inner.ch", "#define INNER \"hello again\"\n");
       },
       {},
       {},
       {},
       {}},
      {"the include that it reads",
       [&] { p.write("include/inner.ch", "#define INNER \"hello from inside\"\n"); },
       readers,
       reasonsFor(p, readers, includeReason("include/inner.ch", "changed")),
       {"S0.prw", "hello from inside"},
       {}},
      {"an include changed in a comment only",
       [&] { p.write("include/other.ch", "#define LIMIT 10 // the largest count\n"); },
       {},
       {},
       {},
       {}},
      {"one source and the resource",
       [&] {
         p.writeOtherReader(0, "v2");
         p.write("res/logo.png", "\x89PNG logo v2");
       },
       {"T0.prw", "logo.png"},
       reasonsFor(p, {"T0.prw", "logo.png"}, "changed"),
       {"T0.prw", "v2"},
       {}},
      {"a source compiled meanwhile from another file of this machine, with other content",
       [&] {
         const std::string elsewhere = tmp.file("elsewhere");
         fs::create_directories(elsewhere);
         plexa_test::writeFile(elsewhere + "/S1.prw", "User Function S1()\nReturn \"elsewhere\"\n");
         const Step other = build({"--compileFolder", elsewhere});
         EXPECT_CLEAN_RUN(other);
         EXPECT_EQ(other.sent, Names{"S1.prw"});
         EXPECT_NE(rpoObject(server().rpo(), "S1.prw").find("elsewhere"), std::string::npos);
       },
       {"S1.prw"},
       reasonsFor(p, {"S1.prw"}, "last compiled from " + tmp.file("elsewhere") + "/S1.prw"),
       {"S1.prw", "hello from inside"},
       {}},
      {"another include folder",
       [&] { fs::create_directories(more); },
       sources,
       reasonsFor(p, sources, "settings changed"),
       {},
       moreFolders},
      {"nothing again", [] {}, {}, {}, {}, moreFolders},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    const Step step = change.task.empty() ? incremental(p) : build(change.task);
    EXPECT_CLEAN_RUN(step);
    EXPECT_EQ(step.sent, change.sent);
    EXPECT_EQ(step.reasons, change.reasons);
    EXPECT_EQ(step.warnings, std::vector<std::string>{});
    // The whole output as the first run's: the warning replayed under its
    // path, and no "Skipped!" entry.
    EXPECT_EQ(step.client.result.out, first.client.result.out);
    EXPECT_EQ(step.client.result.out.find("Skipped!"), std::string::npos);
    if (!change.rpoHolds.first.empty()) {
      EXPECT_NE(rpoObject(server().rpo(), change.rpoHolds.first).find(change.rpoHolds.second),
                std::string::npos)
          << change.rpoHolds.first;
    }
  }
}

// Without --incremental every file goes as it always did and the output is
// that of a machine that never had a record; the record takes each compile,
// so that the next incremental run knows what the RPO holds.
TEST_F(Incremental, WithoutTheOptionEveryFileGoesAndTheRecordTakesEachCompile) {
  const Project p(tmp.file("project"));
  EXPECT_CLEAN_RUN(incremental(p));
  ASSERT_FALSE(filesBelow(cache).empty());

  const Step withRecord = build(p.task());
  EXPECT_CLEAN_RUN(withRecord);
  EXPECT_EQ(withRecord.sent, Project::all());
  EXPECT_EQ(withRecord.client.result.err, "");

  const std::string fresh = tmp.file("fresh-cache");
  const Step withoutRecord = build(p.task(), {{"PLEXAC_CACHE_DIR", fresh}});
  EXPECT_CLEAN_RUN(withoutRecord);
  EXPECT_EQ(withoutRecord.sent, Project::all());
  EXPECT_EQ(withRecord.client.result.out, withoutRecord.client.result.out);
  EXPECT_EQ(withoutRecord.client.result.err, "");
  // That record serves the next incremental run as one of its own.
  EXPECT_EQ(incremental(p, {}, {{"PLEXAC_CACHE_DIR", fresh}}).sent, Names{});
}

// Each way the RPO comes to hold something other than what this checkout
// would send, seen by the server's log and its RPO: the next incremental run
// sends exactly what the RPO does not hold from here. Each case has a cache
// folder and a project of its own.
TEST_F(Incremental, WhatTheRpoHoldsFromElsewhereIsSentAgain) {
  const Names readers = Project::commonReaders();
  const auto experiment = [](const Project& p) {
    const std::string before = plexa_test::readFile(p.path("include/common.ch"));
    p.write("include/common.ch", "#define GREETING \"experiment\"\n");
    return before;
  };
  struct Case {
    const char* what;
    std::function<void(const Project&)> between;  // after the first run
    Names sent;                                   // by the run after
  };
  const Case cases[] = {
      {"a build without --incremental of another include, the include then reverted",
       [&](const Project& p) {
         const std::string before = experiment(p);
         EXPECT_EQ(build(p.task()).sent, Project::all());
         p.write("include/common.ch", before);
       },
       readers},
      {"another include through the environment's other spelling, then reverted",
       [&](const Project& p) {
         const std::string before = experiment(p);
         std::vector<std::string> argv =
             compile_e2e::clientArgv(server().port(), p.task({"--incremental"}));
         for (std::string& arg : argv)
           if (arg == "ENVIRONMENT") arg = "environment";
         std::map<std::string, std::string> env = baseEnv;
         env["TMPDIR"] = tmp.path();
         const plexa_test::ProcessResult r =
             plexa_test::runProcess(argv, env, std::chrono::seconds(60), tmp.path());
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
         Names sent;
         for (const auto& request : requestsIn(unseenLog())) sent.insert(request.name);
         EXPECT_EQ(sent, readers) << "one record for both spellings";
         p.write("include/common.ch", before);
       },
       readers},
      {"a second checkout with the same names and another include",
       [&](const Project&) {
         const Project second(tmp.file("second-" + std::to_string(++round)));
         second.write("include/common.ch", "#define GREETING \"second checkout\"\n");
         EXPECT_EQ(incremental(second).sent, readers) << "the rest is the same bytes";
       },
       readers},
      {"a patch applied to the environment (here one the server never gets)",
       [&](const Project&) {
         const Step apply = build({"--apply", tmp.file("no-such-patch.ptm")});
         EXPECT_NE(apply.client.result.exitCode, 0) << apply.client.result.out;
       },
       Project::all()},
      {"the project at another path, its files written again",
       [&](const Project&) {
         const Project moved(tmp.file("moved-" + std::to_string(++round)));
         EXPECT_EQ(incremental(moved).sent, Names{}) << "the record travels";
       },
       Names{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    baseEnv["PLEXAC_CACHE_DIR"] = tmp.file("cache-" + tag);
    const Project p(tmp.file("project-" + tag));
    EXPECT_EQ(incremental(p).sent, Project::all());
    c.between(p);
    const Step next = incremental(p);
    EXPECT_CLEAN_RUN(next);
    EXPECT_EQ(next.sent, c.sent);
    for (const auto& n : readers)
      EXPECT_NE(rpoObject(server().rpo(), n).find("\"hello\""), std::string::npos) << n;
  }
}

// A list of files shares the folder's record: a file and a folder are known
// by their paths, however they were named.
TEST_F(Incremental, ListOfFilesSharesTheRecordOfTheFolder) {
  const Project p(tmp.file("project"));
  EXPECT_EQ(incremental(p).sent, Project::all());
  const std::string list = tmp.file("list.txt");
  // The first relative to the working folder, the others absolute.
  plexa_test::writeFile(
      list, "project/src/S0.prw\n" + p.path("src/W.prw") + "\n" + p.path("res/logo.png") + "\n");
  // The include folder relative too: the same folder, the same settings.
  const std::vector<std::string> task = {
      "--compileFiles", list, "--include", "project/include", "--incremental", "--explain"};
  const Step same = build(task);
  EXPECT_CLEAN_RUN(same);
  EXPECT_EQ(same.sent, Names{});
  EXPECT_EQ(same.client.report,
            (std::map<std::string, std::vector<MessageCompile>>{
                {p.path("src/W.prw"), {{2, 1, 1, "variable cUnused is declared but not used"}}}}))
      << same.client.reportText;

  p.writeCommonReader(0, "v2");
  const Step step = build(task);
  EXPECT_CLEAN_RUN(step);
  EXPECT_EQ(step.sent, Names{"S0.prw"});
  EXPECT_EQ(step.reasons, (std::map<std::string, std::string>{{"project/src/S0.prw", "changed"}}));
  EXPECT_EQ(incremental(p).sent, Names{});
}

// The status line's summary counts the files found up to date.
TEST_F(Incremental, StatusLineCountsTheFilesUpToDate) {
  const Project p(tmp.file("project"));
  const std::map<std::string, std::string> progress = {{"PLEXAC_PROGRESS", "1"}};
  const Step first = build(p.task({"--incremental"}), progress);
  EXPECT_EQ(first.client.result.exitCode, 0);
  EXPECT_NE(first.client.result.err.find(
                "\r\x1b[K11 sources compiled, 0 up to date, 0 errors, 1 warning in "),
            std::string::npos)
      << first.client.result.err;
  const Step same = build(p.task({"--incremental"}), progress);
  EXPECT_EQ(same.client.result.exitCode, 0);
  // The resource is counted among the files up to date, as it is among
  // those skipped as unchanged without the mode.
  EXPECT_NE(same.client.result.err.find(
                "\r\x1b[K0 sources compiled, 12 up to date, 0 errors, 1 warning in "),
            std::string::npos)
      << same.client.result.err;
}

// A source the server refuses is sent again on every run, with the same
// report, until it compiles; then it is skipped like any other.
TEST_F(Incremental, FailedSourceIsSentOnEveryRunUntilItCompiles) {
  const Project p(tmp.file("project"));
  p.write("src/Bad.prw", "User Function Bad()\n   If .T.\nReturn\n");
  Names all = Project::all();
  all.insert("Bad.prw");

  const Step first = incremental(p);
  EXPECT_CLEAN_RUN(first);
  EXPECT_EQ(first.sent, all);
  ASSERT_EQ(first.client.report.count(p.path("src/Bad.prw")), 1u) << first.client.reportText;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("again " + std::to_string(run));
    const Step again = incremental(p);
    EXPECT_CLEAN_RUN(again);
    EXPECT_EQ(again.sent, Names{"Bad.prw"});
    EXPECT_EQ(again.reasons, reasonsFor(p, {"Bad.prw"}, "failed last time"));
    EXPECT_EQ(again.client.result.out, first.client.result.out);
  }
  p.write("src/Bad.prw", "User Function Bad()\n   If .T.\n   EndIf\nReturn\n");
  const Step fixed = incremental(p);
  EXPECT_CLEAN_RUN(fixed);
  EXPECT_EQ(fixed.sent, Names{"Bad.prw"});
  EXPECT_EQ(fixed.client.report.count(p.path("src/Bad.prw")), 0u) << fixed.client.reportText;
  EXPECT_EQ(incremental(p).sent, Names{});
}

// A record that is not a database: one warning, a full build with the same
// report, and incremental again from the next run on.
TEST_F(Incremental, DamagedRecordGivesOneWarningAndAFullBuild) {
  const Project p(tmp.file("project"));
  const Step first = incremental(p);
  EXPECT_CLEAN_RUN(first);
  const std::string record = recordFile(cache);
  ASSERT_FALSE(record.empty());
  const std::string garbage = std::string(4096, '\x5a') + "not a database";
  plexa_test::writeFile(record, garbage);

  const Step damaged = incremental(p);
  EXPECT_CLEAN_RUN(damaged);
  EXPECT_EQ(damaged.sent, Project::all());
  ASSERT_EQ(damaged.warnings.size(), 1u) << damaged.client.result.err;
  EXPECT_NE(damaged.warnings[0].find("damaged"), std::string::npos) << damaged.warnings[0];
  EXPECT_EQ(damaged.client.result.out, first.client.result.out);
  // The damaged file is kept aside as it was.
  EXPECT_EQ(plexa_test::readFile(record + ".damaged"), garbage);

  const Step next = incremental(p);
  EXPECT_CLEAN_RUN(next);
  EXPECT_EQ(next.sent, Names{});
  EXPECT_EQ(next.warnings, std::vector<std::string>{});
}

// A cache folder that cannot be made: one warning, and every file is sent
// for that reason.
TEST_F(Incremental, UnusableCacheFolderGivesOneWarningAndAFullBuild) {
  const Project p(tmp.file("project"));
  const std::string blocker = tmp.file("a-file");
  plexa_test::writeFile(blocker, "in the way");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Step step = incremental(p, {}, {{"PLEXAC_CACHE_DIR", blocker + "/cache"}});
    EXPECT_CLEAN_RUN(step);
    EXPECT_EQ(step.sent, Project::all());
    EXPECT_EQ(step.reasons, reasonsFor(p, Project::all(), "no usable record"));
    ASSERT_EQ(step.warnings.size(), 1u) << step.client.result.err;
    EXPECT_NE(step.warnings[0].find("; the files are compiled as without --incremental."),
              std::string::npos)
        << step.warnings[0];
  }
}

// The mode from the environment and from the project file; a value that is
// neither on nor off is an option error.
TEST_F(Incremental, SwitchedOnByVariableOrProjectFile) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string projectFile;  // written as .plexac in the working folder
  };
  const std::vector<Case> cases = {{"variable", {{"PLEXAC_INCREMENTAL", "1"}}, ""},
                                   {"project file", {}, "incremental = true\n"}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Project p(tmp.file("project" + std::to_string(k)));
    // A record of its own: the other case compiled the same names and bytes.
    std::map<std::string, std::string> env = c.env;
    env["PLEXAC_CACHE_DIR"] = tmp.file("cache" + std::to_string(k));
    const std::string settings = tmp.file(".plexac");
    if (!c.projectFile.empty()) plexa_test::writeFile(settings, c.projectFile);
    const Step first = build(p.task(), env);
    EXPECT_CLEAN_RUN(first);
    EXPECT_EQ(first.sent, Project::all());
    const Step second = build(p.task(), env);
    EXPECT_CLEAN_RUN(second);
    EXPECT_EQ(second.sent, Names{});
    EXPECT_EQ(second.client.result.out, first.client.result.out);
    fs::remove(settings);
  }
}

TEST_F(Incremental, ValueNeitherOnNorOffIsAnOptionError) {
  const Project p(tmp.file("project"));
  const std::string settings = tmp.file(".plexac");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string projectFile;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"variable", {{"PLEXAC_INCREMENTAL", "maybe"}}, "", "PLEXAC_INCREMENTAL"},
      {"project file", {}, "incremental = maybe\n", settings}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.projectFile.empty()) plexa_test::writeFile(settings, c.projectFile);
    const Step step = build(p.task(), c.env);
    EXPECT_EQ(step.client.result.exitCode, 2);
    EXPECT_NE(step.client.result.out.find(
                  "Invalid incremental value \"maybe\" from " + c.origin +
                  ": true or false (also 1 or 0, yes or no, on or off) is expected.\n"),
              std::string::npos)
        << step.client.result.out;
    EXPECT_EQ(step.sent, Names{});
    EXPECT_FALSE(fs::exists(cache));
    fs::remove(settings);
  }
}

// Wherever the cache folder is taken from, it is the user's alone, and no
// byte of the password goes into it.
TEST_F(Incremental, CacheFolderIsPrivateAndHoldsNoPassword) {
  const Project p(tmp.file("project"));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"PLEXAC_CACHE_DIR", {{"PLEXAC_CACHE_DIR", tmp.file("c1/deeper")}}, tmp.file("c1/deeper")},
      {"XDG_CACHE_HOME",
       {{"PLEXAC_CACHE_DIR", ""}, {"XDG_CACHE_HOME", tmp.file("xdg")}},
       tmp.file("xdg/plexac")},
      {"HOME",
       {{"PLEXAC_CACHE_DIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", tmp.file("home")}},
       tmp.file("home/.cache/plexac")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Step step = incremental(p, {}, c.env);
    EXPECT_CLEAN_RUN(step);
    EXPECT_EQ(step.warnings, std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0) << c.folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.folder;
    const auto files = filesBelow(c.folder);
    EXPECT_FALSE(files.empty());
    for (const auto& [path, bytes] : files) {
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      EXPECT_EQ(bytes.find("secret"), std::string::npos) << path << " holds the password";
    }
    // The record of that folder is the one the next run uses.
    EXPECT_EQ(incremental(p, {}, c.env).sent, Names{});
  }
}

// Two runs at once on one record: on two projects, or both on the same one.
// Both end well, the record stays whole, and it holds every compile.
class IncrementalAtOnce : public Incremental, public ::testing::WithParamInterface<bool> {};

TEST_P(IncrementalAtOnce, BothRunsEndWellAndTheRecordHoldsEveryCompile) {
  const bool sameProject = GetParam();
  server({"--compile-delay-ms", "20"});
  // The second project's names differ, so that the RPO holds both.
  const Project a(tmp.file("a"));
  const std::string bRoot = tmp.file("b");
  fs::create_directories(bRoot);
  for (int i = 0; i < 10; ++i)
    plexa_test::writeFile(
        bRoot + "/B" + std::to_string(i) + ".prw",
        "User Function B" + std::to_string(i) + "()\nReturn " + std::to_string(i) + "\n");
  const std::vector<std::string> taskA = a.task({"--incremental"});
  const std::vector<std::string> taskB =
      sameProject ? taskA : std::vector<std::string>{"--compileFolder", bRoot, "--incremental"};

  std::map<std::string, std::string> env = baseEnv;
  env["TMPDIR"] = tmp.path();
  const auto start = [&](const std::vector<std::string>& task) {
    return std::async(std::launch::async, [&, task] {
      return plexa_test::runProcess(compile_e2e::clientArgv(server().port(), task), env,
                                    std::chrono::seconds(60), tmp.path());
    });
  };
  auto runA = start(taskA);
  auto runB = start(taskB);
  for (auto* run : {&runA, &runB}) {
    const plexa_test::ProcessResult r = run->get();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
  Names expected = Project::all();
  if (!sameProject)
    for (int i = 0; i < 10; ++i) expected.insert("B" + std::to_string(i) + ".prw");
  const std::vector<ServerRequest> requests = requestsIn(unseenLog());
  std::set<std::string> sent;
  for (const auto& r : requests) sent.insert(r.name);
  EXPECT_EQ(sent, std::set<std::string>(expected.begin(), expected.end()));

  const std::string record = recordFile(cache);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(integrityOf(record), "ok");
  EXPECT_EQ(build(taskA).sent, Names{});
  if (!sameProject) {
    EXPECT_EQ(build(taskB).sent, Names{});
  }
}

INSTANTIATE_TEST_SUITE_P(Projects, IncrementalAtOnce, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "SameProject" : "TwoProjects");
                         });

// A run killed in the middle of its compiles, after an include change that
// all its readers see. The next run sends at least every reader the server
// did not acknowledge; and when the include is changed back meanwhile,
// exactly those the server compiled in the killed run (it holds their new
// text under the same name and checksum, which only the record can tell).
// Afterwards the RPO holds the current text of every source and nothing is
// left to send.
class KilledRun : public Incremental, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRun, NextRunSendsWhatTheServerDidNotAcknowledge) {
  const bool changedBack = GetParam();
  server({"--compile-delay-ms", "60"});
  const Project p(tmp.file("project"));
  EXPECT_EQ(incremental(p).sent, Project::all());
  const std::string before = plexa_test::readFile(p.path("include/common.ch"));
  p.write("include/common.ch", "#define GREETING \"second greeting\"\n");

  std::map<std::string, std::string> env = baseEnv;
  env["TMPDIR"] = tmp.path();
  plexa_test::ChildProcess client(
      compile_e2e::clientArgv(server().port(), p.task({"--incremental"})), env, tmp.path());
  // Wait until the server has compiled a few of them for this run.
  std::string log;
  ASSERT_TRUE(waitForLog(std::chrono::seconds(30), log, [](const std::string& text) {
    return requestsIn(text).size() >= 3;
  })) << log;
  const int connection = requestsIn(log).front().connection;
  ASSERT_EQ(::kill(client.pid(), SIGKILL), 0);
  EXPECT_EQ(client.stop(), -1);

  // The server ends the compile it was in, then sees the connection go.
  const std::regex ended("\\[conn " + std::to_string(connection) +
                         "\\] (connection ended|client closed|error, closing|bad input)");
  ASSERT_TRUE(waitForLog(std::chrono::seconds(20), log, [&ended](const std::string& text) {
    return std::regex_search(text, ended);
  })) << log;
  // Everything the killed run may have been told the server took.
  Names compiledThen;
  for (const auto& r : requestsIn(unseenLog()))
    if (r.connection == connection && r.ok) compiledThen.insert(r.name);
  ASSERT_LT(compiledThen.size(), Project::commonReaders().size()) << "the run ended first";

  if (changedBack) p.write("include/common.ch", before);
  const Step next = incremental(p);
  EXPECT_CLEAN_RUN(next);
  if (changedBack) {
    EXPECT_EQ(next.sent, compiledThen);
  } else {
    for (const auto& n : Project::commonReaders())
      if (compiledThen.count(n) == 0) {
        EXPECT_EQ(next.sent.count(n), 1u) << n << " was skipped";
      }
    for (const auto& n : next.sent)
      EXPECT_EQ(Project::commonReaders().count(n), 1u) << n << " had not changed";
  }

  EXPECT_EQ(incremental(p).sent, Names{});
  const auto rpo = server().rpo();
  for (const auto& n : Project::commonReaders()) {
    const std::string object = rpoObject(rpo, n);
    EXPECT_EQ(object.find("second greeting") != std::string::npos, !changedBack) << n << object;
    EXPECT_EQ(object.find("\"hello\"") != std::string::npos, changedBack) << n << object;
  }
}

INSTANTIATE_TEST_SUITE_P(Include, KilledRun, ::testing::Values(false, true), [](const auto& info) {
  return std::string(info.param ? "ChangedBack" : "Kept");
});
