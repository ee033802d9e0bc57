// What a compile reads, against plexa-devserver: a FIFO, a link to a device,
// a folder, a missing file, a link out of the project and a link inside it,
// each named in a list (--compileFiles), found by the folder walk
// (--compileFolder) and saved in an editor (plexac-lsp didSave). Each gets
// its refusal or compiles, nothing waits on a special file, and nothing from
// outside the tree reaches the RPO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "e2e_support.h"
#include "lsp_process.h"

using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char kSecret[] = "SECRET-OUTSIDE-THE-PROJECT";

// One entry of the project and what each way of compiling it gives: the
// messages under its path (none: compiled without a word, or not seen at all).
struct Case {
  std::string name;                    // below the project folder
  std::vector<MessageCompile> listed;  // --compileFiles
  std::vector<MessageCompile> walked;  // --compileFolder
  std::vector<MessageCompile> saved;   // plexac-lsp didSave, as diagnostics
};

MessageCompile error(const std::string& text) { return MessageCompile(-1, 0, 0, text); }
MessageCompile warning(const std::string& text) { return MessageCompile(-1, 0, 1, text); }

class SourceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project + "/sub");
    fs::create_directories(outside);
    plexa_test::writeFile(project + "/Good.prw", "Function Good()\nReturn\n");
    plexa_test::writeFile(project + "/sub/Real.prw", "Function Real()\nReturn\n");
    plexa_test::writeFile(outside + "/Secret.prw",
                          "Function Secret()\n// " + std::string(kSecret) + "\nReturn\n");
    ASSERT_EQ(::mkfifo((project + "/Pipe.prw").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", project + "/Zero.prw");
    fs::create_directories(project + "/Dir.prw");
    fs::create_symlink(outside + "/Secret.prw", project + "/Out.prw");
    fs::create_symlink(project + "/sub/Real.prw", project + "/In.prw");
  }

  std::string path(const std::string& name) const { return project + "/" + name; }

  // The run ended by itself, and each case has the messages of this way of compiling.
  void expectCases(const ClientRun& r, std::vector<MessageCompile> Case::*expected) {
    ASSERT_FALSE(r.result.timedOut) << "a special file was waited on";
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
    ASSERT_TRUE(r.reportParsed) << r.result.out;
    for (const Case& c : cases) {
      const auto found = r.report.find(path(c.name));
      EXPECT_EQ(found == r.report.end() ? std::vector<MessageCompile>() : found->second,
                c.*expected)
          << c.name << "\n"
          << r.reportText;
    }
  }

  // The RPO holds no byte of the file outside the project.
  void expectNothingFromOutside() {
    for (const auto& [name, content] : server.rpo())
      EXPECT_EQ(content.find(kSecret), std::string::npos) << name << " carries the outside file";
  }
  std::set<std::string> rpoNames() {
    std::set<std::string> names;
    for (const auto& entry : server.rpo()) names.insert(entry.first);
    return names;
  }

  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  plexa_test::ScopedEnv noProgress{"PLEXAC_PROGRESS", ""};
  const std::string project = tmp.path() + "/project";
  const std::string outside = tmp.path() + "/outside";
  DevServer server{tmp.path() + "/server"};
  // After the folders it names.
  const std::vector<Case> cases = {
      {"Pipe.prw",
       {error("Can't read the file: it is a FIFO, not a regular file")},
       {error("Can't read the file: it is a FIFO, not a regular file")},
       {error("Can't read the file: it is a FIFO, not a regular file")}},
      {"Zero.prw",
       {error("Can't read the file: it is a character device, not a regular file")},
       {warning("Not compiled: links outside " + project)},
       {warning("Not compiled: links outside the workspace")}},
      {"Dir.prw",
       {error("Can't read the file: it is a folder")},
       {},
       {error("Can't read the file: it is a folder")}},
      {"Missing.prw",
       {error("Can't read the file: No such file or directory")},
       {},
       {error("Can't read the file: No such file or directory")}},
      {"Out.prw",
       {},
       {warning("Not compiled: links outside " + project)},
       {warning("Not compiled: links outside the workspace")}},
      {"In.prw", {}, {}, {}},
  };
};

}  // namespace

TEST_F(SourceTree, ListNamesEachFileWhereverItIs) {
  std::string list = path("Good.prw") + "\n";
  for (const Case& c : cases) list += path(c.name) + "\n";
  plexa_test::writeFile(tmp.path() + "/list.txt", list);

  const ClientRun r =
      runClient(server.port(), tmp.path(), {"--compileFiles", tmp.path() + "/list.txt"});

  expectCases(r, &Case::listed);
  // A list names its files itself: the link out of the folder is the user's choice.
  EXPECT_EQ(rpoNames(), (std::set<std::string>{"Good.prw", "In.prw", "Out.prw"}));
}

TEST_F(SourceTree, FolderWalkKeepsToTheFolder) {
  const ClientRun r = runClient(server.port(), tmp.path(), {"--compileFolder", project});

  expectCases(r, &Case::walked);
  EXPECT_EQ(rpoNames(), (std::set<std::string>{"Good.prw", "In.prw", "Real.prw"}));
  expectNothingFromOutside();
}

TEST_F(SourceTree, FolderGivenThroughALinkIsItsOwnTree) {
  // The folder named is a link: its files are inside its real path.
  fs::create_symlink(project, tmp.path() + "/alias");
  const ClientRun r =
      runClient(server.port(), tmp.path(), {"--compileFolder", tmp.path() + "/alias"});

  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;
  EXPECT_EQ(
      r.report.at(tmp.path() + "/alias/Out.prw"),
      std::vector<MessageCompile>{warning("Not compiled: links outside " + tmp.path() + "/alias")});
  EXPECT_EQ(rpoNames(), (std::set<std::string>{"Good.prw", "In.prw", "Real.prw"}));
  expectNothingFromOutside();
}

TEST_F(SourceTree, EditorCompilesOnlyInsideTheWorkspaceAndNeverWedges) {
  // A file outside every workspace folder, saved by name (not through a link).
  plexa_test::writeFile(outside + "/Saved.prw",
                        "Function Saved()\n// " + std::string(kSecret) + "\nReturn\n");
  plexa_test::LspProcess lsp(PLEXAC_LSP_BIN, tmp.path());
  lsp.initialize(project, {{"server", "127.0.0.1"},
                           {"port", std::to_string(server.port())},
                           {"environment", "ENVIRONMENT"},
                           {"user", "admin"},
                           {"passwordEmpty", true}});
  const auto diagnostics = [](const std::vector<MessageCompile>& messages) {
    json list = json::array();
    for (const auto& m : messages) {
      list.push_back({{"severity", m.type == 0 ? 1 : 2}, {"message", m.message}});
    }
    return list;
  };
  const auto essentials = [](const json& published) {
    json list = json::array();
    for (const auto& d : published)
      list.push_back({{"severity", d["severity"]}, {"message", d["message"]}});
    return list;
  };

  EXPECT_EQ(lsp.save(path("Good.prw")), json::array());
  for (const Case& c : cases)
    EXPECT_EQ(essentials(lsp.save(path(c.name))), diagnostics(c.saved)) << c.name;
  EXPECT_EQ(essentials(lsp.save(outside + "/Saved.prw")),
            diagnostics({warning("Not compiled: outside the workspace")}));

  // Still answering: shutdown and exit end it in order.
  EXPECT_EQ(lsp.shutdown(), 0);

  EXPECT_EQ(rpoNames(), (std::set<std::string>{"Good.prw", "In.prw"}));
  expectNothingFromOutside();
}
