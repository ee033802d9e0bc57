/*
 * Loads the development server's settings from one INI file into a DevConfig. Comments are
 * stripped line by line, then the text is parsed into a case-insensitive tree. [general] supplies
 * defaults and range-checked numbers, and every other section must be env:NAME or admin:NAME. The
 * config file's folder anchors a relative data root, and the data root anchors relative
 * environment folders. The loaded config then serves look-ups, the patch file name and the INI
 * text handed to clients.
 */
#include "config.h"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvo::devserver {
namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// Names that become file or folder names: letters, digits, '_', '-', '.'; no leading dot.
bool isSafeName(const std::string& s) {
  // Empty names, names over 64 characters and names with a leading dot are rejected; "a..b" still
  // passes, because dots are allowed after the first character.
  if (s.empty() || s.size() > 64 || s[0] == '.') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// A missing key yields def, and def is trimmed just like a value read from the file.
std::string text(const pt::iptree& section, const std::string& key, const std::string& def = "") {
  return boost::algorithm::trim_copy(section.get<std::string>(key, def));
}

// An absent key returns def unchecked against lo and hi. A present value must be entirely a number
// within [lo, hi]: "12abc" stops stol at 2 of 5 characters and throws, and an empty value makes
// stol throw, which ends in the same message.
int number(const pt::iptree& section, const std::string& key, int def, int lo, int hi) {
  const auto raw = section.get_optional<std::string>(key);
  if (!raw) return def;
  try {
    std::size_t used = 0;
    const std::string t = boost::algorithm::trim_copy(*raw);
    const long v = std::stol(t, &used);
    if (used == t.size() && v >= lo && v <= hi) return static_cast<int>(v);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("setting " + key + " must be a number from " + std::to_string(lo) +
                           " to " + std::to_string(hi));
}

// With base /srv/cfg, "data" becomes /srv/cfg/data and "../x" normalises to /srv/x; absolute paths
// keep their own root.
std::string absoluteUnder(const std::string& p, const fs::path& base) {
  fs::path path(p);
  if (path.is_relative()) path = base / path;
  return fs::absolute(path).lexically_normal().string();
}

// A ';' or '#' at the start of a line or after a blank begins a comment that
// runs to the end of the line; the rest of the line is kept as it stands.
std::string withoutComment(const std::string& line) {
  // "port=80 ; note" becomes "port=80 " and the trailing blank is trimmed later by text(); "a;b"
  // is kept whole because the ';' follows a letter.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == ';' || line[i] == '#') &&
        (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// The INI text of the file with every comment removed, for the INI parser,
// which itself only knows comments that fill a whole line.
std::string readIniWithoutComments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read config: " + path + ": cannot open file");
  std::string text;
  std::string line;
  // Each input line yields exactly one output line, so parser error line numbers still match the
  // file.
  while (std::getline(in, line)) {
    text += withoutComment(line);
    text += '\n';
  }
  return text;
}

std::string stripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Empty prefix, RpoDB "top", RpoLanguage "english", RpoVersion "p12" give
// "tt"+"t"+"e"+"P12"+".ptm" = "ttteP12.ptm". Any other database gives "d" and any other language
// "s". A prefix replaces only the "tt" and database letter.
std::string EnvironmentConfig::patchName() const {
  std::string name;
  const std::string db = boost::algorithm::to_upper_copy(rpoDb);
  const std::string lang = boost::algorithm::to_upper_copy(rpoLanguage);
  if (!rpoPrefix.empty()) {
    name = rpoPrefix;
  } else {
    name = "tt";
    name += (db == "TOP" || db == "SQL") ? "t" : db == "CTREE" ? "c" : "d";
  }
  name += lang == "PORTUGUESE" ? "p" : lang == "ENGLISH" ? "e" : "s";
  return name + boost::algorithm::to_upper_copy(rpoVersion) + ".ptm";
}

const EnvironmentConfig* DevConfig::findEnvironment(const std::string& name) const {
  for (const auto& e : environments) {
    // Returns the first match; loadConfig rejects repeated names, so at most one entry can match.
    if (boost::algorithm::iequals(e.name, name)) return &e;
  }
  return nullptr;
}

const AdminAccount* DevConfig::findAdmin(const std::string& user) const {
  for (const auto& a : admins) {
    if (boost::algorithm::iequals(a.user, user)) return &a;
  }
  return nullptr;
}

std::string DevConfig::tmpFolder(const EnvironmentConfig& env) const {
  // The local path uses '/', while tmpServerPath builds the text clients receive with '\'.
  return dataRoot + "/" + tmpName + "/" + env.name;
}

std::string DevConfig::tmpServerPath(const EnvironmentConfig& env) const {
  return tmpName + "\\" + env.name;
}

std::string DevConfig::clientIniText() const {
  std::ostringstream out;
  // The INI reader drops sections without keys, so [general] always has one.
  out << "[general]\nserver=plexa-devserver\n";
  if (!generalServerType.empty()) out << "servertype=" << generalServerType << "\n";
  for (const auto& e : environments) {
    out << "\n[" << e.name << "]\n";
    out << "RpoDB=" << e.rpoDb << "\n";
    out << "RpoLanguage=" << e.rpoLanguage << "\n";
    out << "RpoVersion=" << e.rpoVersion << "\n";
    // compileParams, folder and maxLineLength stay on the server and are never written here.
    if (!e.serverType.empty()) out << "servertype=" << e.serverType << "\n";
    if (!e.rpoPrefix.empty()) out << "rpoPrefix=" << e.rpoPrefix << "\n";
  }
  return out.str();
}

int DevConfig::placesPerAddress() const {
  // With maxConnectionsPerAddress 8 and maxConnections 4, one address gets 4 places.
  return std::min(maxConnectionsPerAddress, maxConnections);
}

DevConfig loadConfig(const std::string& path, const std::string& dataOverride) {
  pt::iptree tree;
  std::istringstream iniText(readIniWithoutComments(path));
  try {
    pt::read_ini(iniText, tree);
  } catch (const pt::ini_parser_error& e) {
    throw std::runtime_error("cannot read config: " + path + "(" + std::to_string(e.line()) +
                             "): " + e.message());
  }
  DevConfig cfg;
  cfg.configFile = fs::absolute(path).lexically_normal().string();
  const fs::path base = fs::path(cfg.configFile).parent_path();

  const pt::iptree empty;
  const auto generalOpt = tree.get_child_optional("general");
  const pt::iptree& general = generalOpt ? *generalOpt : empty;
  // An override is made absolute against the working directory, not the config folder. Trailing
  // slashes are stripped so joins such as tmpFolder never produce "//".
  cfg.dataRoot = stripTrailingSlash(dataOverride.empty()
                                        ? absoluteUnder(text(general, "datadir", "data"), base)
                                        : fs::absolute(dataOverride).lexically_normal().string());
  cfg.tmpName = text(general, "tmpdir", "tmp");
  // tmpName is joined into local and client paths, so only a plain folder name is allowed.
  if (!isSafeName(cfg.tmpName)) throw std::runtime_error("tmpdir must be a plain folder name");
  cfg.generalServerType = text(general, "servertype");
  // The default is the field's own initial value, 127.0.0.1.
  cfg.listen = text(general, "listen", cfg.listen);
  cfg.port = number(general, "port", 0, 0, 65535);
  cfg.greetingStatus = number(general, "greetingStatus", 0, 0, 255);
  cfg.compileDelayMs = number(general, "compileDelayMs", 0, 0, 600000);
  cfg.maxFrameBytes =
      static_cast<std::uint32_t>(number(general, "maxFrameMiB", 64, 1, 1024)) * 1024u * 1024u;
  cfg.maxFileBytes =
      static_cast<std::uint64_t>(number(general, "maxFileMiB", 256, 1, 4096)) * 1024u * 1024u;
  cfg.idleTimeoutSeconds = number(general, "idleTimeoutSeconds", 900, 1, 86400);
  cfg.preambleTimeoutSeconds = number(general, "preambleTimeoutSeconds", 5, 1, 3600);
  cfg.loginTimeoutSeconds = number(general, "loginTimeoutSeconds", 10, 1, 3600);
  cfg.frameTimeoutSeconds = number(general, "frameTimeoutSeconds", 30, 1, 3600);
  cfg.maxConnections = number(general, "maxConnections", 32, 1, 1024);
  cfg.maxConnectionsPerAddress = number(general, "maxConnectionsPerAddress", 8, 1, 1024);
  cfg.requireLogin = number(general, "requireLogin", 0, 0, 1) == 1;

  // Section names carry their case, but iptree looks up keys case-insensitively. Apart from
  // general, a section needs a kind prefix before the first ':'.
  for (const auto& [sectionName, section] : tree) {
    const auto colon = sectionName.find(':');
    if (colon == std::string::npos) {
      if (!boost::algorithm::iequals(sectionName, "general")) {
        throw std::runtime_error("unknown section [" + sectionName + "]");
      }
      continue;
    }
    // The kind is matched case-insensitively, while the name keeps its case for paths and INI
    // text.
    const std::string kind = boost::algorithm::to_lower_copy(sectionName.substr(0, colon));
    const std::string name = sectionName.substr(colon + 1);
    if (kind == "env") {
      if (!isSafeName(name)) throw std::runtime_error("bad environment name [" + sectionName + "]");
      // findEnvironment ignores case, so ENV:Dev and env:DEV count as the same environment.
      if (cfg.findEnvironment(name))
        throw std::runtime_error("environment " + name + " given twice");
      EnvironmentConfig env;
      env.name = name;
      // Each key must be present, but its value may be empty.
      for (const char* key : {"RpoDB", "RpoLanguage", "RpoVersion"}) {
        if (!section.get_optional<std::string>(key)) {
          throw std::runtime_error("[" + sectionName + "] lacks " + key);
        }
      }
      env.rpoDb = text(section, "RpoDB");
      env.rpoLanguage = text(section, "RpoLanguage");
      env.rpoVersion = text(section, "RpoVersion");
      env.serverType = text(section, "servertype");
      env.rpoPrefix = text(section, "rpoPrefix");
      env.compileParams = text(section, "compileParams");
      env.maxLineLength = number(section, "maxLineLength", 200, 20, 100000);
      if (!env.rpoVersion.empty() && !isSafeName(env.rpoVersion)) {
        throw std::runtime_error("[" + sectionName + "] RpoVersion must be a plain name");
      }
      if (!env.rpoPrefix.empty() && !isSafeName(env.rpoPrefix)) {
        throw std::runtime_error("[" + sectionName + "] rpoPrefix must be a plain name");
      }
      // The folder defaults to the environment name, resolved below the data root.
      env.folder = stripTrailingSlash(absoluteUnder(text(section, "folder", name), cfg.dataRoot));
      cfg.environments.push_back(env);
    } else if (kind == "admin") {
      if (name.empty() || cfg.findAdmin(name))
        throw std::runtime_error("bad or repeated [" + sectionName + "]");
      AdminAccount acc;
      acc.user = name;
      acc.passwordHash = text(section, "passwordHash");
      // "*" leaves the list empty, which means every environment. "DEV, test" splits into {"DEV",
      // "test"}, and the empty token from a leading separator is removed below.
      const std::string envs = text(section, "environments", "*");
      if (envs != "*") {
        boost::algorithm::split(acc.environments, envs, boost::algorithm::is_any_of(", "),
                                boost::algorithm::token_compress_on);
        acc.environments.erase(std::remove(acc.environments.begin(), acc.environments.end(), ""),
                               acc.environments.end());
      }
      cfg.admins.push_back(acc);
    } else {
      throw std::runtime_error("unknown section [" + sectionName + "]");
    }
  }
  // Checked last, after every section has been read.
  if (cfg.environments.empty()) throw std::runtime_error("the config names no [env:NAME] section");
  return cfg;
}

bool isLoopbackAddress(const std::string& address) {
  // "localhost" is accepted by name only. Any other host name fails make_address and is reported
  // as not loopback.
  if (address == "localhost") return true;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

}  // namespace korvo::devserver
