#include "interal_main.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "environment_record.h"
#include "failure_report.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "options.h"
#include "plexa_version.h"
#include "sealing.h"
#include "settings.h"
#include "state.h"
#include "tasks.h"
#include "trusted_servers.h"

namespace korvo {

namespace po = boost::program_options;

namespace {

// Option errors end the run with the usage-error status of command-line tools.
constexpr int kUsageError = 2;

static_assert(korvo::settings::kMaxPasswordBytes == korvo::kMaxSealedPlaintext,
              "the password limit of the settings is the sealing's");

// The settings that may also come from the environment or the project file,
// by their project-file key, with the option and the variable each fills.
struct SettingOption {
  const char* key;
  const char* option;
  std::string CommandLineValues::*value;
};
const SettingOption kSettingOptions[] = {
    {"server", "server", &CommandLineValues::server},
    {"port", "port", &CommandLineValues::port},
    {"environment", "enviroment", &CommandLineValues::enviroment},
    {"user", "user", &CommandLineValues::user},
    {"build", "build", &CommandLineValues::build},
    {"include", "include", &CommandLineValues::include},
};

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What the settings took from outside the command line.
struct OutsideSettings {
  std::map<std::string, std::string> taken;             // values by option name
  std::string portOrigin;                               // where the port came from, for its error
  std::optional<korvo::settings::Setting> incremental;  // when --incremental is not given
  // Every setting that has a value, with its source, and the project file read:
  // whether the project chose the server.
  std::map<std::string, korvo::settings::Setting> values;
  std::string projectFile;
  std::string projectFolder;  // of the .plexac read, empty when none
};

// Fills the settings that the command line left out from the environment and
// the project file, before the required options are checked. Says the
// settings library's warnings (an ignored project file, a missing include
// folder) on standard error, which the report on standard output leaves alone.
OutsideSettings addSettingsFromOutside(po::variables_map& vm) {
  std::map<std::string, std::string> given;
  for (const SettingOption& s : kSettingOptions) {
    const auto found = vm.find(s.option);
    if (found != vm.end() && !found->second.defaulted())
      given[s.key] = found->second.as<std::string>();
  }
  std::error_code ec;
  const std::filesystem::path workingFolder = std::filesystem::current_path(ec);
  const korvo::settings::ResolvedSettings resolved =
      korvo::settings::resolveSettings(given, processEnvironment, workingFolder);
  for (const std::string& warning : resolved.warnings)
    std::cerr << "plexac: warning: " << warning << std::endl;
  OutsideSettings outside;
  outside.portOrigin = "--port";
  for (const SettingOption& s : kSettingOptions) {
    if (given.count(s.key)) continue;
    const auto found = resolved.values.find(s.key);
    if (found == resolved.values.end()) continue;
    vm.erase(s.option);
    vm.insert({s.option, po::variable_value(boost::any(found->second.value), false)});
    outside.taken[s.option] = found->second.value;
    if (std::string(s.key) == "port") outside.portOrigin = found->second.source;
  }
  if (const auto found = resolved.values.find("incremental"); found != resolved.values.end())
    outside.incremental = found->second;
  outside.values = resolved.values;
  outside.projectFile = resolved.projectFile;
  if (!resolved.projectFile.empty())
    outside.projectFolder = std::filesystem::path(resolved.projectFile).parent_path().string();
  return outside;
}

// --trust-server: adds the server to the user's trusted servers and ends the
// run; an invalid HOST:PORT is an option error.
int trustServer(const std::string& text) {
  try {
    std::cout << korvo::settings::trustServer(text, processEnvironment) << std::endl;
    return 0;
  } catch (const korvo::settings::SettingsError& e) {
    std::cout << e.what() << std::endl;
    logError(e.what());
    return kUsageError;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    logError(e.what());
    return 1;
  }
}

// The hint under a missing required option: the two other places it can come from.
void hintForMissingOption(const std::string& optionName) {
  for (const SettingOption& s : kSettingOptions) {
    if (optionName != std::string("--") + s.option) continue;
    std::cerr << "plexac: hint: " << optionName << " can also come from "
              << korvo::settings::environmentVariable(s.key) << " or from \"" << s.key
              << " = ...\" in a " << korvo::settings::kProjectFileName << " file of the project."
              << std::endl;
    return;
  }
}

// The process's working directory, read between the two steps of the state
// store's start-up.
std::string startStateStore(korvo::basic::State& state) {
  std::string workingDirectory = boost::filesystem::current_path().string();
  state.init();
  return workingDirectory;
}

korvo::compile::EnvironmentInfo makeRecord(const CommandLineValues& values,
                                           const po::variables_map& vm,
                                           const std::string& workingDirectory) {
  korvo::compile::ConnectionValues connection;
  connection.server = values.server;
  connection.port = values.port;
  connection.environment = values.enviroment;
  connection.user = values.user;
  connection.build = values.build;
  if (vm.count("include")) connection.include = values.include;
  connection.folderRegex = values.folderRegex;
  connection.workingFolder = workingDirectory;
  return korvo::compile::environmentRecord(connection);
}

// The value of --password in the process's own argument memory is overwritten,
// so that other users no longer see it in ps or /proc/PID/cmdline. Boost takes
// "--password VALUE" and "--password=VALUE" (and the value of every occurrence).
void wipePasswordArguments(int argc, char* argv[]) {
  static const char kOption[] = "--password";
  const std::size_t optionLength = sizeof kOption - 1;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return;
    if (std::strncmp(arg, kOption, optionLength) != 0) continue;
    if (arg[optionLength] == '=') {
      char* value = arg + optionLength + 1;
      OPENSSL_cleanse(value, std::strlen(value));
    } else if (arg[optionLength] == '\0' && i + 1 < argc) {
      OPENSSL_cleanse(argv[i + 1], std::strlen(argv[i + 1]));
      ++i;
    }
  }
}

}  // namespace

