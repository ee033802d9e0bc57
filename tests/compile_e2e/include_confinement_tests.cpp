// Includes stay in the project: a source that includes a file outside the
// compiled folder, its own folder and the include folders (through a link,
// by an absolute name or by "..") is refused under its path, and the text of
// that file never reaches plexa-devserver; includes in the include folders
// still work. A folder that merely starts with the project's name
// ("project-old") is outside it, for a linked include and a linked source.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

using compile_e2e::ClientRun;
using compile_e2e::DevServer;
using compile_e2e::runClient;
using korvo::basic::MessageCompile;

namespace fs = std::filesystem;

TEST(IncludeConfinement, OutsideIncludesNeverReachTheServer) {
  plexa_test::TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  DevServer server{tmp.path()};
  const std::string work = tmp.file("work");
  const std::string project = work + "/project";
  const std::string marker = "MARKER_c41d_NOT_FOR_THE_SERVER";
  for (const char* folder : {"/project/src", "/project/inc", "/project-old", "/outside"})
    fs::create_directories(work + folder);
  plexa_test::writeFile(work + "/outside/secret.ch", "#define LEAK \"" + marker + "\"\n");
  plexa_test::writeFile(work + "/project-old/old.ch", "#define LEAK \"" + marker + "\"\n");
  plexa_test::writeFile(work + "/project-old/Old.prw",
                        "User Function PlxOld()\n   ConOut(\"" + marker + "\")\nReturn Nil\n");
  plexa_test::writeFile(project + "/inc/fine.ch", "#define GREETING \"INSIDE_TOKEN\"\n");
  plexa_test::writeFile(project + "/inc/nest.ch", "#include \"../../outside/secret.ch\"\n");
  fs::create_symlink(work + "/outside/secret.ch", project + "/src/link.ch");
  fs::create_symlink("../../project-old/old.ch", project + "/src/sibling.ch");
  fs::create_symlink("../../project-old/Old.prw", project + "/src/Sib.prw");

  const auto source = [&](const std::string& name, const std::string& include) {
    plexa_test::writeFile(project + "/src/" + name,
                          "#include \"" + include + "\"\nUser Function Plx" +
                              name.substr(0, name.find('.')) + "()\n   ConOut(LEAK)\nReturn Nil\n");
  };
  source("Link.prw", "link.ch");
  source("Abs.prw", work + "/outside/secret.ch");
  source("Up.prw", "../../outside/secret.ch");
  source("SibInc.prw", "sibling.ch");
  // Refused before the preprocessor runs: the preprocessor itself would name
  // nest.ch and its line in the message.
  source("Nested.prw", "nest.ch");
  plexa_test::writeFile(project + "/src/Fine.prw",
                        "#include \"fine.ch\"\nUser Function PlxFine()\n   ConOut(GREETING)\n"
                        "Return Nil\n");

  const ClientRun r = runClient(server.port(), tmp.path(),
                                {"--compileFolder", project, "--include", project + "/inc"});
  ASSERT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  ASSERT_TRUE(r.reportParsed) << r.result.out;

  const std::map<std::string, std::string> refused = {
      {"Link.prw", "link.ch"},
      {"Abs.prw", work + "/outside/secret.ch"},
      {"Up.prw", "../../outside/secret.ch"},
      {"SibInc.prw", "sibling.ch"},
      {"Nested.prw", "../../outside/secret.ch"},
  };
  for (const auto& [name, include] : refused) {
    SCOPED_TRACE(name);
    const std::string path = project + "/src/" + name;
    ASSERT_EQ(r.report.count(path), 1u) << r.reportText;
    EXPECT_EQ(r.report.at(path),
              (std::vector<MessageCompile>{{1, 1, 0, "Include outside the project: " + include}}));
  }
  ASSERT_EQ(r.report.count(project + "/src/Sib.prw"), 1u) << r.reportText;
  EXPECT_EQ(r.report.at(project + "/src/Sib.prw"),
            (std::vector<MessageCompile>{{-1, 0, 1, "Not compiled: links outside " + project}}));
  EXPECT_EQ(r.report.count(project + "/src/Fine.prw"), 0u) << r.reportText;

  const std::map<std::string, std::string> objects = server.rpo();
  bool fine = false;
  for (const auto& [name, content] : objects) {
    EXPECT_EQ(content.find(marker), std::string::npos) << name;
    if (content.find("INSIDE_TOKEN") != std::string::npos) fine = true;
  }
  EXPECT_TRUE(fine) << "the include of the include folder reached the server";
  EXPECT_EQ(server.log().find(marker), std::string::npos);
  EXPECT_EQ(r.result.out.find(marker), std::string::npos);
}
