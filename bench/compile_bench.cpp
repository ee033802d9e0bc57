// Compile benchmark. Each case generates a project, starts plexa-devserver on
// a free loopback port and runs plexac --compileFolder against it, then prints
// the wall time, the client's CPU time (user + system, from the rusage of the
// finished child, also per source) and the client's peak resident memory.
//
// The floor: before the cases, the benchmark sends the compile request of one
// generated source (the bytes plexac sends: preprocessed by the library, framed
// by the client's message builder) to a trivial loopback server in this
// process, which answers each with the bytes of a clean compile at once. Its
// round-trip rate bounds the files per second of any client that waits for
// each answer; the cases without delay print their rate against it.
//
//   compile_bench [case...]     cases: small2000, delay200, memory10000 (default: all)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.h"
#include "environment_info.h"
#include "frame_io.h"
#include "korvo_message_build.h"
#include "loopback_exchange.h"
#include "measured_run.h"
#include "messages_requests.h"
#include "srcprep_bridge.h"
#include "unique_dir.h"

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::binary);
  out << text;
}

std::string sourceText(int i) {
  return "#include \"bench.ch\"\n\nUser Function B" + std::to_string(i) +
         "()\n   Local nValue := BENCH_VALUE + " + std::to_string(i) +
         "\n   ConOut(BENCH_NAME)\nReturn nValue\n";
}

const char kIncludeText[] = "#define BENCH_VALUE 42\n#define BENCH_NAME \"bench\"\n";

// A source of a few lines that uses the shared include file.
void generateProject(const fs::path& root, int sources) {
  fs::create_directories(root / "include");
  writeText(root / "include" / "bench.ch", kIncludeText);
  for (int i = 0; i < sources; ++i) {
    const fs::path dir = root / "src" / ("mod" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    writeText(dir / ("B" + std::to_string(i) + ".prw"), sourceText(i));
  }
}

// ------------------------------------------------------------------ floor

// The frame plexac sends for generated source 0, and the frame plexa-devserver
// answers a clean compile with.
struct CompileExchange {
  std::vector<char> request;
  std::vector<char> answer;
};

CompileExchange compileExchange(const fs::path& dir) {
  fs::create_directories(dir / "out");
  writeText(dir / "bench.ch", kIncludeText);
  const fs::path source = dir / "B0.prw";
  writeText(source, sourceText(0));
  korvo::compile::EnvironmentInfo env;
  env.includeList = dir.string();
  korvo::compile::SrcPrep prep(source.string(), env, {}, "1", (dir / "out").string() + "/", false);
  if (!prep.Run() || !prep.ReadPPO())
    throw std::runtime_error("raw round trip: the preprocessor failed");

  CompileExchange out;
  korvo::lib_base::MessageDbgCompile request(1, "B0.prw", korvo::lib_base::MsDateTime(45000.5),
                                             korvo::lib_base::MsuInt(1234567),
                                             &prep.getPpoStream());
  korvo::lib_base::KorvoMessageBuild().createMessage(request, out.request);
  namespace ds = korvo::devserver;
  const ds::Bytes answer = ds::encodeFrame(
      1, ds::kReplyId, ds::BodyWriter().byte(1).int32(0).string("").int32(0).bytes());
  out.answer.assign(answer.begin(), answer.end());
  return out;
}

bench::Measure runClient(int port, const fs::path& project, const fs::path& clientTmp) {
  fs::create_directories(clientTmp);
  bench::Invocation invocation;
  invocation.argv = bench::compileFolderCommand(port, project);
  invocation.workDir = clientTmp;
  invocation.environment = {{"TMPDIR", clientTmp.string()}};
  return bench::runMeasured(invocation);
}

void runCase(const std::string& name, int sources, int delayMs, double floorRate) {
  const fs::path dir = plexa_test::makeUniqueDir("plexa-bench-");
  generateProject(dir / "project", sources);
  bench::Measure m;
  {
    bench::DevServerProcess server(dir / "server", {"--compile-delay-ms", std::to_string(delayMs)});
    m = runClient(server.port(), dir / "project", dir / "client");
  }
  std::printf(
      "%-12s sources=%-6d delay=%2dms  status=%d  wall=%7.2fs  client-cpu=%6.2fs (%5.3f of wall, "
      "%5.3f ms/source)  peak=%6.1f MiB",
      name.c_str(), sources, delayMs, m.status, m.wallSeconds, m.cpuSeconds,
      m.cpuSeconds / m.wallSeconds, 1000.0 * m.cpuSeconds / sources, m.peakMiB);
  if (delayMs > 0) {
    const double busy = sources * delayMs / 1000.0;
    std::printf("  server-busy=%.2fs  wall/busy=%.3f", busy, m.wallSeconds / busy);
  } else {
    const double rate = sources / m.wallSeconds;
    std::printf("  files/s=%.0f (%.2f of the raw round trip)", rate, rate / floorRate);
  }
  std::printf("\n");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases(argv + 1, argv + argc);
  if (cases.empty()) cases = {"small2000", "delay200", "memory10000"};
  try {
    const fs::path dir = plexa_test::makeUniqueDir("plexa-bench-");
    const CompileExchange exchange = compileExchange(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    double floorRate = 0;
    for (int round = 0; round < 3; ++round)
      floorRate = std::max(floorRate, 5000 / bench::loopbackExchangeSeconds(exchange.request,
                                                                            exchange.answer, 5000));
    std::printf(
        "raw round trip   request=%zu B  answer=%zu B  %.1f us  (%.0f trips/s, best of 3 x 5000)\n",
        exchange.request.size(), exchange.answer.size(), 1e6 / floorRate, floorRate);
    std::fflush(stdout);
    for (const auto& c : cases) {
      if (c == "small2000")
        runCase(c, 2000, 0, floorRate);
      else if (c == "delay200")
        runCase(c, 200, 20, floorRate);
      else if (c == "memory10000")
        runCase(c, 10000, 0, floorRate);
      else
        std::cerr << "unknown case " << c << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "compile_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
