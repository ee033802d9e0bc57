// The preprocessor bridge: names, arguments, reading the outputs, cleaning up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/buffers_iterator.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "srcprep_bridge.h"
#include "test_support.h"

using korvo::basic::MessageCompile;
using korvo::compile::EnvironmentInfo;
using korvo::compile::SrcPrep;
using plexa_test::fileExists;
using plexa_test::TempDir;
using plexa_test::writeFile;

namespace {

std::string streamText(boost::asio::streambuf& buf) {
  return std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
}

class BridgeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  plexa_test::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
};

}  // namespace

TEST_F(BridgeTest, DerivesOutputNames) {
  struct Case {
    std::string source, outputDir;
    bool beside;
    std::string outDir, ppo, ppoLower, erx;
  };
  const std::string t = tmp.path();
  const std::vector<Case> cases = {
      {"/work/src/Foo.PRW", "/tmp/", false, "/tmp/", "/tmp/Foo.ppx_PRW", "/tmp/Foo.ppx_prw",
       "/tmp/Foo.erx_prw"},
      {"/work/src/NoExt", "/o/", false, "/o/", "/o/NoExt.ppx_", "/o/NoExt.ppx_", "/o/NoExt.erx_"},
      {"/w/a.b.Kwh", "/o", false, "/o", "/oa.b.ppx_Kwh", "/oa.b.ppx_kwh", "/oa.b.erx_kwh"},
      {"/w/src/X.prw", "/ignored/", true, "/w/src/", "/w/src/X.ppx_prw", "/w/src/X.ppx_prw",
       "/w/src/X.erx_prw"},
      {"/w/src/X.prw", "", false, t + "/", t + "/X.ppx_prw", t + "/X.ppx_prw", t + "/X.erx_prw"},
  };
  for (const Case& c : cases) {
    SrcPrep prep(c.source, c.outputDir, c.beside);
    EXPECT_EQ(prep.getOutputDir(), c.outDir) << c.source;
    EXPECT_EQ(prep.getPpoFile(), c.ppo) << c.source;
    EXPECT_EQ(prep.getPpoFileLower(), c.ppoLower) << c.source;
    EXPECT_EQ(prep.getErrorFile(), c.erx) << c.source;
  }
}

TEST_F(BridgeTest, BuildsTheArgumentVector) {
  EnvironmentInfo env;
  env.includeList = "/inc/a;/inc/b";
  env.deskClientPath = "/home/dev";
  SrcPrep prep("/w/src/Main.prw", env, {"-X", "/DSRV"}, "17", "/out/", false);
  const std::vector<std::string> expected = {"",
                                             "@EdummyForX64",
                                             "@F/w/src/Main.prw",
                                             "-I/w/src/;/inc/a;/inc/b",
                                             "@D/home/dev",
                                             "@I17",
                                             "@O/out/",
                                             "/N",
                                             "/S",
                                             "/P",
                                             "/DVK-101",
                                             "-X",
                                             "/DSRV"};
  EXPECT_EQ(prep.buildArguments(), expected);

  SrcPrep beside("/w/src/Main.prw", EnvironmentInfo{}, {}, "1", "", true);
  const std::vector<std::string> expectedBeside = {
      "",   "@EdummyForX64", "@F/w/src/Main.prw", "-I/w/src/;", "@D", "@I1", "/N", "/S",
      "/P", "/DVK-101"};
  EXPECT_EQ(beside.buildArguments(), expectedBeside);
}

TEST_F(BridgeTest, ArgsToCharCopiesEveryElement) {
  const std::vector<std::string> args = {"", "abc", "@Fx y"};
  char** copy = SrcPrep::argsToChar(args);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::string(copy[i]), args[i]);
  SrcPrep::freeArgs(copy, args.size());
}

TEST_F(BridgeTest, RunSucceedsAndReadsThePpo) {
  writeFile(tmp.file("inc.kwh"), "#define WHO \"world\"\n");
  const std::string src = tmp.file("Hello.PRW");
  writeFile(src, "#include \"inc.kwh\"\nreturn WHO\n");
  EnvironmentInfo env;
  env.deskClientPath = tmp.path();
  SrcPrep prep(src, env, {}, "1", tmp.path() + "/", false);
  ASSERT_TRUE(prep.Run());
  ASSERT_TRUE(prep.ReadPPO());
  EXPECT_EQ(streamText(prep.getPpoStream()), "\nreturn \"world\"\n\r\n");
  EXPECT_TRUE(fileExists(tmp.file("Hello.ppx_PRW")));
  prep.removeTmpFiles();
  EXPECT_FALSE(fileExists(tmp.file("Hello.ppx_PRW")));
}

TEST_F(BridgeTest, RunFailsAndReadsTheErrorFile) {
  const std::string src = tmp.file("Broken.Prw");
  writeFile(src, "a\n\n#include \"absent.ch\"\n");
  SrcPrep prep(src, EnvironmentInfo{}, {}, "1", tmp.path() + "/", false);
  ASSERT_FALSE(prep.Run());
  ASSERT_TRUE(prep.ReadErrorFile());
  EXPECT_EQ(prep.getErrorMessage(),
            MessageCompile(3, 1, 0, "Cannot open include file \"absent.ch\""));
  prep.removeTmpFiles();
  EXPECT_FALSE(fileExists(tmp.file("Broken.erx_prw")));
}

