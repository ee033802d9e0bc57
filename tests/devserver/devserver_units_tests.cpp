// Pure parts of plexa-devserver: compile rules, patch files, password hashes,
// server path mapping and the configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "compile_rules.h"
#include "config.h"
#include "password_hash.h"
#include "patch_file.h"
#include "server_paths.h"
#include "test_support.h"

using namespace korvo::devserver;
namespace fs = std::filesystem;

struct RuleCase {
  const char* label;
  Dialect dialect;
  const char* source;
  bool ok;
  const char* answer;
};

// Each row goes through checkSource with the file name "T.PRW" and a line limit of 40, and the
// answer must match exactly. In the "long line" row, the second line is Return, a blank, a quote,
// forty digits and a quote: 49 characters, over the limit of 40. Warnings leave ok true and errors
// make it false. Line numbers count from 1. Two diagnostics are joined by CR LF in line order. An
// unclosed block is reported at the line that opened it, and a crossed close is reported at the
// closing line, naming the opening one.
TEST(CompileRules, Cases) {
  const RuleCase cases[] = {
      {"clean", Dialect::XBase,
       "User Function Main()\nLocal nX := 1\nIf nX > 0\n  nX++\nEndIf\nReturn nX\n", true, ""},
      {"unused local", Dialect::XBase, "Function F()\nLocal cUnused, nUsed := 2\nReturn nUsed\n",
       true, "T.PRW(2) variable cUnused is declared but not used"},
      {"long line", Dialect::XBase,
       "Function F()\nReturn \"0123456789012345678901234567890123456789\"\n", true,
       "T.PRW(2) line is longer than 40 characters"},
      {"two warnings in line order", Dialect::XBase,
       "Function F()\nLocal a\nx := \"0123456789012345678901234567890123456789\"\nReturn\n", true,
       "T.PRW(2) variable a is declared but not used\r\nT.PRW(3) line is longer than 40 "
       "characters"},
      {"unterminated string", Dialect::XBase, "Function F()\nAlert(\"hello)\nReturn\n", false,
       "T.PRW(2) unterminated string"},
      {"unclosed if", Dialect::XBase, "Function F()\nIf .T.\n  x := 1\nReturn\n", false,
       "T.PRW(2) IF block is not closed"},
      {"function without return", Dialect::XBase, "Function F()\nx := 1\n", false,
       "T.PRW(1) FUNCTION block is not closed"},
      {"while closed by end", Dialect::XBase, "Function F()\nDo While .T.\nEnd\nReturn\n", true,
       ""},
      {"stray enddo", Dialect::XBase, "Function F()\nEndDo\nReturn\n", false,
       "T.PRW(2) ENDDO without WHILE"},
      {"crossed blocks", Dialect::XBase,
       "Function F()\nIf .T.\nFor i := 1 To 2\nEndIf\nNext\nReturn\n", false,
       "T.PRW(4) ENDIF closes a FOR block opened in line 3"},
      {"strings and comments hide words", Dialect::XBase,
       "Function F() // If\n/* If\n EndDo */\n* If\nx := \"If 'x\" && EndIf\nReturn\n", true, ""},
      {"unterminated comment", Dialect::XBase, "Function F()\n/* open\nReturn\n", false,
       "T.PRW(3) unterminated comment"},
      {"4gl function", Dialect::FourGl,
       "MAIN\n  DEFINE n INTEGER\n  LET n = 1\n  IF n THEN\n  END IF\nEND MAIN\n", true, ""},
      {"4gl unclosed while", Dialect::FourGl, "FUNCTION f()\n  WHILE 1\nEND FUNCTION\n", false,
       "T.PRW(3) END FUNCTION closes a WHILE block opened in line 2"},
      {"4gl unused define", Dialect::FourGl, "MAIN\n  DEFINE a, b INTEGER\n  LET b = 1\nEND MAIN\n",
       true, "T.PRW(2) variable a is declared but not used"},
  };
  for (const auto& c : cases) {
    // The 40 is the maximum line length, which is why the expected warnings say "longer than 40
    // characters".
    const CompileOutcome out = checkSource("T.PRW", c.source, c.dialect, 40);
    EXPECT_EQ(out.ok, c.ok) << c.label;
    EXPECT_EQ(out.answer, c.answer) << c.label;
  }
}

