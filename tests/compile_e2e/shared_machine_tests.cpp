// plexac where real users run it: several runs at once on one TMPDIR, other
// users, interruptions, lists written on Windows, Latin-1 names, and the
// password kept out of other users' sight.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.h"

namespace fs = std::filesystem;
using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;

namespace {

constexpr int kTrees = 4;
constexpr int kFilesPerTree = 25;

std::string configWithEnvironments(int count) {
  std::string ini = "[general]\ndatadir = data\ntmpdir = tmp\n";
  for (int k = 1; k <= count; ++k)
    ini += "[env:E" + std::to_string(k) +
           "]\nRpoDB = top\nRpoLanguage = portuguese\nRpoVersion = 120\n";
  ini += "[admin:admin]\npasswordHash =\n";
  ini +=
      "[admin:builder]\npasswordHash = "
      "pbkdf2-sha256$100000$02bc44e5785aed6c870672f307fb6c3c$"
      "83cc652679c8b0d1d4fa3b552cb367b1ec50a3baf7734b3d4de4f8b6cf796901\n";
  return ini;
}

// Source i of tree k: the same file name in every tree, a body of its own.
std::string sourceText(int tree, int i) {
  return "User Function F" + std::to_string(i) + "()\n   Local cTree := \"tree " +
         std::to_string(tree) + " file " + std::to_string(i) + "\"\nReturn cTree\n";
}

// Tree k has one faulty file whose error line tells the trees apart.
std::string faultyText(int tree) {
  std::string text = "User Function Bad()\n";
  for (int i = 0; i < tree; ++i) text += "   // padding\n";
  text += "   If .T.\nReturn\n";
  return text;
}
int faultyLine(int tree) { return tree + 2; }

std::string makeTree(const std::string& root, int tree) {
  const std::string dir = root + "/tree" + std::to_string(tree);
  fs::create_directories(dir);
  for (int i = 0; i < kFilesPerTree; ++i)
    plexa_test::writeFile(dir + "/S" + std::to_string(i) + ".prw", sourceText(tree, i));
  plexa_test::writeFile(dir + "/Bad.prw", faultyText(tree));
  return dir;
}

std::vector<std::string> clientArgs(int port, const std::string& env,
                                    std::vector<std::string> task) {
  std::vector<std::string> argv = {
      PLEXAC_BIN,     "--server", "127.0.0.1", "--port", std::to_string(port),
      "--enviroment", env,        "--user",    "admin",  "--passwordEmpty"};
  argv.insert(argv.end(), task.begin(), task.end());
  return argv;
}

// The report line of plexac's output ("" when there is none).
std::string reportLine(const std::string& out) {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.rfind("{\"msgs\":", 0) == 0) return line;
    start = end + 1;
  }
  return "";
}

// Object contents of an environment's RPO by upper-case object name.
std::map<std::string, std::string> rpoObjects(const std::string& file) {
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, content FROM objects", -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(st, 1));
      out[name] = std::string(blob, blob + sqlite3_column_bytes(st, 1));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> entriesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

class SharedMachine : public ::testing::Test {
 protected:
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
};

}  // namespace

