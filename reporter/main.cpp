// plexac-report: reads plexac's output (or a bare report), writes its messages
// in a format for CI systems, editors or people, and exits with 1 when they
// fail the build, 2 when there is no usable report.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include "report_convert.h"

namespace po = boost::program_options;
using namespace plexa::reporter;

namespace {

constexpr int kExitUnusable = 2;

const char* kUsage =
    "Usage: plexac-report [OPTION]... [FILE]\n"
    "Reads plexac's standard output (or a bare report) from FILE, or from standard\n"
    "input when FILE is missing or \"-\", and writes the report's messages.\n"
    "\n"
    "Exit status: 0 no errors, 1 at least one error (or warnings, see --fail-on and\n"
    "--max-warnings), 2 no report, a malformed report or a wrong command line.\n"
    "\n"
    "Options";

int usageError(const std::string& what) {
  std::cerr << "plexac-report: " << what << "\nTry 'plexac-report --help'.\n";
  return kExitUnusable;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::ios::sync_with_stdio(false);

  std::string formatName, failOn = "error", relativeTo, input = "-";
  long long maxWarnings = -1;
  po::options_description options(kUsage);
  options.add_options()
      ("format,f", po::value(&formatName)->value_name("FORMAT"),
       "gcc, github, sarif, junit or summary (default: summary on a terminal, else gcc)")
      ("fail-on", po::value(&failOn)->value_name("LEVEL"),
       "error (default) or warning: the lowest message type that fails")
      ("max-warnings", po::value(&maxWarnings)->value_name("N"), "also fail when there are more than N warnings")
      ("relative-to", po::value(&relativeTo)->value_name("DIR"), "show paths below DIR relative to it")
      ("help,h", "print this help and exit")
      ("version,v", "print the version and exit");
  po::options_description hidden;
  hidden.add_options()("input", po::value(&input))(",V", "the version, as -v");
  po::options_description all;
  all.add(options).add(hidden);
  po::positional_options_description positional;
  positional.add("input", 1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return usageError(e.what());
  }
  if (vm.count("help")) {
    std::cout << options << '\n';
    return 0;
  }
  if (vm.count("version") || vm.count("-V")) {
    std::cout << "plexac-report " << PLEXA_VERSION << '\n';
    return 0;
  }

  Format format = isatty(STDOUT_FILENO) ? Format::Summary : Format::Gcc;
  if (vm.count("format") && !parseFormat(formatName, format))
    return usageError("unknown format '" + formatName + "' (gcc, github, sarif, junit or summary)");
  FailPolicy policy;
  if (failOn == "warning") policy.failOnWarning = true;
  else if (failOn != "error") return usageError("--fail-on takes error or warning, not '" + failOn + "'");
  if (vm.count("max-warnings") && maxWarnings < 0) return usageError("--max-warnings takes a number of 0 or more");
  policy.maxWarnings = maxWarnings;

  ReadResult result;
  if (input == "-") {
    result = readReport(std::cin);
  } else {
    struct stat st {};
    if (stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::cerr << "plexac-report: error: " << input << " is a directory\n";
      return kExitUnusable;
    }
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::cerr << "plexac-report: error: cannot open " << input << ": " << std::strerror(errno) << '\n';
      return kExitUnusable;
    }
    result = readReport(file);
  }

  int status = kExitUnusable;
  if (result.status == ReadStatus::Found) {
    RenderOptions renderOptions;
    renderOptions.relativeTo = relativeTo;
    renderOptions.version = PLEXA_VERSION;
    render(result.report, format, renderOptions, std::cout);
    status = exitStatus(result.report, policy);
  } else {
    renderFailure(result, format, std::cout, std::cerr);
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "plexac-report: error: cannot write the output\n";
    return kExitUnusable;
  }
  return status;
}
