// plexa-devserver against the client's own connection and message classes:
// every reply must parse the way the client reads it, and the server's file
// and include requests must be ones the client's file service executes.
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <ostream>

#include "appserver_ini.h"
#include "devserver_client.h"
#include "korvo_connection_manager.h"
#include "messages_patch.h"
#include "messages_requests.h"
#include "patch_transfer.h"

using namespace korvo::lib_base;
namespace fs = std::filesystem;

namespace {

class ClientClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<devserver_test::RunningServer>(devserver_test::writeConfig(dir));
    korvo::compile::EnvironmentInfo env;
    env.server = "127.0.0.1";
    env.port = std::to_string(server->port());
    env.environment = "ENV";
    env.serverVersion = "131227A";
    conn = std::make_unique<KorvoConnectionManager>(env);
    ASSERT_TRUE(conn->start());
  }

  // Wraps the source text in a stream buffer and sends it as a compile message. The connection
  // fills in `answer` and `status` from the reply. The fixed checksum 1234.0 is the same value the
  // IsCompiled checks below pass, so only the checksum a successful compile recorded matches.
  bool compile(const std::string& name, const std::string& text, std::string* answer) {
    boost::asio::streambuf content;
    std::ostream(&content) << text;
    MessageDbgCompile m(1, name, MsDateTime(), MsuInt(1234.0), &content);
    conn->sendMessage(&m);
    *answer = m.answer;
    return m.status;
  }

  plexa_test::TempDir dir;
  // TMPDIR points into the fresh folder, so temporary files from both the server and the client
  // land in the folder the test removes.
  plexa_test::ScopedEnv tmp{"TMPDIR", dir.path()};
  std::unique_ptr<devserver_test::RunningServer> server;
  std::unique_ptr<KorvoConnectionManager> conn;
};

TEST_F(ClientClasses, LoginIniAndCompile) {
  // The server accepts a known environment with `status` true. The verdict is then in `result`:
  // "0" for accepted and "1" for a wrong password.
  MessageDbgPswAdm good(1, "ENV", "builder", "pw");
  conn->sendMessage(&good);
  EXPECT_TRUE(good.status);
  EXPECT_EQ(good.result, "0");
  MessageDbgPswAdm bad(1, "ENV", "builder", "nope");
  conn->sendMessage(&bad);
  EXPECT_TRUE(bad.status);
  EXPECT_EQ(bad.result, "1");
  // An unknown environment is the one case that sets `status` false and carries an error text
  // instead of a verdict.
  MessageDbgPswAdm unknown(1, "NOPE", "builder", "pw");
  conn->sendMessage(&unknown);
  EXPECT_FALSE(unknown.status);
  EXPECT_EQ(unknown.error, "Environment NOPE not found");

  // The ini text read over the connection must parse with the client's own AppServerIni for ENV.
  // Its base name then names the patch file in the second test.
  boost::property_tree::iptree tree;
  ASSERT_TRUE(conn->readIni(tree));
  korvo::basic::AppServerIni ini("ENV", &tree);
  EXPECT_TRUE(ini.isOK()) << ini.getError();
  EXPECT_EQ(ini.getBaseName(), "tttp120.ptm");  // the name the server gives its patches
  EXPECT_EQ(conn->getDbgGetCompPars(), "-DPLEXA_SERVER -DTOP");

  ASSERT_TRUE(conn->startBuild(1, 0, "ENV"));
  std::string answer;
  // A warning still leaves `status` true with the warning as the answer. An unclosed block makes
  // it false, and only the successful compile is later reported as compiled.
  EXPECT_TRUE(compile("A.PRW", "Function A()\nLocal x\nReturn\n", &answer));
  EXPECT_EQ(answer, "A.PRW(2) variable x is declared but not used");
  EXPECT_FALSE(compile("B.PRW", "Function B()\nFor i := 1 To 3\nReturn\n", &answer));
  EXPECT_EQ(answer, "B.PRW(2) FOR block is not closed");
  MessageDbgIsCompiled known(1, "A.PRW", MsuInt(1234.0));
  conn->sendMessage(&known);
  EXPECT_TRUE(known.compiled);
  MessageDbgIsCompiled failed(1, "B.PRW", MsuInt(1234.0));
  conn->sendMessage(&failed);
  EXPECT_FALSE(failed.compiled);

  plexa_test::writeFile(dir.file("defs.4gh"), "FUNCTION h()\nEND FUNCTION\n");
  // The server asks for defs.4gh while compiling. The client's file service answers from this
  // folder, so the include must exist there before the message is sent.
  conn->fileService().setSource4glFolder(dir.path());
  boost::asio::streambuf src;
  std::ostream(&src) << "#include \"defs.4gh\"\nMAIN\nEND MAIN\n";
  MessageDbgCompile4gl fourGl(1, "m.4gl", MsDateTime(), MsuInt(5.0), &src);
  conn->sendMessage(&fourGl);
  EXPECT_TRUE(fourGl.status) << fourGl.answer;

  // Defragmenting runs inside the open build, before endBuild closes it.
  MessageDbgDefragRpo defrag(1);
  conn->sendMessage(&defrag);
  EXPECT_TRUE(defrag.status) << defrag.errorText;
  conn->endBuild();
}

