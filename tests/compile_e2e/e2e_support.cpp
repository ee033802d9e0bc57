#include "e2e_support.h"

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "config.h"
#include "rpo_store.h"

namespace compile_e2e {

DevServer::DevServer(const std::string& dir, const std::vector<std::string>& extraArgs,
                     const std::string& configText) {
  const std::string& config = config_ = dir + "/devserver.ini";
  logFile_ = dir + "/devserver.log";
  std::filesystem::create_directories(dir);
  plexa_test::writeFile(config, !configText.empty()
                                    ? configText
                                    : plexa_test::readFile(std::string(SOURCE_DIR) +
                                                           "/devserver/devserver.example.ini"));
  std::vector<std::string> argv = {DEVSERVER_BIN, "--config", config, "--port", "0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<plexa_test::ChildProcess>(
      argv, std::map<std::string, std::string>{{"TMPDIR", dir}}, "", logFile_);
  std::string line;
  while (process_->readLine(line, std::chrono::seconds(20))) {
    // "listening on ADDRESS:PORT"; an IPv6 address has colons of its own.
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0 && line.rfind(':') != std::string::npos) {
      port_ = std::stoi(line.substr(line.rfind(':') + 1));
      return;
    }
  }
  throw std::runtime_error("plexa-devserver did not start");
}

std::string DevServer::log() const { return plexa_test::readFile(logFile_); }

std::map<std::string, std::string> DevServer::rpo(const std::string& environment) const {
  const korvo::devserver::DevConfig config = korvo::devserver::loadConfig(config_);
  const auto* env = config.findEnvironment(environment);
  std::map<std::string, std::string> objects;
  if (env == nullptr || !std::filesystem::exists(env->rpoFile())) return objects;
  korvo::devserver::RpoStore store(env->rpoFile(), false);
  for (const auto& object : store.all()) objects[object.name] = object.content;
  return objects;
}

std::map<std::string, std::uint32_t> DevServer::rpoChecksums(const std::string& environment) const {
  const korvo::devserver::DevConfig config = korvo::devserver::loadConfig(config_);
  const auto* env = config.findEnvironment(environment);
  std::map<std::string, std::uint32_t> checksums;
  if (env == nullptr || !std::filesystem::exists(env->rpoFile())) return checksums;
  korvo::devserver::RpoStore store(env->rpoFile(), false);
  for (const auto& object : store.all()) checksums[object.name] = object.checksum;
  return checksums;
}

bool parseReport(const std::string& json,
                 std::map<std::string, std::vector<korvo::basic::MessageCompile>>& out) {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    std::istringstream in(json);
    pt::read_json(in, tree);
    for (const auto& entry : tree.get_child("msgs")) {
      const std::string key = entry.second.get<std::string>("Key");
      auto& list = out[key];
      for (const auto& m : entry.second.get_child("Value")) {
        list.emplace_back(m.second.get<int>("Line"), m.second.get<int>("Column"),
                          m.second.get<int>("Type"), m.second.get<std::string>("Message"));
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> clientArgv(int port, const std::vector<std::string>& task,
                                    const std::string& user, const std::string& password,
                                    const std::string& server) {
  std::vector<std::string> argv = {
      PLEXAC_BIN,     "--server",    server,   "--port", std::to_string(port),
      "--enviroment", "ENVIRONMENT", "--user", user};
  if (password.empty())
    argv.push_back("--passwordEmpty");
  else
    argv.insert(argv.end(), {"--password", password});
  argv.insert(argv.end(), task.begin(), task.end());
  return argv;
}

ClientRun runClient(int port, const std::string& tmpDir, const std::vector<std::string>& task,
                    const std::string& user, const std::string& password, const std::string& server,
                    const std::map<std::string, std::string>& env) {
  const std::vector<std::string> argv = clientArgv(port, task, user, password, server);
  std::map<std::string, std::string> runEnv = env;
  runEnv["TMPDIR"] = tmpDir;
  ClientRun run;
  run.result = plexa_test::runProcess(argv, runEnv, std::chrono::seconds(120), tmpDir);
  const std::string& out = run.result.out;
  const std::string banner = "Validating the parameters...\n";
  std::size_t begin = out.find(banner);
  begin = begin == std::string::npos ? 0 : begin + banner.size();
  const std::size_t report = out.find("{\"msgs\":[", begin);
  const std::size_t end = out.rfind("\nEnd\n");
  if (report != std::string::npos && end != std::string::npos && end > report) {
    run.beforeReport = out.substr(begin, report - begin);
    // The report is followed by the closing empty line and "End".
    run.reportText = out.substr(report, end - report);
    if (!run.reportText.empty() && run.reportText.back() == '\n') run.reportText.pop_back();
    run.reportParsed = parseReport(run.reportText, run.report);
  }
  return run;
}

FullTmpfs::FullTmpfs(const std::string& mountPoint) : mount_(mountPoint, "size=1m") {
  if (!mount_.mounted()) return;
  std::FILE* filler = std::fopen((mountPoint + "/filler").c_str(), "wb");
  if (filler == nullptr) return;
  const std::string block(4096, 'x');
  for (int i = 0; i < 1024 && std::fwrite(block.data(), 1, block.size(), filler) == block.size();
       ++i) {
    std::fflush(filler);
  }
  std::fclose(filler);
}

}  // namespace compile_e2e