TEST_F(BridgeTest, ReadPpoFallsBackToLowerCaseExtension) {
  const std::string out = tmp.path() + "/";
  writeFile(out + "Up.ppx_prw", "lower");
  SrcPrep prep("/somewhere/Up.PRW", out, false);
  ASSERT_TRUE(prep.ReadPPO());
  EXPECT_EQ(streamText(prep.getPpoStream()), "lower\r\n");

  // An empty source preprocesses to an empty PPO; the line end is still added.
  writeFile(out + "Empty.ppx_prw", "");
  SrcPrep empty("/somewhere/Empty.prw", out, false);
  ASSERT_TRUE(empty.ReadPPO());
  EXPECT_EQ(streamText(empty.getPpoStream()), "\r\n");

  SrcPrep missing("/somewhere/None.prw", out, false);
  EXPECT_FALSE(missing.ReadPPO());
  EXPECT_EQ(missing.getErrorMessage(),
            MessageCompile(-1, -1, 0, "Srcprep - PPO File don't found."));
}

TEST_F(BridgeTest, ParsesTheErrorFile) {
  struct Case {
    std::string content;
    MessageCompile expected;
  };
  const std::vector<Case> cases = {
      {"Foo.prw(12) Undefined function X\nmore", {12, 1, 0, "Undefined function X"}},
      {"Foo.prw( -4) neg\r\n", {-4, 1, 0, "neg"}},
      {"", {-1, -1, 0, "Can't parse srcprep return."}},
      {"no position here", {-1, -1, 0, "Can't parse srcprep return."}},
      {"a)b(7 x", {7, 1, 0, "(7 x"}},
      {"Foo.prw(3)", {3, 1, 0, "Foo.prw(3)"}},
      {"Foo.prw(abc) text", {-1, 1, 0, "text"}},
      {"Foo.prw(99999999999) big", {-1, 1, 0, "big"}},
  };
  for (const Case& c : cases) {
    writeFile(tmp.file("E.erx_prw"), c.content);
    SrcPrep prep(tmp.file("E.prw"), tmp.path() + "/", false);
    EXPECT_TRUE(prep.ReadErrorFile()) << c.content;
    EXPECT_EQ(prep.getErrorMessage(), c.expected) << c.content;
  }
  SrcPrep none(tmp.file("Gone.prw"), tmp.path() + "/", false);
  EXPECT_FALSE(none.ReadErrorFile());
  EXPECT_EQ(none.getErrorMessage(), MessageCompile(-1, -1, 0, "Can't read srcprep return."));
}

TEST_F(BridgeTest, ConstructorsDeleteNothingAndCleanupTakesOnlyItsOwnFiles) {
  const std::string out = tmp.path() + "/";
  auto writeAll = [&] {
    writeFile(out + "S.ppx_PRW", "as written");
    writeFile(out + "S.ppx_prw", "lower");
    writeFile(out + "S.erx_prw", "err");
    writeFile(out + "T.ppx_PRW", "another source");
  };
  const std::vector<std::string> all = {"S.ppx_PRW", "S.ppx_prw", "S.erx_prw", "T.ppx_PRW"};
  auto present = [&] {
    std::vector<std::string> names;
    for (const auto& n : all)
      if (fileExists(out + n)) names.push_back(n);
    return names;
  };

  writeAll();
  SrcPrep pickUp("/src/S.PRW", out, false);
  SrcPrep fresh("/src/S.PRW", EnvironmentInfo{}, {}, "2", out, false);
  EXPECT_EQ(present(), all);
  pickUp.removeTmpFiles();  // every output name of S, whichever case it was written in
  EXPECT_EQ(present(), std::vector<std::string>{"T.ppx_PRW"});

  // removePpo takes the file ReadPPO read, and nothing else.
  writeAll();
  ::unlink((out + "S.ppx_PRW").c_str());
  SrcPrep lower("/src/S.PRW", out, false);
  ASSERT_TRUE(lower.ReadPPO());
  lower.removePpo();
  EXPECT_EQ(present(), (std::vector<std::string>{"S.erx_prw", "T.ppx_PRW"}));

  writeAll();
  SrcPrep asWritten("/src/S.PRW", out, false);
  ASSERT_TRUE(asWritten.ReadPPO());
  asWritten.removePpo();
  EXPECT_EQ(present(), (std::vector<std::string>{"S.ppx_prw", "S.erx_prw", "T.ppx_PRW"}));

  // Removing what does not exist is no error.
  SrcPrep gone("/src/Gone.prw", out, false);
  gone.removePpo();
  gone.removeTmpFiles();
  EXPECT_EQ(present(), (std::vector<std::string>{"S.ppx_prw", "S.erx_prw", "T.ppx_PRW"}));
}

TEST_F(BridgeTest, RedirectionHidesOutputUntilStopped) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stdout);
  const int original = ::dup(1);
  ::dup2(pipeFds[1], 1);
  ::close(pipeFds[1]);

  korvo::compile::SrcPrepWarpper::startRedirect();
  std::printf("hidden\n");
  korvo::compile::SrcPrepWarpper::stopRedirect();
  korvo::compile::SrcPrepWarpper::stopRedirect();  // a second stop changes nothing
  std::printf("shown\n");
  std::fflush(stdout);

  ::dup2(original, 1);
  ::close(original);
  char buf[64] = {};
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "shown\n");
}