TEST_F(ClientClasses, PatchRoundTripThroughTheClientFileService) {
  ASSERT_TRUE(conn->startBuild(3, 0, "ENV"));
  std::string answer;
  ASSERT_TRUE(compile("A.PRW", "Function A()\nReturn\n", &answer));
  boost::asio::streambuf big;
  // A 50000-byte resource, so the patch holds a binary object next to the source.
  std::ostream(&big) << std::string(50000, 'r');
  MessageDbgSaveRes res(1, "big.bin", MsDateTime(), MsuInt(9.0), &big);
  conn->sendMessage(&res);
  ASSERT_TRUE(res.status);

  const std::string serverTmp = getTemporaryServerDir(*conn, "ENV");
  const std::vector<std::string> names = {"A.PRW", "big.bin", ""};
  // The destination is the server's temporary folder for ENV, given with a leading backslash.
  MessageDbgGenPatch gen(1, "", "\\" + serverTmp);
  gen.setNames(&names);
  conn->sendMessage(&gen);
  ASSERT_TRUE(gen.status) << gen.errorText;
  conn->endBuild();

  // The client lower-cases the folder it names; keep it lower-case here.
  const std::string clientDir = boost::algorithm::to_lower_copy(dir.path()) + "/";
  // The compared paths differ only when lower-casing changed the folder name. In that case the
  // client would write somewhere else, so the test skips.
  if (clientDir != dir.path() + "/") GTEST_SKIP() << "temporary folder has upper-case letters";
  // The server pushes the patch through the client's file service into clientDir, under the base
  // name read from the ini.
  ASSERT_TRUE(sendPatchToClientTemp(*conn, "ENV", 3, "\\" + serverTmp, clientDir));
  const std::string local = clientDir + "tttp120.ptm";
  ASSERT_TRUE(fs::exists(local));

  const std::string masterPath = getTemporaryServerDir(*conn, "MASTER") + "\\tttp120.ptm";
  // The local patch is uploaded into MASTER's temporary folder. There an empty error text means it
  // is valid, and applying it needs an open build on MASTER.
  ASSERT_TRUE(fileCopy(*conn, "MASTER", local, masterPath, false));
  MessageDbgValidPatch valid(1, "MASTER", masterPath);
  conn->sendMessage(&valid);
  EXPECT_EQ(valid.errorText, "");
  ASSERT_TRUE(conn->startBuild(3, 0, "MASTER"));
  MessageDbgApplyPatch apply(1, "MASTER", masterPath);
  conn->sendMessage(&apply);
  EXPECT_TRUE(apply.status) << apply.errorText;
  conn->endBuild();

  MessageExecPlexaFunc test(1, "FWExecUTCase", "MASTER");
  // The third parameter names the test case. "OK" means MASTER now holds A.PRW, which the patch
  // brought.
  for (const char* p : {"", "99", "A", ""}) test.addParam(p);
  conn->sendMessage(&test);
  EXPECT_TRUE(test.status);
  EXPECT_EQ(test.result, "OK");

  // A missing patch is reported by its file name alone.
  MessageDbgValidPatch missing(1, "MASTER", "tmp\\MASTER\\none.ptm");
  conn->sendMessage(&missing);
  EXPECT_EQ(missing.errorText, "cannot read none.ptm");
}

}  // namespace
