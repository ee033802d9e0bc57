// A test double of plexac-lsp for trying a real editor before the compile
// session exists in the program: the same LanguageServer on standard input
// and output, with a backend that runs the plexac command line once per
// compile and reads its report. It has no connection of its own, so it
// never reports a broken one. Not installed, not shipped.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "lsp_channel.h"
#include "lsp_server.h"
#include "test_support.h"

namespace {

using korvo::lsp::CompileResult;

class CommandLineBackend : public korvo::lsp::CompileBackend {
 public:
  explicit CommandLineBackend(korvo::lsp::ProjectSettings settings)
      : settings_(std::move(settings)) {}
  bool open(std::string*) override {
    open_ = true;
    return true;
  }
  bool isOpen() const override { return open_; }
  // The command line it runs keeps no build record: every compile is a full one.
  CompileResult compileFiles(const std::vector<std::string>& paths,
                             korvo::lsp::CompileProgress* progress, const std::atomic<bool>*,
                             korvo::lsp::RecordUse) override {
    plexa_test::TempDir dir;
    std::string list;
    for (const auto& p : paths) list += p + "\n";
    plexa_test::writeFile(dir.file("list.txt"), list);
    return run({"--compileFiles", dir.file("list.txt")}, progress);
  }
  CompileResult compileFolder(const std::string& folder, korvo::lsp::CompileProgress* progress,
                              const std::atomic<bool>*, korvo::lsp::RecordUse) override {
    return run({"--compileFolder", folder}, progress);
  }
  void close() override { open_ = false; }
  // None is kept, so there is nothing to warn of.
  std::string recordProblem() const override { return {}; }

 private:
  CompileResult run(std::vector<std::string> task, korvo::lsp::CompileProgress* progress) {
    std::vector<std::string> argv{PLEXAC_BIN,     "--server",     settings_.server,      "--port",
                                  settings_.port, "--enviroment", settings_.environment, "--user",
                                  settings_.user, "--build",      settings_.build};
    if (!settings_.include.empty()) argv.insert(argv.end(), {"--include", settings_.include});
    std::map<std::string, std::string> env;
    if (settings_.password.empty()) {
      argv.push_back("--passwordEmpty");
    } else {
      env["PLEXAC_PASSWORD"] = settings_.password;
    }
    argv.insert(argv.end(), task.begin(), task.end());
    const auto r =
        plexa_test::runProcess(argv, env, std::chrono::seconds(120), settings_.workspaceFolder);
    CompileResult result;
    result.status = r.exitCode == 0 ? 0 : -1;
    const auto start = r.out.find("{\"msgs\":[");
    if (start == std::string::npos) {
      result.status = -1;
      result.failure = "plexac printed no report: " + r.out;
      return result;
    }
    const auto end = r.out.find('\n', start);
    const auto report =
        nlohmann::json::parse(r.out.substr(start, end == std::string::npos ? end : end - start));
    for (const auto& entry : report["msgs"]) {
      auto& list = result.messages[entry["Key"].get<std::string>()];
      for (const auto& m : entry["Value"]) {
        list.push_back({m["Line"].get<int>(), m["Column"].get<int>(), m["Type"].get<int>(),
                        m["Message"].get<std::string>()});
      }
      if (entry["Key"] != "NOSOURCE") result.compiled.push_back(entry["Key"]);
    }
    if (progress) {
      progress->total(result.compiled.size());
      for (std::size_t i = 0; i < result.compiled.size(); ++i) {
        progress->fileDone(i + 1, result.compiled.size(), result.compiled[i]);
      }
    }
    if (result.status != 0) result.failure = "plexac ended with " + std::to_string(r.exitCode);
    return result;
  }

  korvo::lsp::ProjectSettings settings_;
  bool open_ = false;
};

}  // namespace

int main() {
  std::string why;
  const korvo::fd::Fd channel = korvo::lsp::takeStandardOutputForProtocol(&why);
  if (!channel) {
    std::cerr << why << "\n";
    return 1;
  }
  korvo::lsp::FdMessageSink sink(channel.get());
  korvo::lsp::ServerOptions options;
  options.backendFactory = [](const korvo::lsp::ProjectSettings& s) {
    return std::make_unique<CommandLineBackend>(s);
  };
  options.environment = korvo::lsp::processEnvironment;
  korvo::lsp::NavigationOptions navigation;
  navigation.environment = korvo::lsp::processEnvironment;
  options.navigation = navigation;
  korvo::lsp::LanguageServer server(sink, std::move(options));
  korvo::lsp::FdFrameSource source(STDIN_FILENO);
  std::string body;
  while (source.read(&body, &why) == korvo::lsp::FdFrameSource::Result::Frame) {
    server.handleMessage(body);
    if (server.exitRequested()) break;
  }
  server.stop();
  return server.exitCode();
}
