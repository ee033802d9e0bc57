#include "lsp_settings.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace korvo::lsp {

namespace {

using Field = std::optional<std::string> SettingValues::*;

struct Key {
  const char* name;  // in initializationOptions and .plexac
  const char* variable;
  Field field;
};

const Key kKeys[] = {
    {"server", "PLEXAC_SERVER", &SettingValues::server},
    {"port", "PLEXAC_PORT", &SettingValues::port},
    {"environment", "PLEXAC_ENVIRONMENT", &SettingValues::environment},
    {"user", "PLEXAC_USER", &SettingValues::user},
    {"build", "PLEXAC_BUILD", &SettingValues::build},
    {"include", "PLEXAC_INCLUDE", &SettingValues::include},
};

// The first .plexac in `folder` or one of its parents; empty when there is none.
std::string findProjectFile(const std::string& folder) {
  if (folder.empty()) return {};
  boost::system::error_code ec;
  boost::filesystem::path dir = boost::filesystem::absolute(folder, ec);
  if (ec) return {};
  while (!dir.empty()) {
    const boost::filesystem::path candidate = dir / ".plexac";
    if (boost::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return {};
}

// key = value lines; # and ; start comments; [sections] are ignored.
bool readProjectFile(const std::string& path, SettingValues* out,
                     std::vector<std::string>* problems) {
  std::ifstream in(path);
  if (!in) {
    problems->push_back("The project file " + path + " cannot be read.");
    return false;
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    boost::algorithm::trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      problems->push_back(path + ":" + std::to_string(lineNo) + ": not a key = value line.");
      continue;
    }
    std::string key =
        boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(line.substr(0, eq)));
    const std::string value = boost::algorithm::trim_copy(line.substr(eq + 1));
    if (key == "password") {
      problems->push_back(path + ":" + std::to_string(lineNo) +
                          ": a project file never holds a password; set PLEXAC_PASSWORD instead.");
      continue;
    }
    for (const Key& k : kKeys) {
      if (key == k.name) (*out).*(k.field) = value;
    }
  }
  return true;
}

}  // namespace

SettingValues environmentAndProjectFile(const SettingValues& top, const EnvironmentLookup& env,
                                        const std::string& startFolder,
                                        std::vector<std::string>* problems) {
  SettingValues fromFile;
  const std::string projectFile = findProjectFile(startFolder);
  if (!projectFile.empty()) readProjectFile(projectFile, &fromFile, problems);
  SettingValues merged;
  for (const Key& k : kKeys) {
    if (top.*(k.field)) {
      merged.*(k.field) = top.*(k.field);
    } else if (auto value = env ? env(k.variable) : std::nullopt) {
      merged.*(k.field) = *value;
    } else {
      merged.*(k.field) = fromFile.*(k.field);
    }
  }
  return merged;
}

SettingValues clientValues(const nlohmann::json& options, bool* passwordEmpty,
                           std::vector<std::string>* problems) {
  SettingValues values;
  *passwordEmpty = false;
  if (options.is_null()) return values;
  if (!options.is_object()) {
    problems->push_back("initializationOptions must be an object.");
    return values;
  }
  for (const Key& k : kKeys) {
    const auto it = options.find(k.name);
    if (it == options.end() || it->is_null()) continue;
    if (it->is_string()) {
      values.*(k.field) = it->get<std::string>();
    } else if (it->is_number_integer() && std::string(k.name) == "port") {
      values.*(k.field) = std::to_string(it->get<long long>());
    } else {
      problems->push_back(std::string("initializationOptions.") + k.name + " must be a string.");
    }
  }
  if (options.contains("password")) {
    problems->push_back(
        "initializationOptions.password is refused: the password comes only from PLEXAC_PASSWORD "
        "(or passwordEmpty: true).");
  }
  const auto empty = options.find("passwordEmpty");
  if (empty != options.end()) {
    if (empty->is_boolean()) {
      *passwordEmpty = empty->get<bool>();
    } else {
      problems->push_back("initializationOptions.passwordEmpty must be true or false.");
    }
  }
  return values;
}

ProjectSettings resolveSettings(const nlohmann::json& initializationOptions,
                                const std::string& workspaceFolder, const EnvironmentLookup& env,
                                const LowerLayers& lower) {
  ProjectSettings settings;
  settings.workspaceFolder = workspaceFolder;
  bool passwordEmpty = false;
  const SettingValues top = clientValues(initializationOptions, &passwordEmpty, &settings.problems);
  const SettingValues merged = lower(top, env, workspaceFolder, &settings.problems);

  auto take = [&](const std::optional<std::string>& value, std::string& into, const char* name,
                  const char* variable, bool required) {
    if (value && !value->empty()) {
      into = *value;
    } else if (required) {
      settings.problems.push_back(std::string("No ") + name +
                                  " is set: give initializationOptions." + name + ", " + variable +
                                  " or " + name + " in .plexac.");
    }
  };
  take(merged.server, settings.server, "server", "PLEXAC_SERVER", true);
  take(merged.port, settings.port, "port", "PLEXAC_PORT", true);
  take(merged.environment, settings.environment, "environment", "PLEXAC_ENVIRONMENT", true);
  take(merged.user, settings.user, "user", "PLEXAC_USER", false);
  take(merged.build, settings.build, "build", "PLEXAC_BUILD", false);
  if (merged.include) settings.include = *merged.include;

  if (!passwordEmpty) {
    const auto password = env ? env("PLEXAC_PASSWORD") : std::nullopt;
    if (password) {
      settings.password = *password;
    } else {
      settings.problems.push_back(
          "No password: set PLEXAC_PASSWORD in the editor's environment, or passwordEmpty: true in "
          "initializationOptions for a user without one.");
    }
  }
  return settings;
}

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace korvo::lsp
