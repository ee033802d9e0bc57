// plexac-lsp benchmark. Against a private plexa-devserver on a copy of the
// sample project:
//  1. save-to-diagnostics latency of Report.prw over N saves (30): the time
//     from didSave to its publishDiagnostics through plexac-lsp, side by side
//     with the command-line path a generic linter bridge runs per save
//     (plexac --compileFiles, piped into plexac-report --format gcc); median
//     and p90 of each, and the ratio of the medians (goal: at most 0.2);
//  2. M saves (1,000) in a row: the server's resident memory and count of
//     open descriptors after the first 100 and at the end.
// Usage: lsp_bench [--saves N] [--memory-saves M] [--server-program PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "diagnostics.h"
#include "lsp_framing.h"
#include "lsp_process.h"
#include "unique_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using plexa_test::LspProcess;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      break;
    }
  }
  return value;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// One save through the command line: plexac, piped into plexac-report.
double cliSave(int port, const fs::path& project, const fs::path& list, const fs::path& tmp) {
  const std::string command =
      std::string(PLEXAC_BIN) + " --server 127.0.0.1 --port " + std::to_string(port) +
      " --enviroment ENVIRONMENT --passwordEmpty --include '" + (project / "include").string() +
      "' --compileFiles '" + list.string() + "' | " + PLEXAC_REPORT_BIN + " --format gcc";
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int saves = 30, memorySaves = 1000;
  std::string program = PLEXAC_LSP_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--saves")
      saves = std::stoi(argv[i + 1]);
    else if (a == "--memory-saves")
      memorySaves = std::stoi(argv[i + 1]);
    else if (a == "--server-program")
      program = argv[i + 1];
    else {
      std::cerr << "usage: lsp_bench [--saves N] [--memory-saves M] [--server-program PATH]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path work = plexa_test::makeUniqueDir("plexa-lsp-bench-");
  const fs::path project = work / "project";
  fs::create_directories(work / "client");
  fs::create_directories(work / "server");
  fs::create_directories(project / "src");
  fs::create_directories(project / "include");
  fs::copy_file(fs::path(EXAMPLES_DIR) / "include" / "plexa.ch", project / "include" / "plexa.ch");
  const fs::path source = project / "src" / "Report.prw";
  fs::copy_file(fs::path(EXAMPLES_DIR) / "src" / "Report.prw", source);
  const std::string uri = korvo::lsp::uriFromPath(source.string());
  int status = 0;
  try {
    bench::DevServerProcess server(work / "server");
    std::cout << "plexa-devserver on 127.0.0.1:" << server.port()
              << "; the file: " << source.string() << "\n";

    LspProcess lsp(program, (work / "client").string());
    lsp.send({{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"processId", nullptr},
                {"rootUri", korvo::lsp::uriFromPath(project.string())},
                {"capabilities", json::object()},
                {"initializationOptions",
                 {{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port())},
                  {"environment", "ENVIRONMENT"},
                  {"include", (project / "include").string()},
                  {"passwordEmpty", true}}}}}});
    lsp.waitFor([](const json& m) { return m.value("id", json()) == 1; });
    lsp.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
    auto isDiagnostics = [&](const json& m) {
      return m.value("method", "") == "textDocument/publishDiagnostics" &&
             m["params"]["uri"] == uri;
    };
    auto save = [&] {
      const auto start = Clock::now();
      lsp.send({{"jsonrpc", "2.0"},
                {"method", "textDocument/didSave"},
                {"params", {{"textDocument", {{"uri", uri}}}}}});
      const json m = lsp.waitFor(isDiagnostics);
      if (m["params"]["diagnostics"].size() != 1)
        throw std::runtime_error("unexpected diagnostics: " + m.dump());
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    lsp.send({{"jsonrpc", "2.0"},
              {"method", "textDocument/didOpen"},
              {"params",
               {{"textDocument",
                 {{"uri", uri}, {"languageId", "plexa"}, {"version", 1}, {"text", ""}}}}}});
    lsp.waitFor(isDiagnostics);  // connected, logged in, first compile done

    const fs::path list = work / "list.txt";
    std::ofstream(list.string()) << source.string() << "\n";
    std::vector<double> viaLsp, viaCli;
    for (int i = 0; i < saves; ++i) {
      viaLsp.push_back(save());
      viaCli.push_back(cliSave(server.port(), project, list, work / "client"));
    }
    const double lspMedian = percentile(viaLsp, 0.5), cliMedian = percentile(viaCli, 0.5);
    std::printf("save to diagnostics over %d saves (ms):\n", saves);
    std::printf("  plexac-lsp                              median %7.2f  p90 %7.2f\n", lspMedian,
                percentile(viaLsp, 0.9));
    std::printf("  plexac --compileFiles | plexac-report   median %7.2f  p90 %7.2f\n", cliMedian,
                percentile(viaCli, 0.9));
    std::printf("  ratio of the medians %.3f (goal: at most 0.2) %s\n", lspMedian / cliMedian,
                lspMedian / cliMedian <= 0.2 ? "met" : "MISSED");

    long rssFirst = 0, fdFirst = 0;
    for (int i = 1; i <= memorySaves; ++i) {
      save();
      if (i == std::min(100, memorySaves)) {
        rssFirst = residentKiB(lsp.pid());
        fdFirst = openDescriptors(lsp.pid());
      }
    }
    const long rssLast = residentKiB(lsp.pid()), fdLast = openDescriptors(lsp.pid());
    std::printf(
        "%d saves: resident memory %ld KiB after %d, %ld KiB at the end; open descriptors %ld, "
        "then %ld %s\n",
        memorySaves, rssFirst, std::min(100, memorySaves), rssLast, fdFirst, fdLast,
        (fdLast <= fdFirst && rssLast - rssFirst < 1024) ? "(not growing)" : "(GROWING)");
    lsp.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}});
    lsp.waitFor([](const json& m) { return m.value("id", json()) == 2; });
    lsp.send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  } catch (const std::exception& e) {
    std::cerr << "lsp_bench: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
