// The compile pipeline, the compile session and defragmentation against a
// fake server object: which requests go out, in which order, and what a
// refusal, a broken connection, a run-out wait or a cancel request does to
// the compile and its report. No sockets; the wire is the loopback tests'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "build_record.h"
#include "compile_driver.h"
#include "compile_session.h"
#include "fake_server.h"
#include "messages_requests.h"
#include "test_support.h"
#include "wait_limit.h"

using korvo::basic::MessageCompile;
using korvo::lib_base::CompileResult;
using korvo::lib_base::CompileSelection;
using korvo::lib_base::MessageDbgCompile;
using korvo::lib_base::MessageDbgDefragRpo;
using korvo::lib_base::MessageDbgIsCompiled;
using korvo::lib_base::MessageDbgSaveRes;
using korvo::lib_base::MessageDbgStartBuild;
using korvo::lib_base::PlexaCompileMultiThread;
using plexa_test::FakeServer;

namespace {

const boost::system::system_error kReset{boost::asio::error::connection_reset};

class FakeServerCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    plexa_test::writeFile(tmp.file("A.prw"), "return 1\n");
    plexa_test::writeFile(tmp.file("B.prw"), "return 2\n");
    plexa_test::writeFile(tmp.file("logo.png"), "png");
  }

  korvo::compile::EnvironmentInfo environment() {
    korvo::compile::EnvironmentInfo env;
    env.environment = "ENV";
    env.user = "builder";
    env.passwordCipher = "sealed";
    env.deskClientPath = tmp.path();
    env.compileFolderRegex = ".*\\.(prw|png)$";
    env.compile_threads = 2;
    return env;
  }

  // The given files of the project, in this order.
  CompileSelection files(const std::vector<std::string>& names) {
    CompileSelection selection;
    selection.kind = CompileSelection::Kind::Paths;
    for (const std::string& name : names) selection.paths.push_back(tmp.file(name));
    return selection;
  }

  CompileResult compile(const CompileSelection& selection,
                        const std::atomic<bool>* cancel = nullptr) {
    PlexaCompileMultiThread driver(server);
    driver.setWorkRoot(work.path());
    return driver.StartMultiThreadCompile(selection, nullptr, cancel);
  }

  static std::size_t position(const std::vector<std::string>& requests, const std::string& name) {
    return static_cast<std::size_t>(std::find(requests.begin(), requests.end(), name) -
                                    requests.begin());
  }

  plexa_test::TempDir tmp;
  plexa_test::TempDir work;
  FakeServer server{environment()};
};

}  // namespace

TEST_F(FakeServerCompile, BuildBracketsSourcesBeforeResourcesEachAfterItsCheck) {
  const CompileResult result = compile(files({"logo.png", "A.prw", "B.prw"}));
  EXPECT_EQ(result.status, 0) << server.getCollectorJson();
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests.front(), "startBuild");
  EXPECT_EQ(requests.back(), "endBuild");
  for (const char* name : {"A.prw", "B.prw"})
    EXPECT_LT(position(requests, std::string("isCompiled ") + name),
              position(requests, std::string("compile ") + name));
  // The resource goes last although it was selected first.
  EXPECT_EQ(requests[requests.size() - 2], "saveRes logo.png");
  EXPECT_EQ(result.compiledSources, 2u);
  EXPECT_EQ(result.compiled.size(), 3u);
  EXPECT_EQ(server.getCollector().size(), 0u);
}

