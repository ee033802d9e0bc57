#include "settings.h"

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <fstream>
#include <system_error>

namespace korvo::settings {

namespace fs = std::filesystem;

namespace {

std::string knownKeysText() {
  std::string text;
  for (const auto& key : settingKeys()) text += (text.empty() ? "" : ", ") + key;
  return text;
}

}  // namespace

const std::vector<std::string>& settingKeys() {
  static const std::vector<std::string> keys{"server", "port",  "environment",
                                             "user",   "build", "include"};
  return keys;
}

std::string environmentVariable(const std::string& key) {
  std::string name = "PLEXAC_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

fs::path findProjectFile(const fs::path& start) {
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec);
  if (ec) return {};
  for (;;) {
    const fs::path candidate = folder / kProjectFileName;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {};
    folder = parent;
  }
}

std::map<std::string, std::string> readProjectFile(const fs::path& file) {
  const std::string where = file.string();
  std::ifstream in(file);
  if (!in) {
    const std::error_code reason(errno, std::generic_category());
    throw SettingsError("Cannot read the project file " + where + ": " + reason.message());
  }
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(in, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    throw SettingsError("The project file " + where + " is not valid, line " +
                        std::to_string(e.line()) + ": " + e.message());
  }
  std::map<std::string, std::string> values;
  for (const auto& [key, node] : tree) {
    if (!node.empty())
      throw SettingsError("The project file " + where + " has a section [" + key +
                          "]; it holds plain \"key = value\" lines only.");
    if (key == "password")
      throw SettingsError("The project file " + where +
                          " holds a password, which it must not: give the password with "
                          "PLEXAC_PASSWORD or --password.");
    const auto& keys = settingKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw SettingsError("The project file " + where + " has the unknown key \"" + key +
                          "\"; the keys are " + knownKeysText() + ".");
    values[key] = node.data();
  }
  return values;
}

ResolvedSettings resolveSettings(const std::map<std::string, std::string>& commandLine,
                                 const EnvironmentLookup& lookup, const fs::path& startFolder,
                                 const std::string& topLayer) {
  ResolvedSettings resolved;
  std::map<std::string, std::string> fromFile;
  const fs::path file = findProjectFile(startFolder);
  if (!file.empty()) {
    fromFile = readProjectFile(file);
    resolved.projectFile = file.string();
  }
  for (const auto& key : settingKeys()) {
    if (const auto given = commandLine.find(key); given != commandLine.end()) {
      resolved.values[key] = Setting{given->second, topLayer};
      continue;
    }
    const std::string variable = environmentVariable(key);
    if (lookup) {
      const std::optional<std::string> value = lookup(variable);
      if (value && !value->empty()) {
        resolved.values[key] = Setting{*value, variable};
        continue;
      }
    }
    if (const auto inFile = fromFile.find(key); inFile != fromFile.end() && !inFile->second.empty())
      resolved.values[key] = Setting{inFile->second, resolved.projectFile};
  }
  return resolved;
}

}  // namespace korvo::settings