// The fetcher records every name it is asked for. It returns a closed function for good.4gh, where
// the CR LF line end must still parse, and an unclosed one for bad.4gh. For any other name it
// returns nullopt, which means not found.
TEST(CompileRules, FourGlIncludesAreFetchedAndChecked) {
  std::vector<std::string> asked;
  IncludeFetcher fetch = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    if (name == "good.4gh") return std::string("FUNCTION g()\nEND FUNCTION\r\n");
    if (name == "bad.4gh") return std::string("FUNCTION g()\n");
    return std::nullopt;
  };
  // The three calls use the #include "x", INCLUDE "x" and #include <x> forms, and the test expects
  // all three to be resolved through the fetcher.
  EXPECT_TRUE(
      checkSource("m.4gl", "#include \"good.4gh\"\nMAIN\nEND MAIN\n", Dialect::FourGl, 80, fetch)
          .ok);
  const auto bad =
      checkSource("m.4gl", "INCLUDE \"bad.4gh\"\nMAIN\nEND MAIN\n", Dialect::FourGl, 80, fetch);
  EXPECT_FALSE(bad.ok);
  // An error inside an included file carries that file's own name and line number, not those of
  // the including file.
  EXPECT_EQ(bad.answer, "bad.4gh(1) FUNCTION block is not closed");
  const auto missing =
      checkSource("m.4gl", "MAIN\n#include <none.4gh>\nEND MAIN\n", Dialect::FourGl, 80, fetch);
  EXPECT_FALSE(missing.ok);
  // A missing include is reported at the directive's line in the including file. The name is
  // quoted even though it was written in angle brackets.
  EXPECT_EQ(missing.answer, "m.4gl(2) include file \"none.4gh\" not found");
  // Each include is fetched once, in the order the three checks met them.
  EXPECT_EQ(asked, (std::vector<std::string>{"good.4gh", "bad.4gh", "none.4gh"}));
}

// The resource content is built with an explicit length of 6 so that the embedded NUL byte is
// kept. The checksum 3905389999 is above the largest int32, so it tests the unsigned range. The
// dates have fractional parts.
PatchContent samplePatch() {
  PatchContent p;
  p.environment = "ENV";
  p.objects.push_back(
      {"A.PRW", ObjectKind::Source, 3905389999u, 45000.25, "Function A()\nReturn\n"});
  p.objects.push_back(
      {"logo.png", ObjectKind::Resource, 7, 45001.5, std::string("\x89PNG\0\x01", 6)});
  return p;
}

// Every field is compared exactly, the double date included, so a round trip must keep it bit for
// bit.
TEST(PatchFile, RoundTripKeepsEveryField) {
  const PatchContent original = samplePatch();
  const PatchContent back = decodePatch(encodePatch(original));
  ASSERT_EQ(back.objects.size(), 2u);
  EXPECT_EQ(back.environment, "ENV");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& a = original.objects[i];
    const auto& b = back.objects[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.checksum, b.checksum);
    EXPECT_EQ(a.date, b.date);
    EXPECT_EQ(a.content, b.content);
  }
}