TEST_F(SharedMachine, FourRunsOnOneTmpdirKeepTheirOwnSourcesAndReports) {
  const std::string serverDir = tmp.file("server");
  const std::string clientTmp = tmp.file("client");
  fs::create_directories(serverDir);
  fs::create_directories(clientTmp);
  auto server =
      std::make_unique<DevServer>(serverDir, std::vector<std::string>{"--compile-delay-ms", "2"},
                                  configWithEnvironments(kTrees));

  std::vector<std::string> trees;
  for (int k = 1; k <= kTrees; ++k) trees.push_back(makeTree(tmp.file("src"), k));

  std::vector<std::future<plexa_test::ProcessResult>> runs;
  for (int k = 1; k <= kTrees; ++k)
    runs.push_back(std::async(std::launch::async, [&, k] {
      return plexa_test::runProcess(
          clientArgs(server->port(), "E" + std::to_string(k), {"--compileFolder", trees[k - 1]}),
          {{"TMPDIR", clientTmp}}, std::chrono::seconds(120), clientTmp);
    }));

  std::vector<plexa_test::ProcessResult> results;
  for (auto& run : runs) results.push_back(run.get());
  server.reset();  // the server keeps its RPO files locked while it runs

  for (int k = 1; k <= kTrees; ++k) {
    SCOPED_TRACE("tree " + std::to_string(k));
    const plexa_test::ProcessResult& r = results[k - 1];
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string expected =
        "{\"msgs\":[{\"Key\":\"" + trees[k - 1] +
        "/Bad.prw\",\"Value\":[{\"Line\":" + std::to_string(faultyLine(k)) +
        ",\"Column\":1,\"Type\":0,\"Message\":\"IF block is not closed\"}]}]}";
    EXPECT_EQ(reportLine(r.out), expected) << r.out;

    const auto objects = rpoObjects(serverDir + "/data/E" + std::to_string(k) + "/rpo.sqlite");
    EXPECT_EQ(objects.size(), static_cast<std::size_t>(kFilesPerTree));
    for (int i = 0; i < kFilesPerTree; ++i) {
      const auto it = objects.find("S" + std::to_string(i) + ".PRW");
      ASSERT_NE(it, objects.end()) << "S" << i;
      const std::string own = "\"tree " + std::to_string(k) + " file " + std::to_string(i) + "\"";
      EXPECT_NE(it->second.find(own), std::string::npos) << it->second;
    }
  }
  // Every run took its working folder with it.
  EXPECT_EQ(entriesBelow(clientTmp + "/PlexaMultiThread"), std::vector<std::string>{});
}

TEST_F(SharedMachine, SecondUserWorksAfterRootOnTheSameTmpdir) {
  if (::geteuid() != 0) PLEXA_SKIP_OR_FAIL_IN_CI("needs root to run a second user");
  const std::string shared = tmp.file("shared");
  fs::create_directories(shared);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  // The sources of the second user, readable by it.
  const std::string tree = makeTree(shared, 1);
  for (const auto& p : entriesBelow(shared)) ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
  // Both users run a copy of plexac and its shared libraries, laid out as in
  // the build tree, where the second user can reach them: a build tree in a
  // home folder that others cannot enter must not decide whether this runs.
  const fs::path built = fs::path(PLEXAC_BIN).parent_path().parent_path();
  const fs::path programs = tmp.file("programs");
  fs::create_directories(programs / "bin");
  fs::copy_file(PLEXAC_BIN, programs / "bin" / "plexac");
  for (const auto& entry : fs::recursive_directory_iterator(built / "lib")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".so") continue;
    const fs::path target = programs / fs::relative(entry.path(), built);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target);
  }
  const std::string plexac = (programs / "bin" / "plexac").string();
  const auto runArgs = [&](int port) {
    std::vector<std::string> args = clientArgs(port, "E1", {"--compileFolder", tree});
    args[0] = plexac;
    return args;
  };
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  {
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {"test", "-x", plexac});
    if (plexa_test::runProcess(probe).exitCode != 0)
      PLEXA_SKIP_OR_FAIL_IN_CI("user nobody cannot run " + plexac);
  }
  DevServer server(tmp.file("server"), {}, configWithEnvironments(1));
  const std::string expected =
      "{\"msgs\":[{\"Key\":\"" + tree +
      "/Bad.prw\",\"Value\":[{\"Line\":" + std::to_string(faultyLine(1)) +
      ",\"Column\":1,\"Type\":0,\"Message\":\"IF block is not closed\"}]}]}";

  const plexa_test::ProcessResult first = plexa_test::runProcess(
      runArgs(server.port()), {{"TMPDIR", shared}}, std::chrono::seconds(60), shared);
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_EQ(reportLine(first.out), expected) << first.out;

  std::vector<std::string> second = asNobody;
  for (const auto& a : runArgs(server.port())) second.push_back(a);
  const plexa_test::ProcessResult r =
      plexa_test::runProcess(second, {{"TMPDIR", shared}}, std::chrono::seconds(60), shared);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(reportLine(r.out), expected) << r.out;

  struct stat st {};
  ASSERT_EQ(::stat((shared + "/PlexaMultiThread").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(entriesBelow(shared + "/PlexaMultiThread"), std::vector<std::string>{});
}

// Sources of one stem in several folders: half of them fail in the
// preprocessor, half in the server's compile, each on a line of its own, so a
// source that got another one's output shows in the report. Every run (of
// `GetParam()` at once, on one TMPDIR) has such a tree with lines of its own.
class SameStem : public SharedMachine, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kFolders = 8;
  static int errorLine(int run, int folder) { return 2 + run * kFolders + folder; }

  static std::string makeSameStemTree(const std::string& root, int run) {
    for (int k = 0; k < kFolders; ++k) {
      std::string text = "User Function Dup()\n";
      for (int i = 2; i < errorLine(run, k); ++i) text += "   // padding\n";
      text += k % 2 == 0 ? "   If .T.\nReturn\n" : "#endif\nReturn\n";
      const std::string folder = root + "/d" + std::to_string(k);
      fs::create_directories(folder);
      plexa_test::writeFile(folder + "/Dup.prw", text);
    }
    return root;
  }
};

