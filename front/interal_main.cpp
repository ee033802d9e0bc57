#include "interal_main.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "environment_info.h"
#include "failure_report.h"
#include "log.h"
#include "options.h"
#include "plexa_version.h"
#include "sealing.h"
#include "state.h"
#include "task_dispatch.h"
#include "wait_limit.h"


namespace korvo {

namespace po = boost::program_options;

namespace {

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
  korvo::compile::EnvironmentInfo env;
  env.serverVersion = values.build;
  env.server = values.server;
  env.user = values.user;
  env.port = values.port;
  env.environment = values.enviroment;
  env.compile_force_recompile = true;
  env.compile_threads = 4;
  env.is4gl = false;
  env.compileFolderRegex = values.folderRegex;
  if (vm.count("include")) env.includeList = values.include;
  env.deskClientPath = workingDirectory;
  return env;
}

// The first row whose options are present runs; no other.
int dispatch(korvo::compile::EnvironmentInfo& env, korvo::basic::State& state,
             const CommandLineValues& values, const po::variables_map& vm) {
  if (vm.count("compileFolder")) return runCompile(env, state, 1, values.compileFolder);
  if (vm.count("compileFiles")) return runCompile(env, state, 2, values.compileFiles);
  if (vm.count("masterDir") && vm.count("destPath")) {
    env.pathPatchBuild = values.destPath;
    return runBuildPatchDiff(env, state, values.masterDir);
  }
  if (vm.count("originBuildPatch") && vm.count("destPath")) {
    env.pathPatchBuild = values.destPath;
    return runBuildPatchList(env, state, values.originBuildPatch);
  }
  if (vm.count("apply")) return runApplyPatch(env, state, values.apply);
  if (vm.count("defrag")) return runDefrag(env, state);
  if (vm.count("testcase")) return runTestCase(env, state, values.testcase);
  return 0;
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
    // Checks the required options and fills the bound variables.
    po::notify(vm);
  } catch (const po::required_option& e) {
    wipePasswordArguments(argc, argv);
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const po::error& e) {
    wipePasswordArguments(argc, argv);
    std::cout << e.what() << "\n";
    logError("Error with exception");
    logError(e.what());
    return 0;
  }

  try {
    korvo::lib_base::waitLimitFromEnvironment();
  } catch (const std::invalid_argument& e) {
    std::cout << e.what() << std::endl;
    logError(e.what());
    return -1;
  }

  // Without either password option the password may come from the
  // environment, where only the user's own processes can read it.
  if (!values.passwordEmpty && !vm.count("password")) {
    const char* fromEnvironment = std::getenv("PLEXAC_PASSWORD");
    if (fromEnvironment != nullptr) values.password = fromEnvironment;
  }

  // The run's one state store, handed to the task's connection.
  korvo::basic::State state;
  return runReportingFailures([&] {
    const std::string workingDirectory = startStateStore(state);
    korvo::compile::EnvironmentInfo env = makeRecord(values, vm, workingDirectory);

    const std::string plain = values.passwordEmpty ? std::string() : values.password;
    env.passwordCipher = sealText(plain, passwordPassPhrase());
    if (!values.password.empty()) OPENSSL_cleanse(&values.password[0], values.password.size());

    return dispatch(env, state, values, vm);
  });
}

}  // namespace korvo