TEST_F(FakeServerCompile, SourceTheServerHasIsSkippedAndSaidSo) {
  server.answer<MessageDbgIsCompiled>(
      [](MessageDbgIsCompiled& r) { r.compiled = r.name == "A.prw"; });
  const CompileResult result = compile(files({"A.prw", "B.prw"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(server.requests("compile "), std::vector<std::string>{"compile B.prw"});
  EXPECT_EQ(result.skippedSources, 1u);
  EXPECT_EQ(result.compiledSources, 1u);
  EXPECT_EQ(server.getCollector().get("NOSOURCE"),
            std::vector<MessageCompile>{MessageCompile(-1, 0, 1, "Source A.prw Skipped!")});
}

TEST_F(FakeServerCompile, ForcedRecompileAsksNothing) {
  korvo::compile::EnvironmentInfo env = environment();
  env.compile_force_recompile = true;
  FakeServer forced(env);
  PlexaCompileMultiThread driver(forced);
  driver.setWorkRoot(work.path());
  EXPECT_EQ(driver.StartMultiThreadCompile(files({"A.prw"}), nullptr, nullptr).status, 0);
  EXPECT_EQ(forced.requests(),
            (std::vector<std::string>{"startBuild", "compile A.prw", "endBuild"}));
}

TEST_F(FakeServerCompile, CompileErrorsAndWarningsGoUnderTheSource) {
  server.answer<MessageDbgCompile>([](MessageDbgCompile& r) {
    r.status = r.name != "B.prw";
    r.answer = r.status ? "A.PRW(1) unused" : "B.PRW(2) syntax error";
  });
  EXPECT_EQ(compile(files({"A.prw", "B.prw"})).status, 0);
  EXPECT_EQ(server.getCollector().get(tmp.file("A.prw")),
            std::vector<MessageCompile>{MessageCompile(1, 1, 1, "unused")});
  EXPECT_EQ(server.getCollector().get(tmp.file("B.prw")),
            std::vector<MessageCompile>{MessageCompile(2, 1, 0, "syntax error")});
}

// A transport failure, in each step of the compile that talks to the server:
// the compile ends at once with the connection broken, nothing more is sent
// (no build end either), and the report says what was being done.
struct BreakCase {
  const char* name;
  bool timeout;
  std::string failingRequest;  // the request that fails
  std::string activity;        // the report's words for the step
  std::string file;            // the project file those words end with, if any
};

class ConnectionBreaks : public FakeServerCompile,
                         public ::testing::WithParamInterface<BreakCase> {};

TEST_P(ConnectionBreaks, EndTheCompileAndSayWhere) {
  const BreakCase& c = GetParam();
  const auto fail = [&c] {
    if (c.timeout)
      throw korvo::lib_base::ServerTimeout("No answer from the server within 1 s (PLEXAC_TIMEOUT)");
    throw kReset;
  };
  if (c.failingRequest == "startBuild")
    server.answer<MessageDbgStartBuild>([&](MessageDbgStartBuild&) { fail(); });
  if (c.failingRequest == "isCompiled")
    server.answer<MessageDbgIsCompiled>([&](MessageDbgIsCompiled&) { fail(); });
  if (c.failingRequest == "compile")
    server.answer<MessageDbgCompile>([&](MessageDbgCompile&) { fail(); });
  if (c.failingRequest == "saveRes")
    server.answer<MessageDbgSaveRes>([&](MessageDbgSaveRes&) { fail(); });

  const CompileResult result = compile(files({"A.prw", "logo.png"}));
  EXPECT_EQ(result.status, -1);
  EXPECT_TRUE(result.connectionBroken);
  EXPECT_FALSE(result.cancelled);
  EXPECT_FALSE(result.connectionError.empty());
  const std::vector<std::string> requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "endBuild"), 0)
      << "nothing after the break";
  EXPECT_EQ(server.requests(c.failingRequest).size(), 1u) << "nothing more of that kind";
  EXPECT_TRUE(server.requests("saveRes").empty() || c.failingRequest == "saveRes");
  const auto messages = server.getCollector().get("NOSOURCE");
  ASSERT_EQ(messages.size(), 1u) << server.getCollectorJson();
  const std::string expected =
      std::string(c.timeout ? "The wait for the server ended while "
                            : "The connection to the server broke while ") +
      c.activity + (c.file.empty() ? "" : tmp.file(c.file)) + ": " + result.connectionError;
  EXPECT_EQ(messages[0], MessageCompile(-1, 0, 0, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectionBreaks,
    ::testing::Values(BreakCase{"BuildStart", false, "startBuild", "starting the build", ""},
                      BreakCase{"Check", false, "isCompiled",
                                "asking whether the given files need compiling", ""},
                      BreakCase{"CheckTimeout", true, "isCompiled",
                                "asking whether the given files need compiling", ""},
                      BreakCase{"Source", false, "compile", "compiling ", "A.prw"},
                      BreakCase{"Resource", true, "saveRes", "sending ", "logo.png"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeServerCompile, CancelStopsTheWorkersSendsNoResourceAndEndsTheBuild) {
  std::atomic<bool> cancel{false};
  server.answer<MessageDbgCompile>([&cancel](MessageDbgCompile& r) {
    r.status = true;
    cancel = true;
  });
  const CompileResult result = compile(files({"logo.png", "A.prw", "B.prw"}), &cancel);
  EXPECT_EQ(result.status, -1);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.connectionBroken);
  const std::vector<std::string> requests = server.requests();
  EXPECT_TRUE(server.requests("saveRes").empty());
  EXPECT_EQ(requests.back(), "endBuild") << "the connection is whole: the build is ended";
  EXPECT_EQ(server.getCollector().size(), 0u) << server.getCollectorJson();
}

TEST_F(FakeServerCompile, MissingFolderFailsTheWalkButEndsTheBuild) {
  CompileSelection folder;
  folder.path = tmp.file("absent");
  folder.regexText = ".*";
  const CompileResult result = compile(folder);
  EXPECT_EQ(result.status, -1);
  EXPECT_FALSE(result.connectionBroken);
  EXPECT_EQ(result.failure, "Folder " + folder.path + " does not exist or is not a folder.");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"startBuild", "endBuild"}));
}

TEST_F(FakeServerCompile, SessionLogsInOnceClosesABrokenConnectionAndReportsPerCompile) {
  korvo::lib_base::CompileServices services;
  services.workRoot = work.path();
  FakeServer* made = nullptr;
  services.connect = [&made](const korvo::compile::EnvironmentInfo& env,
                             const korvo::lib_base::CompileServices&) {
    auto fake = std::make_unique<FakeServer>(env);
    made = fake.get();
    return fake;
  };
  korvo::lib_base::CompileSession session(environment(), services);
  ASSERT_TRUE(session.open(nullptr));
  ASSERT_NE(made, nullptr);
  made->answer<MessageDbgCompile>([](MessageDbgCompile& r) {
    r.status = false;
    r.answer = "A.PRW(3) bad";
  });
  const auto first = session.compileFiles({tmp.file("A.prw")}, nullptr, nullptr);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.messages.size(), 1u);
  made->answer<MessageDbgCompile>([](MessageDbgCompile&) { throw kReset; });
  const auto second = session.compileFiles({tmp.file("B.prw")}, nullptr, nullptr);
  EXPECT_TRUE(second.connectionBroken);
  EXPECT_EQ(second.messages.count(tmp.file("A.prw")), 0u) << "each compile's report is its own";
  EXPECT_FALSE(session.isOpen());
  const std::vector<std::string> requests = made->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "login"), 1);
  EXPECT_EQ(requests.back(), "close");
}

