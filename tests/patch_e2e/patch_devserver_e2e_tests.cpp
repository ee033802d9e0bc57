// The patch and test-case tasks of the real client against plexa-devserver:
// objects carried from one environment's RPO into another's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_run.h"
#include "config.h"
#include "patch_file.h"
#include "rpo_store.h"
#include "test_support.h"

using namespace korvo::devserver;
using patch_e2e::ClientFolder;
using patch_e2e::ClientRun;

namespace {

// The patch file name these tests expect in the output folder after a build.
const char* const kPatchName = "tttp120.ptm";

// plexa-devserver with the environments SOURCE, TARGET and MASTER below a
// folder of the test; the administrator "admin" has an empty password.
class DevServer {
 public:
  // Writes the INI and then loads it back with loadConfig. rpoFile and folder are read from that
  // loaded config, the file the server is started with. The admin entry has an empty passwordHash,
  // which is why run adds "--passwordEmpty".
  explicit DevServer(const std::string& root) : root_(root) {
    configFile_ = root + "/devserver.ini";
    // The server type is set so that the INI the clients receive has a
    // non-empty [general] section (the INI parser drops empty sections).
    std::string ini = "[general]\ndatadir = " + root + "/data\ntmpdir = tmp\nservertype = PLEXA\n";
    for (const char* env : {"SOURCE", "TARGET", "MASTER"})
      ini += std::string("[env:") + env +
             "]\nRpoDB = top\nRpoLanguage = portuguese\nRpoVersion = 120\n";
    ini += "[admin:admin]\npasswordHash =\n";
    plexa_test::writeFile(configFile_, ini);
    config_ = loadConfig(configFile_);
  }

  std::string rpoFile(const std::string& env) const {
    return config_.findEnvironment(env)->rpoFile();
  }
  // The environment's folder is created first, so the store can write its RPO file in it.
  void seed(const std::string& env, const std::vector<RpoObject>& objects) {
    std::filesystem::create_directories(config_.findEnvironment(env)->folder);
    RpoStore store(rpoFile(env), true);
    for (const auto& o : objects) store.put(o);
  }
  // An environment that was never seeded and received no patch has no RPO file, and gives an empty
  // list without opening a store.
  std::vector<RpoObject> objects(const std::string& env) const {
    if (!std::filesystem::exists(rpoFile(env))) return {};
    RpoStore store(rpoFile(env), false);
    return store.all();
  }

  // Port 0 lets the server pick a port. The first line it prints, read within 20 seconds, ends
  // with that port after its last colon. A failed ASSERT here leaves only start(), and port_ stays
  // 0.
  void start() {
    process_ = std::make_unique<plexa_test::ChildProcess>(
        std::vector<std::string>{DEVSERVER_BIN, "--config", configFile_, "--port", "0"});
    std::string line;
    ASSERT_TRUE(process_->readLine(line, std::chrono::seconds(20))) << "no start line";
    const auto colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    port_ = std::stoi(line.substr(colon + 1));
  }
  void stop() {
    if (process_) process_->stop();
  }
  int port() const { return port_; }

 private:
  std::string root_;
  std::string configFile_;
  DevConfig config_;
  std::unique_ptr<plexa_test::ChildProcess> process_;
  int port_ = 0;
};

// Every test object is a Source with the same date. The checksum is chosen per test, so a MASTER
// comparison can tell an identical object from a changed one.
RpoObject object(const std::string& name, const std::string& content, std::uint32_t checksum) {
  RpoObject o;
  o.name = name;
  o.kind = ObjectKind::Source;
  o.checksum = checksum;
  o.date = 46000.5;
  o.content = content;
  return o;
}

std::set<std::string> names(const std::vector<RpoObject>& objects) {
  std::set<std::string> out;
  for (const auto& o : objects) out.insert(o.name);
  return out;
}

class PatchDevServerTest : public ::testing::Test {
 protected:
  // folder is declared before server, so it is built first and folder.root() already exists when
  // the server writes its configuration there.
  PatchDevServerTest() : server(folder.root()) {}

  // Every run logs in with an empty password, matching the admin's empty hash.
  ClientRun run(const std::string& env, std::vector<std::string> options) {
    options.push_back("--passwordEmpty");
    return folder.run(server.port(), env, options);
  }

  ClientFolder folder;
  DevServer server;
};

TEST_F(PatchDevServerTest, PatchBuiltFromOneEnvironmentCarriesItsObjectsIntoAnother) {
  server.seed("SOURCE", {object("A.PRW", "alpha", 11), object("B.PRW", "beta", 22),
                         object("C.PRW", "gamma", 33)});
  const std::string list = folder.file("list.txt");
  plexa_test::writeFile(list, "A.PRW\r\nB.PRW\r\n");
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  server.start();

  const ClientRun built = run("SOURCE", {"--originBuildPatch", list, "--destPath", out});
  ASSERT_EQ(built.exitCode, 0) << built.raw;
  EXPECT_EQ(built.task, "Patch successful built! It's saved in:" + out);

  const ClientRun applied = run("TARGET", {"--apply", out + kPatchName});
  ASSERT_EQ(applied.exitCode, 0) << applied.raw;
  EXPECT_EQ(applied.task, "Patch successful apply!");

  const ClientRun test = run("TARGET", {"--testcase", "A"});
  EXPECT_EQ(test.exitCode, 0);
  EXPECT_EQ(test.task, "OK");
  server.stop();

  const auto target = server.objects("TARGET");
  EXPECT_EQ(names(target), (std::set<std::string>{"A.PRW", "B.PRW"}));
  for (const auto& o : target) EXPECT_EQ(o.content, o.name == "A.PRW" ? "alpha" : "beta");
}

// SAME.PRW has the same checksum and content in both RPOs and is left out. CHANGED.PRW differs in
// both, and ADDED.PRW is absent from MASTER. The patch written to the output folder is decoded to
// check its object names.
TEST_F(PatchDevServerTest, PatchAgainstMasterRpoHoldsOnlyWhatDiffers) {
  server.seed("SOURCE", {object("SAME.PRW", "same", 1), object("CHANGED.PRW", "new", 2),
                         object("ADDED.PRW", "added", 3)});
  server.seed("MASTER", {object("SAME.PRW", "same", 1), object("CHANGED.PRW", "old", 9)});
  const std::string out = folder.file("out") + "/";
  std::filesystem::create_directories(out);
  server.start();

  const ClientRun built = run("SOURCE", {"--masterDir", "MASTER", "--destPath", out});

  ASSERT_EQ(built.exitCode, 0) << built.raw;
  const PatchContent patch = decodePatch(plexa_test::readFile(out + kPatchName));
  EXPECT_EQ(names(patch.objects), (std::set<std::string>{"ADDED.PRW", "CHANGED.PRW"}));
}

// The upload itself succeeds, but validation refuses the bytes. The client exits with 255 and a
// report starting "Can't validPatch:", and after the server stops TARGET still holds no objects.
TEST_F(PatchDevServerTest, InvalidPatchIsNotApplied) {
  const std::string patch = folder.file("broken.ptm");
  plexa_test::writeFile(patch, "not a patch at all");
  server.start();

  const ClientRun r = run("TARGET", {"--apply", patch});

  EXPECT_EQ(r.exitCode, 255);
  const std::string prefix =
      "{\"msgs\":[{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":1,\"Column\":0,\"Type\":0,"
      "\"Message\":\"Can't validPatch:";
  EXPECT_EQ(r.task.compare(0, prefix.size(), prefix), 0) << r.task;
  server.stop();
  EXPECT_TRUE(server.objects("TARGET").empty());
}

}  // namespace
