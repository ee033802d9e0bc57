// The server INI reader: settings of an environment, server type, patch file
// name and the failures that make the INI unusable.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>
#include <sstream>
#include <string>

#include "appserver_ini.h"
#include "log.h"
#include "test_support.h"

namespace {

using korvo::basic::AppServerIni;

// Every error text must start with this prefix. `sizeof - 1` is its length without the terminator.
const char kErrorPrefix[] = "Ocorreu um erro a fazer a leitura do ini do appserver:";

// An iptree compares keys without regard to case, which the KeysInAnyCase case relies on. read_ini
// throws on malformed INI text, which fails the test.
boost::property_tree::iptree parse(const std::string& text) {
  boost::property_tree::iptree tree;
  std::istringstream in(text);
  boost::property_tree::ini_parser::read_ini(in, tree);
  return tree;
}

// One INI text with the environment to read. The server type and base name are compared only when
// `ok` is true.
struct IniCase {
  const char* name;
  const char* environment;
  const char* ini;
  bool ok;
  const char* serverType;
  const char* baseName;  // checked when ok
};

class AppServerIniTest : public ::testing::TestWithParam<IniCase> {};

// On failure the error text must begin with the prefix and contain more after it.
TEST_P(AppServerIniTest, ReadsTheEnvironment) {
  const IniCase& c = GetParam();
  auto tree = parse(c.ini);
  AppServerIni ini(c.environment, &tree);
  EXPECT_EQ(ini.isOK(), c.ok) << ini.getError();
  if (c.ok) {
    EXPECT_EQ(ini.getError(), "");
    EXPECT_EQ(ini.getServerType(), c.serverType);
    EXPECT_EQ(ini.getBaseName(), c.baseName);
  } else {
    EXPECT_EQ(ini.getError().rfind(kErrorPrefix, 0), 0u) << ini.getError();
    EXPECT_GT(ini.getError().size(), sizeof kErrorPrefix - 1);
  }
}

// Across the cases, the base name is a prefix, a language letter, the version and ".ptm". The
// prefix is "tt" plus a letter from RpoDB (top t, ctree c, sql t, anything else including empty
// d), unless rpoPrefix supplies the whole prefix. The language letter is p for portuguese, e for
// english and s for any other. The server type is upper-cased, comes from the environment before
// [general], and defaults to PLEXA when [general] has none. With neither source the INI fails. An
// empty RpoDB passes here only alongside servertype=4gl or rpoPrefix.
INSTANTIATE_TEST_SUITE_P(
    Examples, AppServerIniTest,
    ::testing::Values(
        IniCase{"TopPortuguese", "env",
                "[env]\nRpoDB=top\nRpoLanguage=portuguese\nRpoVersion=120\n[general]"
                "\nmaxstringsize=10\n",
                true, "PLEXA", "tttp120.ptm"},
        IniCase{"CtreeEnglish", "env",
                "[env]\nRpoDB=ctree\nRpoLanguage=english\nRpoVersion=110\n[general]\nmaxstringsize="
                "10\n",
                true, "PLEXA", "ttce110.ptm"},
        IniCase{"SqlOtherLanguage", "env",
                "[env]\nRpoDB=sql\nRpoLanguage=german\nRpoVersion=7\n[general]\nmaxstringsize=10\n",
                true, "PLEXA", "ttts7.ptm"},
        IniCase{
            "OtherDatabase", "env",
            "[env]\nRpoDB=odbc\nRpoLanguage=english\nRpoVersion=7\n[general]\nmaxstringsize=10\n",
            true, "PLEXA", "ttde7.ptm"},
        IniCase{"PrefixTakenAsWritten", "env",
                "[env]\nRpoDB=\nRpoLanguage=spanish\nRpoVersion=120\nrpoPrefix=custom\n"
                "[general]\nmaxstringsize=10\n",
                true, "PLEXA", "customs120.ptm"},
        IniCase{"ServerTypeFromGeneral", "env",
                "[env]\nRpoDB=\nRpoLanguage=english\nRpoVersion=12\n[general]\nservertype=4gl\n",
                true, "4GL", "ttde12.ptm"},
        IniCase{"ServerTypeOfEnvironmentWins", "env",
                "[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12\nservertype=plexa\n"
                "[general]\nservertype=4gl\n",
                true, "PLEXA", "ttte12.ptm"},
        IniCase{"ServerTypeWithoutGeneral", "env",
                "[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12\nservertype=4gl\n", true,
                "4GL", "ttte12.ptm"},
        IniCase{"KeysInAnyCase", "ENV",
                "[Env]\nrpodb=top\nRPOLANGUAGE=Portuguese\nRPOVERSION=120\n[GENERAL]"
                "\nmaxstringsize=10\n",
                true, "PLEXA", "tttp120.ptm"},
        IniCase{
            "DotInEnvironmentName", "env.01",
            "[env.01]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=1\n[general]\nmaxstringsize=10\n",
            true, "PLEXA", "ttte1.ptm"},
        IniCase{"NoGeneralAndNoServerType", "env",
                "[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12\n", false, "", ""},
        IniCase{
            "MissingSection", "other",
            "[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12\n[general]\nmaxstringsize=10\n",
            false, "", ""},
        IniCase{"MissingRpoDbKeyEvenFor4GL", "env",
                "[env]\nRpoLanguage=english\nRpoVersion=12\nservertype=4gl\n", false, "", ""},
        IniCase{"MissingRpoVersion", "env",
                "[env]\nRpoDB=top\nRpoLanguage=english\n[general]\nmaxstringsize=10\n", false, "",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// isOK is false without any error text when a value needed is empty.
TEST(AppServerIniValues, EmptyValuesAreNotOkWithoutError) {
  // The same INI with one needed value left empty: language, version or database, each without
  // rpoPrefix or a server type.
  for (const char* text :
       {"[env]\nRpoDB=top\nRpoLanguage=\nRpoVersion=12\n[general]\nmaxstringsize=10\n",
        "[env]\nRpoDB=top\nRpoLanguage=e\nRpoVersion=\n[general]\nmaxstringsize=10\n",
        "[env]\nRpoDB=\nRpoLanguage=e\nRpoVersion=12\n[general]\nmaxstringsize=10\n"}) {
    auto tree = parse(text);
    AppServerIni ini("env", &tree);
    EXPECT_EQ(ini.getError(), "") << text;
    EXPECT_FALSE(ini.isOK()) << text;
  }
}

// "12a" becomes "12A": all three values are stored upper-cased only when reading succeeds.
TEST(AppServerIniValues, ValuesAreUpperCasedButNotOnFailure) {
  auto good =
      parse("[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12a\n[general]\nmaxstringsize=10\n");
  AppServerIni ok("env", &good);
  EXPECT_EQ(ok.getRpoDb(), "TOP");
  EXPECT_EQ(ok.getLanguage(), "ENGLISH");
  EXPECT_EQ(ok.getRpoVersion(), "12A");

  // The failure comes after the three keys were read: they keep their case.
  auto bad = parse("[env]\nRpoDB=top\nRpoLanguage=english\nRpoVersion=12a\n");
  AppServerIni failed("env", &bad);
  EXPECT_FALSE(failed.isOK());
  EXPECT_EQ(failed.getRpoDb(), "top");
  EXPECT_EQ(failed.getLanguage(), "english");
}

// Logging starts after TMPDIR points at the temporary folder, and the log file is expected there.
// Each of the three readers leaves its own line, and the failed one logs its error text exactly as
// getError returns it.
TEST(AppServerIniLog, NamesWhereTheServerTypeCameFrom) {
  plexa_test::TempDir dir;
  plexa_test::ScopedEnv tmpdir("TMPDIR", dir.path());
  korvo::initLogging();
  const std::string logFile = dir.file("PlexaDebugBridgeC_0.log");

  auto general = parse("[env]\nRpoDB=\nRpoLanguage=e\nRpoVersion=1\n[general]\nservertype=4gl\n");
  AppServerIni fromGeneral("env", &general);
  auto own = parse("[env]\nRpoDB=\nRpoLanguage=e\nRpoVersion=1\nservertype=4gl\n");
  AppServerIni fromEnv("env", &own);
  auto none = parse("[env]\nRpoDB=\n");
  AppServerIni failed("env", &none);

  const std::string log = plexa_test::readFile(logFile);
  EXPECT_NE(log.find("] - Setting servertype in general\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] - Setting servertype in env\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] - " + failed.getError() + "\n"), std::string::npos) << log;
}

}  // namespace
