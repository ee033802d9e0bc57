// plexac-lsp: the language server of plexac. Speaks the Language Server
// Protocol on standard input and output; everything else it or the libraries
// it loads write goes to standard error.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "lsp_channel.h"
#include "lsp_server.h"
#include "plexa_version.h"
#include "session_backend.h"
#include "wait_limit.h"

namespace {

const char* const kUsage =
    "Usage: plexac-lsp [--stdio]\n"
    "The language server of plexac: compiles Plexa sources on open and save and\n"
    "reports the messages as diagnostics. It speaks the Language Server Protocol\n"
    "on standard input and output; an editor starts it.\n"
    "\n"
    "Options:\n"
    "  --stdio          talk on standard input and output (the default and only way)\n"
    "  -h [ --help ]    this text\n"
    "  -v [ --version ] the version\n"
    "\n"
    "Settings: initializationOptions (or workspace/didChangeConfiguration) server,\n"
    "port, environment, user, build, include, incremental and passwordEmpty; then\n"
    "PLEXAC_SERVER, PLEXAC_PORT, PLEXAC_ENVIRONMENT, PLEXAC_USER, PLEXAC_BUILD,\n"
    "PLEXAC_INCLUDE, PLEXAC_INCREMENTAL; then the project file .plexac. The password\n"
    "comes only from PLEXAC_PASSWORD. Every compile is recorded in the build record\n"
    "of plexac's incremental compiles (in PLEXAC_CACHE_DIR).\n";

std::string temporaryFolder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (auto value = korvo::lsp::processEnvironment(name)) return *value;
  }
  return "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "-v" || arg == "--version") {
      std::cout << "plexac-lsp " PLEXA_VERSION "\n";
      return 0;
    }
    if (arg != "--stdio") {
      std::cerr << "plexac-lsp: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    }
  }

  korvo::lsp::SessionContext context;
  try {
    context.waitLimitMs = korvo::lib_base::waitLimitFromEnvironment();
  } catch (const std::invalid_argument& e) {
    // A bad PLEXAC_TIMEOUT is a usage error, as it is for plexac.
    std::cerr << "plexac-lsp: " << e.what() << "\n";
    return 2;
  }
  context.workRoot = temporaryFolder();
  context.environment = korvo::lsp::processEnvironment;

  // From here on descriptor 1 is standard error for everyone but the protocol.
  std::string why;
  korvo::fd::Fd channel = korvo::lsp::takeStandardOutputForProtocol(&why);
  if (!channel) {
    std::cerr << "plexac-lsp: " << why << "\n";
    return 1;
  }
  // A client that goes away shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);

  korvo::lsp::FdMessageSink sink(channel.get());
  korvo::lsp::ServerOptions options;
  options.backendFactory = korvo::lsp::sessionBackendFactory(context);
  options.environment = korvo::lsp::processEnvironment;
  options.warn = [](const std::string& warning) {
    std::cerr << "plexac-lsp: warning: " << warning << std::endl;
  };
  korvo::lsp::NavigationOptions navigation;
  navigation.environment = korvo::lsp::processEnvironment;
  navigation.log = [](const std::string& line) {
    std::cerr << "plexac-lsp: " << line << std::endl;
  };
  options.navigation = navigation;
  std::error_code ec;
  options.fallbackFolder = std::filesystem::current_path(ec).string();
  options.version = PLEXA_VERSION;

  korvo::lsp::LanguageServer server(sink, std::move(options));
  korvo::lsp::FdFrameSource source(STDIN_FILENO);
  int status = 0;
  for (;;) {
    std::string body;
    const auto result = source.read(&body, &why);
    if (result == korvo::lsp::FdFrameSource::Result::Frame) {
      server.handleMessage(body);
      if (server.exitRequested()) break;
      continue;
    }
    if (result == korvo::lsp::FdFrameSource::Result::Error) {
      std::cerr << "plexac-lsp: cannot read the client's messages: " << why << "\n";
      status = 1;
    }
    break;  // the input ended or cannot be followed
  }
  server.stop();
  channel.close();
  return status != 0 ? status : server.exitCode();
}