int interal_main(int argc, char* argv[]) {
  std::cout << std::unitbuf;

  CommandLineValues values;
  const po::options_description options = makeOptions(values);
  po::variables_map vm;
  OutsideSettings outside;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    wipePasswordArguments(argc, argv);
    if (vm.count("help")) {
      std::cout << options << "\n";
      return 0;
    }
    if (vm.count("version")) {
      std::cout << "Version: " PLEXA_VERSION "\n";
      return 0;
    }
    if (vm.count("trust-server")) return trustServer(vm["trust-server"].as<std::string>());
    outside = addSettingsFromOutside(vm);
    // Checks the required options and fills the bound variables; the values
    // from outside the command line are not bound to them by the library.
    po::notify(vm);
    for (const SettingOption& s : kSettingOptions) {
      const auto found = outside.taken.find(s.option);
      if (found != outside.taken.end()) values.*(s.value) = found->second;
    }
    values.projectFolder = outside.projectFolder;
    // A port the resolver would take otherwise (99999 wraps to another
    // server's port, words become a service name) is an option error.
    if (auto problem = korvo::settings::portProblem(values.port, outside.portOrigin))
      throw korvo::settings::SettingsError(*problem);
    // --incremental wins; otherwise PLEXAC_INCREMENTAL or the project file.
    if (!values.incremental && outside.incremental) {
      const korvo::settings::Setting& setting = *outside.incremental;
      if (auto problem =
              korvo::settings::switchProblem("incremental", setting.value, setting.source))
        throw korvo::settings::SettingsError(*problem);
      values.incremental = *korvo::settings::switchValue(setting.value);
    }
  } catch (const po::required_option& e) {
    wipePasswordArguments(argc, argv);
    std::cout << e.what() << std::endl;
    hintForMissingOption(e.get_option_name());
    return kUsageError;
  } catch (const po::error& e) {
    wipePasswordArguments(argc, argv);
    std::cout << e.what() << "\n";
    logError("Error with exception");
    logError(e.what());
    return kUsageError;
  } catch (const korvo::settings::SettingsError& e) {
    wipePasswordArguments(argc, argv);
    std::cout << e.what() << std::endl;
    logError(e.what());
    return kUsageError;
  }

  // Read once here; every connection of the run gets them.
  ConnectionSettings settings;
  try {
    settings = korvo::lib_base::connectionSettingsFromEnvironment();
  } catch (const std::invalid_argument& e) {
    // PLEXAC_TIMEOUT or PLEXAC_SERVER_FILES: an option error like the others.
    std::cout << e.what() << std::endl;
    logError(e.what());
    return kUsageError;
  }

  // Without either password option the password may come from the
  // environment, where only the user's own processes can read it.
  std::string passwordOrigin = "--password";
  if (!values.passwordEmpty && !vm.count("password")) {
    const char* fromEnvironment = std::getenv("PLEXAC_PASSWORD");
    if (fromEnvironment != nullptr) values.password = fromEnvironment;
    passwordOrigin = "PLEXAC_PASSWORD";
  }
  // A password longer than the sealing takes is refused in words, before any work.
  if (!values.passwordEmpty) {
    if (auto problem = korvo::settings::passwordProblem(values.password.size(), passwordOrigin)) {
      if (!values.password.empty()) OPENSSL_cleanse(&values.password[0], values.password.size());
      std::cout << *problem << std::endl;
      logError(*problem);
      return kUsageError;
    }
  }

  // A password goes only to a server the user chose: one that the project
  // file chose must be trusted, or nothing connects.
  if (!values.passwordEmpty && !values.password.empty()) {
    std::optional<std::string> refusal;
    try {
      refusal = korvo::settings::untrustedServerProblem(outside.values, outside.projectFile,
                                                        processEnvironment,
                                                        korvo::settings::readTrustedServersFile);
    } catch (const korvo::settings::SettingsError& e) {
      refusal = e.what();
    }
    if (refusal) {
      OPENSSL_cleanse(&values.password[0], values.password.size());
      std::cout << *refusal << std::endl;
      logError(*refusal);
      return kUsageError;
    }
  }

  // The run's one state store, handed to the task's connection.
  korvo::basic::State state;
  return runReportingFailures([&] {
    const std::string workingDirectory = startStateStore(state);
    korvo::compile::EnvironmentInfo env = makeRecord(values, vm, workingDirectory);

    const std::string plain = values.passwordEmpty ? std::string() : values.password;
    env.passwordCipher = sealText(plain, passwordPassPhrase());
    if (!values.password.empty()) OPENSSL_cleanse(&values.password[0], values.password.size());

    return runSelectedTask({env, state, settings, values}, vm);
  });
}

}  // namespace korvo