TEST_P(SameStem, EverySourceKeepsItsOwnOutput) {
  const int runs = GetParam();
  const std::string clientTmp = tmp.file("client");
  fs::create_directories(clientTmp);
  DevServer server(tmp.file("server"), {}, configWithEnvironments(runs));

  std::vector<std::string> trees;
  for (int run = 0; run < runs; ++run)
    trees.push_back(makeSameStemTree(tmp.file("src" + std::to_string(run)), run));
  std::vector<std::future<plexa_test::ProcessResult>> started;
  for (int run = 0; run < runs; ++run)
    started.push_back(std::async(std::launch::async, [&, run] {
      return plexa_test::runProcess(
          clientArgs(server.port(), "E" + std::to_string(run + 1), {"--compileFolder", trees[run]}),
          {{"TMPDIR", clientTmp}}, std::chrono::seconds(120), clientTmp);
    }));

  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const plexa_test::ProcessResult r = started[run].get();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::vector<MessageCompile>> report;
    ASSERT_TRUE(compile_e2e::parseReport(reportLine(r.out), report)) << r.out;
    std::map<std::string, std::vector<MessageCompile>> expected;
    for (int k = 0; k < kFolders; ++k)
      expected[trees[run] + "/d" + std::to_string(k) + "/Dup.prw"] = {
          {errorLine(run, k), 1, 0,
           k % 2 == 0 ? "IF block is not closed" : "#endif without #ifdef"}};
    EXPECT_EQ(report, expected) << r.out;
  }
  EXPECT_EQ(entriesBelow(clientTmp + "/PlexaMultiThread"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Runs, SameStem, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "AtOnce"; });

class Interruption : public SharedMachine, public ::testing::WithParamInterface<int> {};