TEST_F(FakeServerCompile, RefusedLoginLeavesTheSessionClosedWithTheReason) {
  korvo::lib_base::CompileServices services;
  services.connect = [](const korvo::compile::EnvironmentInfo& env,
                        const korvo::lib_base::CompileServices&) {
    auto fake = std::make_unique<FakeServer>(env);
    fake->loginAccepted = false;
    return fake;
  };
  korvo::lib_base::CompileSession session(environment(), services);
  std::string why;
  EXPECT_FALSE(session.open(&why));
  EXPECT_EQ(why, "Can't connect to server with this user:builder");
  EXPECT_FALSE(session.isOpen());
  EXPECT_EQ(session.openFailure(), nullptr);
  EXPECT_EQ(session.compileFiles({tmp.file("A.prw")}, nullptr, nullptr).failure,
            "The compile session is not open.");
}

TEST_F(FakeServerCompile, DefragmentationInItsOwnBuildAndItsRefusal) {
  plexa_test::RecordingSink sink;
  EXPECT_TRUE(PlexaCompileMultiThread(server).defragRpo(&sink));
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"login", "startBuild", "defrag", "endBuild", "close"}));
  EXPECT_EQ(sink.events, std::vector<std::string>{"report {\"msgs\":[]}"});

  FakeServer refusing(environment());
  refusing.answer<MessageDbgDefragRpo>([](MessageDbgDefragRpo& r) { r.errorText = "busy"; });
  EXPECT_FALSE(PlexaCompileMultiThread(refusing).defragRpo(nullptr));
  EXPECT_EQ(refusing.getCollector().get("NOSOURCE"),
            std::vector<MessageCompile>{MessageCompile(
                -1, 0, 0, "Erro to try defrag RPO, see de appserver console.:busy")});
  EXPECT_EQ(refusing.requests().back(), "close");
}

