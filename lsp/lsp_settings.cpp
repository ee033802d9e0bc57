#include "lsp_settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "settings.h"
#include "trusted_servers.h"

namespace korvo::lsp {

namespace {

// The values a setting key fills.
using Field = std::string ProjectSettings::*;

struct Key {
  const char* name;  // in initializationOptions and .plexac
  Field field;
  bool required;
};

const Key kKeys[] = {
    {"server", &ProjectSettings::server, true},
    {"port", &ProjectSettings::port, true},
    {"environment", &ProjectSettings::environment, true},
    {"user", &ProjectSettings::user, false},
    {"build", &ProjectSettings::build, false},
    {"include", &ProjectSettings::include, false},
};

// The include folders given as a JSON array: the one text plexac takes, the
// folders separated by ';'. A folder that is not a string, or that holds the
// separator, cannot be passed on and is a problem.
bool includeList(const nlohmann::json& folders, std::string* list,
                 std::vector<std::string>* problems) {
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string where = "initializationOptions.include[" + std::to_string(i) + "]";
    if (!folders[i].is_string()) {
      problems->push_back(where + " must be a string.");
      return false;
    }
    const std::string folder = folders[i].get<std::string>();
    if (folder.find(';') != std::string::npos) {
      problems->push_back(where + " holds a ';', which separates the include folders: \"" + folder +
                          "\".");
      return false;
    }
    if (folder.empty()) continue;
    joined += (joined.empty() ? "" : ";") + folder;
  }
  *list = joined;
  return true;
}

void addFix(ProjectSettings& settings, const std::string& key) {
  if (std::find(settings.fixes.begin(), settings.fixes.end(), key) == settings.fixes.end())
    settings.fixes.push_back(key);
}

// The client's include folders with the relative ones made absolute against
// the workspace folder: a client serves one folder per server, and a folder
// relative to it means the same whatever the server's working directory is.
std::string anchoredIncludeList(const std::string& list, const std::string& workspaceFolder) {
  if (workspaceFolder.empty()) return list;
  std::string anchored;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    const auto first = entry.find_first_not_of(" \t");
    const auto last = entry.find_last_not_of(" \t");
    entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
    if (!entry.empty()) {
      const std::filesystem::path path(entry);
      if (!path.is_absolute())
        entry = (std::filesystem::path(workspaceFolder) / path).lexically_normal().string();
      if (entry.size() > 1 && entry.back() == '/') entry.pop_back();
      anchored += (anchored.empty() ? "" : ";") + entry;
    }
    start = end + 1;
  }
  return anchored;
}

}  // namespace