TEST_P(Interruption, StopsTheRunAndLeavesNoFileOfIt) {
  const int signalNumber = GetParam();
  const std::string clientTmp = tmp.file("client");
  fs::create_directories(clientTmp);
  DevServer server(tmp.file("server"), {"--compile-delay-ms", "100"}, configWithEnvironments(1));
  const std::string tree = makeTree(tmp.file("src"), 1);

  plexa_test::ChildProcess client(clientArgs(server.port(), "E1", {"--compileFolder", tree}),
                                  {{"TMPDIR", clientTmp}}, clientTmp);
  // Wait until the run has preprocessed sources waiting in its folder.
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    for (const auto& p : entriesBelow(clientTmp + "/PlexaMultiThread"))
      if (fs::is_regular_file(p)) busy = true;
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(busy) << "the run never had a preprocessed source";
  ::kill(client.pid(), signalNumber);

  std::string out, line;
  while (client.readLine(line, std::chrono::seconds(20))) out += line + "\n";
  EXPECT_EQ(client.stop(), 128 + signalNumber) << out;
  EXPECT_NE(out.find("The run was interrupted (" +
                     std::string(signalNumber == SIGINT    ? "SIGINT"
                                 : signalNumber == SIGTERM ? "SIGTERM"
                                                           : "SIGHUP") +
                     ").\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(reportLine(out), "");
  EXPECT_EQ(entriesBelow(clientTmp + "/PlexaMultiThread"), std::vector<std::string>{});
}

// On a terminal the status line and the program's own lines share the
// screen: the interruption's line must not follow the status text.
TEST_F(SharedMachine, InterruptionLineStandsOnALineOfItsOwn) {
  const std::string clientTmp = tmp.file("client");
  fs::create_directories(clientTmp);
  DevServer server(tmp.file("server"), {"--compile-delay-ms", "100"}, configWithEnvironments(1));
  const std::string tree = makeTree(tmp.file("src"), 1);
  const std::string merged = tmp.file("merged.out");

  // Both streams into one file, as a terminal shows them.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", merged};
  const auto client = clientArgs(server.port(), "E1", {"--compileFolder", tree});
  argv.insert(argv.end(), client.begin(), client.end());
  plexa_test::ChildProcess run(argv, {{"TMPDIR", clientTmp}, {"PLEXAC_PROGRESS", "1"}}, clientTmp);
  bool statusShown = false;
  for (int i = 0; i < 1000 && !statusShown; ++i) {
    statusShown = plexa_test::readFile(merged).find("\x1b[K[") != std::string::npos;
    if (!statusShown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(statusShown) << plexa_test::readFile(merged);
  ::kill(run.pid(), SIGINT);
  // The output goes to the file, so the end of the run shows there first.
  const std::string text = "The run was interrupted (SIGINT).\n";
  std::string out;
  for (int i = 0; i < 2000 && out.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = plexa_test::readFile(merged);
  }
  // The signals stay blocked while the run ends, so the later SIGTERM of
  // stop() cannot change the status.
  EXPECT_EQ(run.stop(std::chrono::seconds(20)), 128 + SIGINT);

  const std::size_t at = out.find(text);
  ASSERT_NE(at, std::string::npos) << out;
  // What stands between the last line end and the text: at most status lines
  // that were cleared again.
  const std::size_t lineStart = out.rfind('\n', at == 0 ? 0 : at - 1);
  std::string before = out.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                  at - (lineStart == std::string::npos ? 0 : lineStart + 1));
  const std::size_t cleared = before.rfind("\r\x1b[K");
  if (cleared != std::string::npos) before.erase(0, cleared + 4);
  EXPECT_EQ(before, "") << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(strsignal(info.param)).substr(0, 4) +
                                  std::to_string(info.param);
                         });

TEST_F(SharedMachine, StaleFolderOfAGoneProcessIsSweptAtStart) {
  DevServer server(tmp.file("server"));
  const std::string tree = makeTree(tmp.file("src"), 1);
  // A process that has ended: its pid is free (until reused, which the sweep
  // only ever errs against).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string root = tmp.path() + "/PlexaMultiThread";
  const std::string stale = root + "/" + std::to_string(gone) + "-abcdef";
  fs::create_directories(stale + "/thread0");
  plexa_test::writeFile(stale + "/thread0/7.Foo.ppx_prw", "left behind");
  const std::string alive = root + "/" + std::to_string(::getpid()) + "-ghijkl";
  fs::create_directories(alive);

  const ClientRun r = runClient(server.port(), tmp.path(), {"--compileFolder", tree}, "admin", "");
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(alive)) << "a running process's folder was swept";
}

TEST_F(SharedMachine, CrLfListCompilesEveryFileAndReportsUnreadablePaths) {
  DevServer server(tmp.path());
  const std::string examples = EXAMPLES_DIR;
  const std::string list = tmp.file("list.txt");
  const std::string missingSource = tmp.file("Missing.prw");
  const std::string missingResource = tmp.file("missing.png");
  plexa_test::writeFile(list, examples + "/src/Main.prw\r\n" + examples + "/src/Report.prw\r\n" +
                                  examples + "/src/Customer.prw\r\n" + missingSource + "\r\n" +
                                  missingResource + "\r\n");

  ClientRun r = runClient(server.port(), tmp.path(),
                          {"--compileFiles", list, "--include", examples + "/include"});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(r.report.size(), 4u) << r.reportText;
  EXPECT_EQ(r.report[examples + "/src/Customer.prw"],
            (std::vector<MessageCompile>{{7, 1, 1, "variable cUnused is declared but not used"}}));
  ASSERT_EQ(r.report[examples + "/src/Report.prw"].size(), 1u) << r.reportText;
  for (const auto& missing : {missingSource, missingResource})
    EXPECT_EQ(
        r.report[missing],
        (std::vector<MessageCompile>{{-1, 0, 0, "Can't read the file: No such file or directory"}}))
        << missing;
}

TEST_F(SharedMachine, Latin1FileNameGivesAValidUtf8Report) {
  DevServer server(tmp.path());
  const std::string dir = tmp.file("src");
  fs::create_directories(dir);
  plexa_test::writeFile(dir + "/caf\xe9.prw", "User Function Cafe()\n   If .T.\nReturn\n");

  const ClientRun r = runClient(server.port(), tmp.path(), {"--compileFolder", dir});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  nlohmann::json report;
  ASSERT_NO_THROW(report = nlohmann::json::parse(reportLine(r.result.out))) << r.result.out;
  ASSERT_EQ(report["msgs"].size(), 1u);
  EXPECT_EQ(report["msgs"][0]["Key"], dir + "/caf\xc3\xa9.prw");
  EXPECT_EQ(report["msgs"][0]["Value"][0]["Message"], "IF block is not closed");
}

TEST_F(SharedMachine, PasswordIsNotInTheCommandLineOfARunningCompile) {
  DevServer server(tmp.path(), {"--compile-delay-ms", "100"});
  const std::string tree = makeTree(tmp.file("src"), 1);
  const std::string password = "secret";
  plexa_test::ChildProcess client(
      {PLEXAC_BIN, "--server", "127.0.0.1", "--port", std::to_string(server.port()), "--enviroment",
       "ENVIRONMENT", "--user", "builder", "--password", password, "--compileFolder", tree},
      {{"TMPDIR", tmp.path()}}, tmp.path());

  // Read the command line while the compile is under way.
  bool compiling = false;
  for (int i = 0; i < 500 && !compiling; ++i) {
    compiling = !entriesBelow(tmp.path() + "/PlexaMultiThread").empty();
    if (!compiling) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(compiling);
  const std::string cmdline =
      plexa_test::readFile("/proc/" + std::to_string(client.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--password"), std::string::npos);
  EXPECT_EQ(cmdline.find(password), std::string::npos) << "the password is visible to other users";

  std::string out, line;
  while (client.readLine(line, std::chrono::seconds(60))) out += line + "\n";
  EXPECT_EQ(client.stop(), 0) << out;
  EXPECT_EQ(reportLine(out).find("NOSOURCE"), std::string::npos) << out;
}

struct PasswordSource {
  const char* name;
  std::vector<std::string> options;
  const char* environment;  // PLEXAC_PASSWORD, nullptr: unset
  int exitCode;
};
void PrintTo(const PasswordSource& c, std::ostream* os) { *os << c.name; }
class PasswordFromEnvironment : public SharedMachine,
                                public ::testing::WithParamInterface<PasswordSource> {};

TEST_P(PasswordFromEnvironment, CommandLineWinsOverTheEnvironment) {
  DevServer server(tmp.path());
  std::vector<std::string> argv = {
      PLEXAC_BIN,     "--server",    "127.0.0.1", "--port",  std::to_string(server.port()),
      "--enviroment", "ENVIRONMENT", "--user",    "builder", "--defrag"};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  std::map<std::string, std::string> env = {{"TMPDIR", tmp.path()}};
  env["PLEXAC_PASSWORD"] = GetParam().environment ? GetParam().environment : "";
  const plexa_test::ProcessResult r =
      plexa_test::runProcess(argv, env, std::chrono::seconds(60), tmp.path());
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PasswordFromEnvironment,
    ::testing::Values(PasswordSource{"EnvironmentOnly", {}, "secret", 0},
                      PasswordSource{"WrongEnvironment", {}, "nope", 255},
                      PasswordSource{"NoPasswordAtAll", {}, nullptr, 255},
                      PasswordSource{"OptionWins", {"--password", "secret"}, "nope", 0},
                      PasswordSource{"EmptyOptionWins", {"--passwordEmpty"}, "secret", 255}),
    [](const auto& info) { return std::string(info.param.name); });
