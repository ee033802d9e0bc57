// The patch task and the test-case runner against a fake server object: the
// requests they make, in order, and what reaches the report sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.h"
#include "messages_patch.h"
#include "messages_requests.h"
#include "patch_manager.h"
#include "test_case_runner.h"
#include "test_support.h"

using korvo::basic::MessageCompile;
using korvo::lib_base::MessageDbgApplyPatch;
using korvo::lib_base::MessageDbgValidPatch;
using korvo::lib_base::MessageExecPlexaFunc;
using korvo::lib_base::PatchManager;
using plexa_test::FakeServer;
using plexa_test::RecordingSink;

namespace {

// The environment every fake server starts from: "ENV" for user "builder". Tests copy it and
// change fields before building a server.
korvo::compile::EnvironmentInfo environment() {
  korvo::compile::EnvironmentInfo env;
  env.environment = "ENV";
  env.user = "builder";
  return env;
}

}  // namespace

// A full apply in one connection. The local path goes to fileCopy with an "L:" prefix, and
// validation and application sit between startBuild and endBuild. The sink gets exactly one result
// event, and apply returns 0.
TEST(PatchTaskFakeServer, ApplyUploadsValidatesAndAppliesInOneBuild) {
  plexa_test::TempDir tmp;
  const std::string patch = tmp.file("fix.ptm");
  plexa_test::writeFile(patch, "patch");
  FakeServer server(environment());
  RecordingSink sink;
  EXPECT_EQ(PatchManager(server, sink).apply(patch), 0);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"login", "tmpDir", "fileCopy L:" + patch, "startBuild",
                                      "validPatch", "applyPatch", "endBuild", "close"}));
  EXPECT_EQ(sink.events, std::vector<std::string>{"result Patch successful apply!"});
}

// Each refusal of an apply step: what is still asked, and the one report.
struct ApplyRefusal {
  const char* name;
  bool validRefused;
  bool applyRefused;
  // Compared with the tail of the recorded requests, because the login, tmpDir and fileCopy
  // requests before the build are the same in both cases.
  std::vector<std::string> lastRequests;  // from the build start on
  // The only entry expected under NOSOURCE, built from the step's prefix and the server's
  // errorText.
  MessageCompile message;
};

class PatchApplyRefused : public ::testing::TestWithParam<ApplyRefusal> {};

// The answer hooks put an errorText into the reply of the chosen step. apply must then return -1,
// leave exactly one NOSOURCE entry, and send the sink a single "report " event carrying the
// collector's JSON.
TEST_P(PatchApplyRefused, ReportsWhyAndStillEndsTheBuild) {
  const ApplyRefusal& c = GetParam();
  plexa_test::TempDir tmp;
  const std::string patch = tmp.file("fix.ptm");
  plexa_test::writeFile(patch, "patch");
  FakeServer server(environment());
  if (c.validRefused)
    server.answer<MessageDbgValidPatch>(
        [](MessageDbgValidPatch& r) { r.errorText = "wrong build"; });
  if (c.applyRefused)
    server.answer<MessageDbgApplyPatch>([](MessageDbgApplyPatch& r) { r.errorText = "locked"; });
  RecordingSink sink;
  EXPECT_EQ(PatchManager(server, sink).apply(patch), -1);
  const std::vector<std::string> requests = server.requests();
  // Guards the iterator subtraction on the next line, which would run before begin() if fewer
  // requests were recorded than expected.
  ASSERT_GE(requests.size(), c.lastRequests.size());
  EXPECT_EQ(std::vector<std::string>(requests.end() - c.lastRequests.size(), requests.end()),
            c.lastRequests);
  EXPECT_EQ(server.getCollector().get("NOSOURCE"), std::vector<MessageCompile>{c.message});
  EXPECT_EQ(sink.events, std::vector<std::string>{"report " + server.getCollectorJson()});
}

// A refused validation means applyPatch is never asked, but endBuild and close still are. A
// refused application is asked and then ended the same way. Each message is the step's prefix
// followed by the server text, for example "Can't apply patch:locked".
INSTANTIATE_TEST_SUITE_P(
    Steps, PatchApplyRefused,
    ::testing::Values(ApplyRefusal{"Validation",
                                   true,
                                   false,
                                   {"startBuild", "validPatch", "endBuild", "close"},
                                   MessageCompile(1, 0, 0, "Can't validPatch:wrong build")},
                      ApplyRefusal{"Application",
                                   false,
                                   true,
                                   {"startBuild", "validPatch", "applyPatch", "endBuild", "close"},
                                   MessageCompile(1, 0, 0, "Can't apply patch:locked")}),
    [](const auto& info) { return std::string(info.param.name); });

// The output folder is checked before anything is sent. With a missing folder, build returns -1,
// no request is recorded, and one NOSOURCE entry names the path. The sink gets exactly one event.
TEST(PatchTaskFakeServer, BuildIntoAMissingFolderAsksTheServerNothing) {
  korvo::compile::EnvironmentInfo env = environment();
  env.pathPatchBuild = "/nonexistent/out/";
  FakeServer server(env);
  RecordingSink sink;
  EXPECT_EQ(PatchManager(server, sink).build("list.txt"), -1);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.getCollector().get("NOSOURCE"),
            std::vector<MessageCompile>{MessageCompile(
                1, 0, 0, "Build Patch Failed - Can't access path:/nonexistent/out/")});
  ASSERT_EQ(sink.events.size(), 1u);
}

// The hook records the function and environment of each call and answers with status true and a
// JSON text. executeTestCase must return that text unchanged, mark the connection with
// kTestCaseConnectionType, and send only the login and the one exec request.
TEST(TestCaseRunnerFakeServer, RunsTheCaseOnATestCaseConnection) {
  korvo::compile::EnvironmentInfo env = environment();
  env.enableCoverage = true;
  FakeServer server(env);
  std::vector<std::string> params;
  server.answer<MessageExecPlexaFunc>([&params](MessageExecPlexaFunc& r) {
    params.push_back(r.function + " " + r.environment);
    r.status = true;
    r.result = "{\"passed\":1}";
  });
  EXPECT_EQ(korvo::lib_base::executeTestCase(server, "CASE01"), "{\"passed\":1}");
  EXPECT_EQ(server.connectionType, korvo::lib_base::kTestCaseConnectionType);
  EXPECT_EQ(params, std::vector<std::string>{"FWExecUTCase ENV"});
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"login", "exec FWExecUTCase"}));

  // When the login is refused, the runner returns an empty string and never sends the exec
  // request.
  FakeServer refusing(env);
  refusing.loginAccepted = false;
  EXPECT_EQ(korvo::lib_base::executeTestCase(refusing, "CASE01"), "");
  EXPECT_EQ(refusing.requests(), std::vector<std::string>{"login"});

  // This hook fills result but never sets status to true, and the runner still returns an empty
  // string, so a result text alone is not taken as success.
  FakeServer failing(env);
  failing.answer<MessageExecPlexaFunc>([](MessageExecPlexaFunc& r) { r.result = "ignored"; });
  EXPECT_EQ(korvo::lib_base::executeTestCase(failing, "CASE01"), "")
      << "a failed call gives no text";
}