// The build record's part in the pipeline, against a fake server that holds
// what it accepted (name and checksum) as the RPO does. A file is skipped
// only when the record and the server both say it is up to date; a compile
// is recorded as a success only when the server acknowledged it.
namespace {

using korvo::buildrecord::BuildRecord;
using korvo::lib_base::RecordOptions;
using korvo::lib_base::RecordUse;

// The reason given for each file sent, by path.
class ReasonObserver : public korvo::lib_base::CompileObserver {
 public:
  void compiling(const std::string& path, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reasons_[path] = reason;
  }
  std::map<std::string, std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reasons_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> reasons_;
};

class RecordedCompile : public FakeServerCompile {
 protected:
  void SetUp() override {
    FakeServerCompile::SetUp();
    plexa_test::writeFile(tmp.file("a.ch"), "#define ANSWER 42\n");
    plexa_test::writeFile(tmp.file("A.prw"), "#include \"a.ch\"\nreturn ANSWER\n");
    record = BuildRecord::open(cache.path(), {"fake", "1", "ENV"});
    ASSERT_TRUE(record->usable()) << record->problem();
    serve(server);
  }

  void serve(FakeServer& fake) {
    fake.answer<MessageDbgIsCompiled>([this](MessageDbgIsCompiled& r) {
      std::lock_guard<std::mutex> lock(mutex);
      const auto found = held.find(r.name);
      r.compiled = found != held.end() && found->second == r.checksum.wireValue();
    });
    fake.answer<MessageDbgCompile>([this](MessageDbgCompile& r) { accept(r); });
    fake.answer<MessageDbgSaveRes>([this](MessageDbgSaveRes& r) { accept(r); });
  }

  // The server's answer to a compile or resource: refused for a name in
  // `refused`; for `broken`, taken into the RPO but the answer is lost.
  void accept(korvo::lib_base::MessageSourceBase& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refused.count(r.name) != 0) {
      r.status = false;
      r.answer = r.name + "(1) refused";
      return;
    }
    held[r.name] = r.checksum.wireValue();
    if (r.name == broken) throw kReset;
    r.status = true;
  }

  CompileResult compileIncremental() {
    PlexaCompileMultiThread driver(server);
    driver.setWorkRoot(work.path());
    return driver.StartMultiThreadCompile(
        files({"A.prw", "B.prw", "logo.png"}), &observer, nullptr,
        RecordOptions{record.get(), RecordUse::kIncremental, "", filesWrittenEarlier()});
  }

  // The system's files, with a clock a second ahead: the files were written
  // a tick before the run signs them, as a real run finds them (otherwise
  // every entry would be left unconfirmed, its files stamped in the tick of
  // their signing).
  static korvo::lib_base::RecordFiles filesWrittenEarlier() {
    korvo::lib_base::RecordFiles files = korvo::lib_base::systemRecordFiles();
    const auto now = files.nowNs;
    files.nowNs = [now] { return now() + 1'000'000'000; };
    return files;
  }

  // The files sent since the last call, by name.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    const std::vector<std::string> requests = server.requests();
    for (std::size_t i = seen; i < requests.size(); ++i)
      for (const char* kind : {"compile ", "saveRes "})
        if (requests[i].rfind(kind, 0) == 0) out.push_back(requests[i].substr(std::strlen(kind)));
    seen = requests.size();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, std::string> reasons(const std::vector<std::string>& names,
                                             const std::string& reason) {
    std::map<std::string, std::string> out;
    for (const std::string& name : names) out[tmp.file(name)] = reason;
    return out;
  }

  plexa_test::TempDir cache;
  std::unique_ptr<BuildRecord> record;
  ReasonObserver observer;
  std::mutex mutex;
  std::map<std::string, std::uint32_t> held;
  std::set<std::string> refused;
  std::string broken;
  std::size_t seen = 0;
};

}  // namespace

