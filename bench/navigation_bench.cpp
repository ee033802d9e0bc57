// Navigation benchmark. Generates the benchmarks' project (10,000 sources by
// default, generated_project.h), each source with a second function that calls
// the user function of the next source, and runs plexac-lsp on it, logged in
// to a private plexa-devserver (nothing is compiled):
//  1. cold index: from initialized to the index's log line, with definition
//     requests answered meanwhile (their count and slowest answer);
//  2. definition (a U_ call into the next source), hover (a #define of the
//     shared include file) and completion (a #define prefix, and "U_I" which
//     matches every source's function): N each (200) at random sources,
//     median and 95th percentile of the time to the answer; every answer is
//     checked;
//  3. one file changed: didChangeWatchedFiles, then the file's document
//     symbols, which must show the new function: the time to that answer;
//  4. the server's resident memory after all that (and its peak);
//  5. warm start: a second server on the unchanged workspace, from
//     initialized to the index's log line, which must say "0 parsed".
// Any wrong answer exits with 1; the goals (cold <= 10 s, warm <= 1 s,
// requests <= 10 ms at p95, a changed file <= 20 ms, memory <= 300 MB) are
// printed as a verdict, not as the exit status.
//
//   navigation_bench [--sources N] [--requests N] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "diagnostics.h"
#include "generated_project.h"
#include "lsp_process.h"
#include "unique_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace bench::generated;

namespace {

struct Options {
  int sources = 10000;
  int requests = 200;
  bool keep = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  long value = -1;
  while (in >> word) {
    if (word == key) {
      in >> value;
      break;
    }
  }
  return value;
}

int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The second function of source i: it calls the next source's user function.
std::string extraText(int i, int sources) {
  const int next = (i + 1) % sources;
  return "\n// Sums the value of I" + std::to_string(i) +
         " and of the next source.\n"
         "Static Function Sum" +
         std::to_string(i) +
         "(nExtra)\n"
         "   Local nTotal := nExtra\n"
         "   If nTotal > COMMON_VALUE\n"
         "      nTotal := nTotal + U_I" +
         std::to_string(next) +
         "()\n"
         "   EndIf\n"
         "Return nTotal\n";
}

fs::path sourcePath(const fs::path& root, int i) {
  return root / "src" / ("mod" + std::to_string(i / 100)) / sourceName(i);
}

void generate(const fs::path& root, int sources) {
  generateProject(root, sources);
  for (int i = 0; i < sources; ++i)
    writeText(sourcePath(root, i), sourceText(i) + extraText(i, sources));
}

json position(const fs::path& file, int line, int character) {
  return {{"textDocument", {{"uri", korvo::lsp::uriFromPath(file.string())}}},
          {"position", {{"line", line}, {"character", character}}}};
}

bool isIndexLog(const json& m) {
  return m.value("method", "") == "window/logMessage" &&
         m["params"]["message"].get<std::string>().rfind("Index: ", 0) == 0;
}

class Session {
 public:
  Session(const fs::path& root, const fs::path& tmp, int port)
      : lsp_(PLEXAC_LSP_BIN, tmp.string()), root_(root), port_(port) {}

  // initialize and initialized; the time of initialized.
  Clock::time_point start() {
    lsp_.send({{"jsonrpc", "2.0"},
               {"id", "initialize"},
               {"method", "initialize"},
               {"params",
                {{"processId", nullptr},
                 {"rootUri", korvo::lsp::uriFromPath(root_.string())},
                 {"capabilities", json::object()},
                 {"initializationOptions",
                  {{"server", "127.0.0.1"},
                   {"port", std::to_string(port_)},
                   {"environment", "ENVIRONMENT"},
                   {"passwordEmpty", true},
                   {"include", "include"}}}}}});
    lsp_.response("initialize");
    const auto at = Clock::now();
    lsp_.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
    return at;
  }

  // Sends a request; its id.
  std::string send(const std::string& method, json params) {
    const std::string id = "r" + std::to_string(++next_);
    lsp_.send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }
  json answer(const std::string& id) { return lsp_.response(id)["result"]; }
  // The request's answer and how long it took.
  json timed(const std::string& method, json params, double& took) {
    const auto t0 = Clock::now();
    json result = answer(send(method, std::move(params)));
    took = ms(Clock::now() - t0);
    return result;
  }
  void notify(const std::string& method, json params) {
    lsp_.send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  plexa_test::LspProcess& process() { return lsp_; }

 private:
  plexa_test::LspProcess lsp_;
  fs::path root_;
  int port_;
  int next_ = 0;
};

struct Source {
  int i;
  int first;  // lines before the extra function
  int k;      // 1 when it includes other.ch
};

Source source(int i) { return {i, lineCount(sourceText(i)), includesOther(i) ? 1 : 0}; }

int run(const Options& options) {
  const fs::path dir = plexa_test::makeUniqueDir("plexa-navigation-bench-");
  const fs::path root = dir / "project";
  bool ok = true;
  const auto fail = [&ok](const std::string& what) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ok = false;
  };
  generate(root, options.sources);
  bench::DevServerProcess server(dir / "server");
  std::printf("sources=%d (+ include/common.ch, include/other.ch), requests=%d each\n",
              options.sources, options.requests);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> any(0, options.sources - 1);