std::map<std::string, std::string> clientValues(const nlohmann::json& options, bool* passwordEmpty,
                                                std::vector<std::string>* problems) {
  std::map<std::string, std::string> values;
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
      values[k.name] = it->get<std::string>();
    } else if (it->is_array() && std::string(k.name) == "include") {
      std::string list;
      if (includeList(*it, &list, problems)) values[k.name] = list;
    } else if (it->is_number_integer() && std::string(k.name) == "port") {
      values[k.name] = std::to_string(it->get<long long>());
    } else {
      problems->push_back(std::string("initializationOptions.") + k.name + " must be a string" +
                          (std::string(k.name) == "include" ? " or an array of strings." : "."));
    }
  }
  if (options.contains("password")) {
    problems->push_back(
        "initializationOptions.password is refused: the password comes only from PLEXAC_PASSWORD "
        "(or passwordEmpty: true).");
  }
  const auto incremental = options.find("incremental");
  if (incremental != options.end() && !incremental->is_null()) {
    if (incremental->is_boolean()) {
      values["incremental"] = incremental->get<bool>() ? "true" : "false";
    } else {
      problems->push_back("initializationOptions.incremental must be true or false.");
    }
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
                                const TrustedServersReader& readTrusted) {
  ProjectSettings settings;
  settings.workspaceFolder = workspaceFolder;
  bool passwordEmpty = false;
  std::map<std::string, std::string> top =
      clientValues(initializationOptions, &passwordEmpty, &settings.problems);
  if (const auto include = top.find("include"); include != top.end())
    include->second = anchoredIncludeList(include->second, workspaceFolder);
  // A value of the client's that could not be taken is mended in its setting.
  if (initializationOptions.is_object()) {
    for (const Key& k : kKeys) {
      const auto given = initializationOptions.find(k.name);
      if (given != initializationOptions.end() && !given->is_null() && top.count(k.name) == 0)
        addFix(settings, k.name);
    }
    const auto empty = initializationOptions.find("passwordEmpty");
    if (initializationOptions.contains("password") ||
        (empty != initializationOptions.end() && !empty->is_boolean()))
      addFix(settings, "password");
  }

  // The lower layers as plexac reads them. A refused project file leaves the
  // values unknown: the refusal alone is said, not the keys it may have held.
  korvo::settings::ResolvedSettings resolved;
  try {
    resolved = korvo::settings::resolveSettings(top, env, workspaceFolder, kClientLayer);
    settings.warnings = resolved.warnings;
    for (const Key& k : kKeys) {
      const auto found = resolved.values.find(k.name);
      if (found != resolved.values.end() && !found->second.value.empty()) {
        settings.*(k.field) = found->second.value;
        settings.sources[k.name] = found->second.source;
      } else if (k.required) {
        const std::string name = k.name;
        settings.problems.push_back("No " + name + " is set: give initializationOptions." + name +
                                    ", " + korvo::settings::environmentVariable(name) + " or " +
                                    name + " in .plexac.");
        addFix(settings, name);
      }
    }
    // PLEXAC_INCREMENTAL and the project file take the values plexac takes
    // (the client's true or false came in as one of them).
    const auto incremental = resolved.values.find("incremental");
    if (incremental != resolved.values.end()) {
      const korvo::settings::Setting& setting = incremental->second;
      if (auto value = korvo::settings::switchValue(setting.value)) {
        settings.incremental = *value;
        settings.sources["incremental"] = setting.source;
      } else {
        settings.problems.push_back(
            *korvo::settings::switchProblem("incremental", setting.value, setting.source));
      }
    }
  } catch (const korvo::settings::SettingsError& e) {
    settings.problems.push_back(e.what());
  }
  if (!settings.port.empty()) {
    const std::string& source = settings.sources["port"];
    const std::string origin =
        source == kClientLayer ? std::string(kClientLayer) + ".port" : source;
    if (auto problem = korvo::settings::portProblem(settings.port, origin)) {
      settings.problems.push_back(*problem);
      addFix(settings, "port");
    }
  }

  if (!passwordEmpty) {
    const auto password = env ? env("PLEXAC_PASSWORD") : std::nullopt;
    if (password) {
      settings.password = *password;
      if (auto problem = korvo::settings::passwordProblem(password->size(), "PLEXAC_PASSWORD")) {
        settings.problems.push_back(*problem);
        settings.password.clear();
        addFix(settings, "password");
      }
    } else {
      settings.problems.push_back(
          "No password: set PLEXAC_PASSWORD in the editor's environment, or passwordEmpty: true in "
          "initializationOptions for a user without one.");
      addFix(settings, "password");
    }
  }

  // The password goes only to a server the user chose: one that the project
  // file chose must be trusted, in the words plexac uses.
  if (!settings.password.empty()) {
    try {
      if (auto refusal = korvo::settings::untrustedServerProblem(
              resolved.values, resolved.projectFile, env, readTrusted)) {
        settings.problems.push_back(*refusal);
        settings.untrustedServer = true;
        addFix(settings, "trust");
      }
    } catch (const korvo::settings::SettingsError& e) {
      settings.problems.push_back(e.what());
    }
  }
  return settings;
}

TrustedServersReader defaultTrustedReader() { return korvo::settings::readTrustedServersFile; }

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace korvo::lsp