TEST_F(RecordedCompile, SkipsOnlyWhatTheServerStillHolds) {
  const std::vector<std::string> all = {"A.prw", "B.prw", "logo.png"};
  EXPECT_EQ(compileIncremental().status, 0);
  EXPECT_EQ(sent(), all);
  EXPECT_EQ(observer.take(), reasons(all, "new"));

  CompileResult again = compileIncremental();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(again.upToDateSources, 3u);
  // The server was asked about every one of them.
  EXPECT_EQ(server.requests("isCompiled ").size(), 3u);

  // The record says up to date, the server holds another version.
  {
    std::lock_guard<std::mutex> lock(mutex);
    held["A.prw"] += 1;
    held.erase("logo.png");
  }
  again = compileIncremental();
  EXPECT_EQ(sent(), (std::vector<std::string>{"A.prw", "logo.png"}));
  EXPECT_EQ(observer.take(), reasons({"A.prw", "logo.png"}, "the server holds another version"));
  EXPECT_EQ(again.upToDate, std::vector<std::string>{tmp.file("B.prw")});

  // The same after preprocessing: the include changed, not what is sent.
  plexa_test::writeFile(tmp.file("a.ch"), "#define ANSWER 42 // the answer\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    held["A.prw"] += 1;
  }
  compileIncremental();
  EXPECT_EQ(sent(), std::vector<std::string>{"A.prw"});
  EXPECT_EQ(observer.take(), reasons({"A.prw"}, "the server holds another version"));
  compileIncremental();
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// A compile the server refused, or whose answer never came, is not a success
// in the record: the next run sends the file again, whether a source or a
// resource.
struct UnacknowledgedCase {
  const char* name;
  std::string file;
  bool broken;  // the connection breaks during the send; else the server refuses
};

void PrintTo(const UnacknowledgedCase& c, std::ostream* os) { *os << c.name; }

class Unacknowledged : public RecordedCompile,
                       public ::testing::WithParamInterface<UnacknowledgedCase> {};

TEST_P(Unacknowledged, IsSentAgainNextTime) {
  const UnacknowledgedCase& c = GetParam();
  EXPECT_EQ(compileIncremental().status, 0);
  sent();
  observer.take();
  ASSERT_TRUE(record->lookup(korvo::buildrecord::programKey(c.file)).has_value());
  EXPECT_TRUE(record->lookup(korvo::buildrecord::programKey(c.file))->succeeded);

  plexa_test::writeFile(tmp.file(c.file), "changed\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (c.broken)
      broken = c.file;
    else
      refused.insert(c.file);
  }
  const CompileResult failed = compileIncremental();
  EXPECT_EQ(failed.connectionBroken, c.broken);
  EXPECT_EQ(sent(), std::vector<std::string>{c.file});
  const auto entry = record->lookup(korvo::buildrecord::programKey(c.file));
  EXPECT_FALSE(entry.has_value() && entry->succeeded);

  {
    std::lock_guard<std::mutex> lock(mutex);
    broken.clear();
    refused.clear();
  }
  EXPECT_EQ(compileIncremental().status, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{c.file});
  EXPECT_EQ(observer.take(), reasons({c.file}, "failed last time"));
  compileIncremental();
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Files, Unacknowledged,
                         ::testing::Values(UnacknowledgedCase{"RefusedSource", "B.prw", false},
                                           UnacknowledgedCase{"RefusedResource", "logo.png", false},
                                           UnacknowledgedCase{"BrokenSource", "B.prw", true},
                                           UnacknowledgedCase{"BrokenResource", "logo.png", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server took the new text but its answer was lost; then the include
// went back to what the record holds. The server holds the name with the
// same checksum, so only the record can tell: its older success must not
// stand.
TEST_F(RecordedCompile, SendWithoutAnswerLeavesNoOlderSuccessStanding) {
  EXPECT_EQ(compileIncremental().status, 0);
  sent();
  plexa_test::writeFile(tmp.file("a.ch"), "#define ANSWER 43\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    broken = "A.prw";
  }
  EXPECT_TRUE(compileIncremental().connectionBroken);
  EXPECT_EQ(sent(), std::vector<std::string>{"A.prw"});

  plexa_test::writeFile(tmp.file("a.ch"), "#define ANSWER 42\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    broken.clear();
  }
  EXPECT_EQ(compileIncremental().status, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{"A.prw"});
}

// The questions about files the record finds up to date go out ahead of
// their answers. A connection that breaks among them skips only files whose
// answer was read; the rest are neither skipped nor sent, and the next run
// skips them all.
TEST_F(RecordedCompile, ABreakAmongTheQuestionsSkipsOnlyWhatTheServerConfirmed) {
  constexpr std::size_t kFiles = 150;
  constexpr std::size_t kBreakAt = 100;  // the question that breaks the connection
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    names.push_back("R" + std::to_string(i) + ".png");
    plexa_test::writeFile(tmp.file(names.back()), "resource " + std::to_string(i));
  }
  const auto run = [&] {
    PlexaCompileMultiThread driver(server);
    driver.setWorkRoot(work.path());
    return driver.StartMultiThreadCompile(
        files(names), &observer, nullptr,
        RecordOptions{record.get(), RecordUse::kIncremental, "", filesWrittenEarlier()});
  };
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(sent().size(), kFiles);

  std::size_t asked = 0;
  std::vector<std::string> answeredHeld;
  server.answer<MessageDbgIsCompiled>([&](MessageDbgIsCompiled& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (++asked == kBreakAt) throw kReset;
    r.compiled = held.count(r.name) != 0 && held[r.name] == r.checksum.wireValue();
    if (r.compiled) answeredHeld.push_back(tmp.file(r.name));
  });
  const CompileResult broken = run();
  EXPECT_TRUE(broken.connectionBroken);
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(answeredHeld.size(), kBreakAt - 1);
  // Some answers were read before the break, and only those count.
  EXPECT_GT(broken.upToDate.size(), 0u);
  EXPECT_LT(broken.upToDate.size(), kBreakAt);
  for (const std::string& path : broken.upToDate)
    EXPECT_NE(std::find(answeredHeld.begin(), answeredHeld.end(), path), answeredHeld.end())
        << path << " skipped without the server's answer";

  serve(server);
  const CompileResult again = run();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(again.upToDate.size(), kFiles);
}

// The language server's way in: a session with the record of its services,
// which records every compile it makes, so that an incremental compile
// afterwards skips what it sent.
TEST_F(RecordedCompile, SessionRecordsItsCompilesForTheNextIncrementalOne) {
  korvo::lib_base::CompileServices services;
  services.workRoot = work.path();
  services.buildRecord = std::shared_ptr<BuildRecord>(std::move(record));
  services.recordFiles = filesWrittenEarlier();
  FakeServer* made = nullptr;
  services.connect = [this, &made](const korvo::compile::EnvironmentInfo& env,
                                   const korvo::lib_base::CompileServices&) {
    auto fake = std::make_unique<FakeServer>(env);
    serve(*fake);
    made = fake.get();
    return fake;
  };
  korvo::lib_base::CompileSession session(environment(), services);
  ASSERT_TRUE(session.open(nullptr));
  const std::vector<std::string> all = {tmp.file("A.prw"), tmp.file("B.prw"), tmp.file("logo.png")};
  const auto count = [&made] {
    return made->requests("compile ").size() + made->requests("saveRes ").size();
  };

  EXPECT_EQ(session.compileFiles(all, &observer, nullptr, RecordUse::kRecordOnly).compiled.size(),
            3u);
  EXPECT_EQ(observer.take(), reasons({"A.prw", "B.prw", "logo.png"}, "not an incremental build"));
  auto outcome = session.compileFiles(all, &observer, nullptr, RecordUse::kIncremental);
  EXPECT_EQ(outcome.upToDate.size(), 3u);
  EXPECT_EQ(count(), 3u);

  // A save of one file, then the incremental compile of all.
  plexa_test::writeFile(tmp.file("B.prw"), "return 22\n");
  session.compileFiles({tmp.file("B.prw")}, &observer, nullptr, RecordUse::kRecordOnly);
  EXPECT_EQ(count(), 4u);
  outcome = session.compileFiles(all, &observer, nullptr, RecordUse::kIncremental);
  EXPECT_EQ(outcome.upToDate.size(), 3u);
  EXPECT_EQ(count(), 4u);

  // A compile that keeps no record leaves the record behind the file.
  plexa_test::writeFile(tmp.file("B.prw"), "return 23\n");
  session.compileFiles({tmp.file("B.prw")}, &observer, nullptr, RecordUse::kNone);
  observer.take();
  outcome = session.compileFiles(all, &observer, nullptr, RecordUse::kIncremental);
  EXPECT_EQ(count(), 6u);
  EXPECT_EQ(observer.take(), reasons({"B.prw"}, "changed"));
  session.close();
}