  double coldMs = 0, warmMs = 0, changeP95 = 0, changeMedian = 0;
  double p95[4] = {0, 0, 0, 0};
  long rss = 0, peak = 0;
  {
    Session s(root, dir, server.port());
    const auto t0 = s.start();
    // Requests while the index is built: each must be answered.
    std::vector<double> meanwhile;
    for (;;) {
      const Source src = source(any(random));
      const auto sent = Clock::now();
      const std::string id =
          s.send("textDocument/definition", position(sourcePath(root, src.i), src.first + 5, 26));
      bool indexed = false;
      for (;;) {
        const json m = s.process().waitFor([&](const json& x) {
          return isIndexLog(x) || (!x.contains("method") && x.value("id", json()) == id);
        });
        if (isIndexLog(m)) {
          indexed = true;
          coldMs = ms(Clock::now() - t0);
          std::printf("cold: %s\n", m["params"]["message"].get<std::string>().c_str());
          continue;
        }
        meanwhile.push_back(ms(Clock::now() - sent));
        break;
      }
      if (indexed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf(
        "cold index: %.0f ms to the index's log line; %zu definition requests answered "
        "meanwhile, the slowest in %.1f ms\n",
        coldMs, meanwhile.size(),
        meanwhile.empty() ? 0.0 : *std::max_element(meanwhile.begin(), meanwhile.end()));

    const char* names[4] = {"definition", "hover", "completion COMM", "completion U_I"};
    std::vector<double> times[4];
    for (int n = 0; n < options.requests; ++n) {
      const Source src = source(any(random));
      const fs::path file = sourcePath(root, src.i);
      const int next = (src.i + 1) % options.sources;
      double took = 0;
      const json def = s.timed("textDocument/definition", position(file, src.first + 5, 26), took);
      times[0].push_back(took);
      if (!def.is_array() || def.size() != 1 ||
          def[0]["uri"] != korvo::lsp::uriFromPath(sourcePath(root, next).string()))
        fail("definition of U_I" + std::to_string(next) + " in " + file.string() + ": " +
             def.dump());
      const json hover = s.timed("textDocument/hover", position(file, 3 + src.k, 22), took);
      times[1].push_back(took);
      if (hover.is_null() || hover["contents"]["value"].get<std::string>().find(
                                 "#define COMMON_VALUE 42") == std::string::npos)
        fail("hover on COMMON_VALUE in " + file.string() + ": " + hover.dump());
      const json near = s.timed("textDocument/completion", position(file, 3 + src.k, 23), took);
      times[2].push_back(took);
      if (near["items"].empty() || near["items"][0]["label"] != "COMMON_NAME")
        fail("completion after COMM in " + file.string() + ": " + near.dump().substr(0, 200));
      const json all = s.timed("textDocument/completion", position(file, src.first + 5, 28), took);
      times[3].push_back(took);
      if (all["items"].size() < 100) fail("completion after U_I: " + all.dump().substr(0, 200));
    }
    for (int k = 0; k < 4; ++k) {
      p95[k] = percentile(times[k], 0.95);
      std::printf("%-16s median %6.2f ms  p95 %6.2f ms  max %6.2f ms\n", names[k],
                  percentile(times[k], 0.5), p95[k], percentile(times[k], 1.0));
    }

    // One file changed on disk, reported by the client.
    std::vector<double> changes;
    for (int n = 0; n < 20; ++n) {
      const Source src = source(any(random));
      const fs::path file = sourcePath(root, src.i);
      const std::string fresh = "Fresh" + std::to_string(n);
      writeText(file, sourceText(src.i) + extraText(src.i, options.sources) + "\nFunction " +
                          fresh + "()\nReturn 1\n");
      const auto t = Clock::now();
      s.notify("workspace/didChangeWatchedFiles",
               {{"changes", {{{"uri", korvo::lsp::uriFromPath(file.string())}, {"type", 2}}}}});
      const json symbols =
          s.answer(s.send("textDocument/documentSymbol",
                          {{"textDocument", {{"uri", korvo::lsp::uriFromPath(file.string())}}}}));
      changes.push_back(ms(Clock::now() - t));
      if (!symbols.is_array() || symbols.empty() || symbols.back()["name"] != fresh)
        fail("the changed file's symbols: " + symbols.dump().substr(0, 300));
    }
    changeMedian = percentile(changes, 0.5);
    changeP95 = percentile(changes, 0.95);
    std::printf("one file changed: median %.2f ms  p95 %.2f ms (to its new symbols)\n",
                changeMedian, changeP95);
    rss = statusKiB(s.process().pid(), "VmRSS:");
    peak = statusKiB(s.process().pid(), "VmHWM:");
    std::printf("memory: resident %.1f MB, peak %.1f MB\n", rss / 1024.0, peak / 1024.0);
    s.process().shutdown();
  }
  {
    Session s(root, dir, server.port());
    const auto t0 = s.start();
    const json log = s.process().waitFor(isIndexLog);
    warmMs = ms(Clock::now() - t0);
    const std::string line = log["params"]["message"];
    std::printf("warm start: %.0f ms to the index's log line: %s\n", warmMs, line.c_str());
    if (line.find(" 0 parsed") == std::string::npos) fail("the warm start parsed files: " + line);
    s.process().shutdown();
  }

  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf(
      "goals: cold <= 10 s %s; warm <= 1 s %s; definition, hover, completion p95 <= 10 ms %s; "
      "one file <= 20 ms %s; memory <= 300 MB %s\n",
      verdict(coldMs <= 10000), verdict(warmMs <= 1000),
      verdict(p95[0] <= 10 && p95[1] <= 10 && p95[2] <= 10 && p95[3] <= 10),
      verdict(changeP95 <= 20), verdict(peak / 1024.0 <= 300));
  if (ok && !options.keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("kept: %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sources" && i + 1 < argc) {
      options.sources = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--requests" && i + 1 < argc) {
      options.requests = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      options.keep = true;
    } else {
      std::cerr << "usage: navigation_bench [--sources N] [--requests N] [--keep]\n";
      return 2;
    }
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "navigation_bench: %s\n", e.what());
    return 1;
  }
}