// A flipped bit and a cut of 40 bytes must both be caught by the digest check. Text that is not a
// patch, and empty input, must be refused before any digest is checked. Only a substring of the
// message is matched.
TEST(PatchFile, DamagedFilesAreRejected) {
  const std::string good = encodePatch(samplePatch());
  std::string flipped = good;
  // Flipping the lowest bit of the middle byte changes the content without changing the length.
  flipped[good.size() / 2] ^= 0x01;
  const struct {
    const char* label;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"content byte changed", flipped, "digest"},
      {"cut short", good.substr(0, good.size() - 40), "digest"},
      {"not a patch", "hello world, this is no patch at all, really not", "not a patch"},
      {"empty", "", "not a patch"},
  };
  for (const auto& c : cases) {
    try {
      decodePatch(c.bytes);
      // ADD_FAILURE records the failure and lets the loop go on with the next case.
      ADD_FAILURE() << c.label << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
}

// A hash begins "pbkdf2-sha256$" followed by the iteration count and '$'. Two hashes of the same
// password differ, so each call uses a fresh salt. Verification needs an exact match, so a
// trailing blank or an empty password fails.
TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
  const std::string h = hashPassword("s3cret", 1000);
  EXPECT_EQ(h.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_NE(h, hashPassword("s3cret", 1000)) << "salt must differ";
  EXPECT_TRUE(verifyPassword("s3cret", h));
  EXPECT_FALSE(verifyPassword("s3cret ", h));
  EXPECT_FALSE(verifyPassword("", h));
  // An empty stored hash is matched only by the empty password.
  EXPECT_TRUE(verifyPassword("", ""));
  EXPECT_FALSE(verifyPassword("x", ""));
  // A non-numeric count, an unknown scheme, a non-hex salt and a string with no separators must
  // all give false rather than throw.
  for (const char* bad :
       {"pbkdf2-sha256$abc$00$00", "md5$1$aa$bb", "pbkdf2-sha256$1000$zz$00", "garbage"}) {
    EXPECT_FALSE(verifyPassword("", bad)) << bad;
  }
}

// Client paths with backslashes, a drive letter, doubled slashes or "." segments map under the
// root, and the drive letter is dropped. Anything that climbs out with "..", or that contains a
// newline, gives nullopt. The empty path maps to the root itself.
TEST(ServerPaths, StayInsideTheDataRoot) {
  plexa_test::TempDir dir;
  const std::string root = dir.path();
  // The tmp folder must exist before the symbolic link is created inside it below.
  fs::create_directories(root + "/tmp");
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"\\tmp\\ENV", root + "/tmp/ENV"},
      {"tmp\\ENV\\p.ptm", root + "/tmp/ENV/p.ptm"},
      {"C:\\tmp\\x", root + "/tmp/x"},
      {"/tmp//./x", root + "/tmp/x"},
      {"", root},
      {"..\\outside", std::nullopt},
      {"tmp\\..\\..\\outside", std::nullopt},
      {"tmp\\a\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mapServerPath(root, c.in), c.out) << c.in;

  // The text "tmp/up/etc/passwd" stays inside the root, but the link points to "/". Refusing it
  // means the mapping resolves links and does not only compare text.
  fs::create_directory_symlink("/", root + "/tmp/up");
  EXPECT_EQ(mapServerPath(root, "tmp\\up\\etc\\passwd"), std::nullopt);

  // Here the result must also lie under the root's "tmp" folder. "ENV\rpo.sqlite" maps to
  // root/ENV, outside tmp, and the empty path maps to the root itself, so both are refused.
  EXPECT_EQ(mapServerPathUnder(root, "tmp", "tmp\\ENV\\p.ptm"),
            std::optional<std::string>(root + "/tmp/ENV/p.ptm"));
  EXPECT_EQ(mapServerPathUnder(root, "tmp", "ENV\\rpo.sqlite"), std::nullopt);
  EXPECT_EQ(mapServerPathUnder(root, "tmp", ""), std::nullopt);

  // Only paths with a drive letter are accepted, and the drive letter comes back in lower case
  // with the trailing slash kept. joinClientPath adds a slash only when the folder lacks one.
  EXPECT_EQ(clientFilePath("L:/tmp/x/"), std::optional<std::string>("l:/tmp/x/"));
  EXPECT_EQ(clientFilePath("l:/a"), std::optional<std::string>("l:/a"));
  EXPECT_EQ(clientFilePath("/tmp/x"), std::nullopt);
  EXPECT_EQ(joinClientPath("l:/tmp/", "p.ptm"), "l:/tmp/p.ptm");
  EXPECT_EQ(joinClientPath("l:/tmp", "p.ptm"), "l:/tmp/p.ptm");
}

// The second argument to loadConfig becomes dataRoot. Environment lookup ignores letter case, but
// the folder uses the name as configured: dataRoot/ENVIRONMENT.
TEST(Config, ExampleLoadsAndClientIniCarriesNoCredentials) {
  plexa_test::TempDir dir;
  const DevConfig cfg =
      loadConfig(std::string(SOURCE_DIR) + "/devserver/devserver.example.ini", dir.path());
  EXPECT_EQ(cfg.dataRoot, dir.path());
  ASSERT_NE(cfg.findEnvironment("environment"), nullptr);
  EXPECT_EQ(cfg.findEnvironment("ENVIRONMENT")->folder, dir.path() + "/ENVIRONMENT");
  EXPECT_EQ(cfg.findEnvironment("ENVIRONMENT")->compileParams, "-DPLEXA_SERVER -DTOP");
  for (const char* env : {"MASTER", "SOURCE", "TARGET"}) {
    ASSERT_NE(cfg.findEnvironment(env), nullptr) << env;
    EXPECT_EQ(cfg.findEnvironment(env)->patchName(), "tttp120.ptm") << env;
  }
  // The client's default user is Admin.
  ASSERT_NE(cfg.findAdmin("Admin"), nullptr);
  // Admin lookup ignores case and returns the very same entry for both spellings.
  EXPECT_EQ(cfg.findAdmin("Admin"), cfg.findAdmin("admin"));
  EXPECT_TRUE(verifyPassword("", cfg.findAdmin("Admin")->passwordHash));
  ASSERT_NE(cfg.findAdmin("builder"), nullptr);
  EXPECT_TRUE(verifyPassword("secret", cfg.findAdmin("builder")->passwordHash));

  // The client ini carries only [general] and one section per environment with RpoDB, RpoLanguage
  // and RpoVersion, in that order. No hash, key name or account name may leak into it.
  const std::string ini = cfg.clientIniText();
  EXPECT_NE(ini.find("[general]"), std::string::npos);
  EXPECT_NE(ini.find("[ENVIRONMENT]\nRpoDB=top\nRpoLanguage=portuguese\nRpoVersion=120\n"),
            std::string::npos);
  for (const char* secret : {"pbkdf2", "passwordHash", "builder", "admin"}) {
    EXPECT_EQ(ini.find(secret), std::string::npos) << secret;
  }
}

// With no data root argument, a relative datadir is resolved against the ini file's folder. An
// environment folder defaults to dataRoot/name, while an absolute folder is kept as written. Read
// against "tttp120.ptm" for top/portuguese/120, the patch names are a prefix ("tt" unless
// rpoPrefix is set), the first letters of RpoDB and RpoLanguage, the version and ".ptm". The empty
// RpoDB of F adds nothing, giving "customs120.ptm".
TEST(Config, RelativeFoldersAndErrors) {
  plexa_test::TempDir dir;
  const std::string file = dir.file("c.ini");
  plexa_test::writeFile(
      file,
      "[general]\ndatadir = d\n[env:E]\nRpoDB=ctree\nRpoLanguage=english\nRpoVersion=110\n"
      "[env:F]\nRpoDB=\nRpoLanguage=spanish\nRpoVersion=120\nrpoPrefix=custom\nfolder=/abs/f\n");
  const DevConfig cfg = loadConfig(file);
  EXPECT_EQ(cfg.dataRoot, dir.path() + "/d");
  EXPECT_EQ(cfg.findEnvironment("E")->folder, dir.path() + "/d/E");
  EXPECT_EQ(cfg.findEnvironment("F")->folder, "/abs/f");
  EXPECT_EQ(cfg.findEnvironment("E")->patchName(), "ttce110.ptm");
  EXPECT_EQ(cfg.findEnvironment("F")->patchName(), "customs120.ptm");

  // The last entry shows that an unknown section such as [other] is refused too.
  const char* broken[] = {
      "[env:E]\nRpoLanguage=english\nRpoVersion=110\n",        // RpoDB missing
      "[general]\ndatadir=d\n",                                // no environment
      "[env:../x]\nRpoDB=top\nRpoLanguage=e\nRpoVersion=1\n",  // unsafe name
      "[env:E]\nRpoDB=top\nRpoLanguage=e\nRpoVersion=../1\n",  // unsafe patch name
      "[other]\nx=1\n[env:E]\nRpoDB=top\nRpoLanguage=e\nRpoVersion=1\n",
  };
  for (const char* text : broken) {
    plexa_test::writeFile(file, text);
    EXPECT_THROW(loadConfig(file), std::runtime_error) << text;
  }
  // Admin lookup ignores case, so two accounts that differ only in case could not be told apart
  // and must be refused.
  plexa_test::writeFile(file,
                        "[env:E]\nRpoDB=top\nRpoLanguage=e\nRpoVersion=1\n[admin:a]\npasswordHash="
                        "\n[admin:A]\npasswordHash=\n");
  EXPECT_THROW(loadConfig(file), std::runtime_error) << "account names differ only in letter case";
  EXPECT_THROW(loadConfig(dir.file("missing.ini")), std::runtime_error);

  EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(isLoopbackAddress("::1"));
  EXPECT_FALSE(isLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(isLoopbackAddress("192.168.1.10"));
}

// Comments start with ';' or '#' at the start of a line or after a blank; the
// value before them is kept, trimmed.
TEST(Config, InlineComments) {
  struct CommentCase {
    const char* line;  // a line of [env:E]
    const char* compileParams;
  };
  // Every line of the surrounding file also ends in a comment, even the section headers.
  // "passwordHash = # empty" must read as an empty hash. When compileParams is only commented out
  // it stays empty, and the CR of a CR LF line end is dropped along with the comment.
  const CommentCase cases[] = {
      {"compileParams = -DA -DB ; two definitions", "-DA -DB"},
      {"compileParams = -DA\t# tab before the comment", "-DA"},
      {"compileParams = -DA;-DB", "-DA;-DB"},  // no blank before ';': part of the value
      {"compileParams = -DA#B", "-DA#B"},
      {"compileParams = ; only a comment", ""},
      {"compileParams=-DA ;\r", "-DA"},  // CR LF line end
      {"  # compileParams = -DX", ""},   // an indented comment line
  };
  plexa_test::TempDir dir;
  const std::string file = dir.file("c.ini");
  for (const auto& c : cases) {
    plexa_test::writeFile(file,
                          std::string("[general] ; the section\ndatadir = d ; data\n"
                                      "[env:E]   # an environment\nRpoDB = top\nRpoLanguage = e\n"
                                      "RpoVersion = 1\n") +
                              c.line + "\n[admin:a] ; x\npasswordHash = # empty\n");
    const DevConfig cfg = loadConfig(file);
    EXPECT_EQ(cfg.dataRoot, dir.path() + "/d") << c.line;
    ASSERT_NE(cfg.findEnvironment("E"), nullptr) << c.line;
    EXPECT_EQ(cfg.findEnvironment("E")->compileParams, c.compileParams) << c.line;
    ASSERT_NE(cfg.findAdmin("a"), nullptr) << c.line;
    EXPECT_TRUE(verifyPassword("", cfg.findAdmin("a")->passwordHash)) << c.line;
  }
}

// The configuration shown in the README loads as it is written there.
TEST(Config, ReadmeSampleLoads) {
  const std::string readme = plexa_test::readFile(std::string(SOURCE_DIR) + "/README.md");
  // The sample is the first fenced ini block. The offset 7 is the length of "```ini\n", so the
  // copied text starts just after the fence.
  const auto start = readme.find("```ini\n");
  ASSERT_NE(start, std::string::npos);
  const auto end = readme.find("```\n", start + 7);
  ASSERT_NE(end, std::string::npos);
  plexa_test::TempDir dir;
  plexa_test::writeFile(dir.file("devserver.ini"), readme.substr(start + 7, end - start - 7));
  const DevConfig cfg = loadConfig(dir.file("devserver.ini"));
  // The README's datadir "data" is relative, so it resolves against the temporary folder that
  // holds the copied ini.
  EXPECT_EQ(cfg.dataRoot, dir.path() + "/data");
  EXPECT_EQ(cfg.tmpName, "tmp");
  ASSERT_NE(cfg.findEnvironment("ENVIRONMENT"), nullptr);
  EXPECT_EQ(cfg.findEnvironment("ENVIRONMENT")->rpoDb, "top");
  EXPECT_EQ(cfg.findEnvironment("ENVIRONMENT")->compileParams, "-DPLEXA_SERVER -DTOP");
  ASSERT_NE(cfg.findAdmin("Admin"), nullptr);
  EXPECT_TRUE(verifyPassword("", cfg.findAdmin("Admin")->passwordHash));
}
