// Build record benchmark. Generates 10,000 sources below a temporary folder
// (each includes common.ch; one in a hundred includes other.ch as well, both
// found in the second include folder after a miss in the first), then times:
//   record   - the include scan and one committed record per source, as a full
//              build makes them;
//   no-op    - opening the record, reading it whole and checking every source
//              and its include files before the preprocessor;
//   changed  - the same after other.ch changed: the sources that would be
//              preprocessed must be exactly the 1% that include it.
//
//   buildrecord_bench [sources]
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_record.h"
#include "include_scan.h"
#include "verdict.h"

namespace fs = std::filesystem;
using namespace korvo::buildrecord;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  // An hour old, as files are when a later build looks at them.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string pattern = (fs::temp_directory_path() / "buildrecord_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string root = pattern + "/";
  fs::create_directories(root + "src");
  fs::create_directories(root + "inc1");
  fs::create_directories(root + "inc2");
  write(root + "inc2/common.ch", "#define COMMON 1\n");
  write(root + "inc2/other.ch", "#define OTHER 1\n");
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    const std::string path = root + "src/s" + std::to_string(i) + ".prg";
    std::string text = "#include \"common.ch\"\n";
    if (i % 100 == 0) text += "#include \"other.ch\"\n";
    text += "function f" + std::to_string(i) + "\nreturn " + std::to_string(i) + "\n";
    write(path, text);
    sources.push_back(path);
  }
  const std::string includeList = root + "inc1;" + root + "inc2";
  const Target target{"bench", "1", "ENV"};
  CompileSettings settings;
  settings.clientVersion = "bench";

  auto start = Clock::now();
  double scanSeconds = 0;
  {
    auto record = BuildRecord::open(root + "cache", target);
    if (!record->usable()) {
      std::fprintf(stderr, "%s\n", record->problem().c_str());
      return 1;
    }
    for (const std::string& path : sources) {
      settings.name = fs::path(path).filename().string();
      const auto scanStart = Clock::now();
      const IncludeScan scan = scanSource(path, preprocessorIncludeFolders(path, includeList));
      scanSeconds += secondsSince(scanStart);
      SourceEntry e;
      e.key = path;
      e.path = path;
      e.name = settings.name;
      e.settingsDigest = settingsDigest(settings);
      e.keyDigest = keyDigest(path, e.settingsDigest);
      e.checksum = 1;
      e.succeeded = true;
      e.dependenciesKnown = scan.resolved;
      e.dependencies = scan.dependencies;
      if (!record->record(e)) {
        std::fprintf(stderr, "%s\n", record->problem().c_str());
        return 1;
      }
    }
  }
  const double recordSeconds = secondsSince(start);

  const auto check = [&](std::size_t& toPreprocess, std::string& phases) {
    double openSeconds = 0, loadSeconds = 0, checkSeconds = 0, closeSeconds = 0;
    toPreprocess = 0;
    auto phase = Clock::now();
    auto record = BuildRecord::open(root + "cache", target);
    openSeconds = secondsSince(phase);
    phase = Clock::now();
    auto all = record->loadAll();
    loadSeconds = secondsSince(phase);
    StatCache cache;
    phase = Clock::now();
    for (const std::string& path : sources) {
      settings.name = fs::path(path).filename().string();
      auto it = all.find(path);
      const SourceEntry* entry = it == all.end() ? nullptr : &it->second;
      if (!checkBeforePreprocessing(entry, record->usable(), settingsDigest(settings), 1, &cache)
               .upToDate())
        ++toPreprocess;
    }
    checkSeconds = secondsSince(phase);
    phase = Clock::now();
    record.reset();
    all.clear();
    closeSeconds = secondsSince(phase);
    char text[160];
    std::snprintf(text, sizeof text,
                  "open %.3f s, read whole %.3f s, check %.3f s, close and free %.3f s",
                  openSeconds, loadSeconds, checkSeconds, closeSeconds);
    phases = text;
  };
  std::size_t noopCount = 0, changedCount = 0;
  std::string noopPhases, changedPhases;
  start = Clock::now();
  check(noopCount, noopPhases);
  const double noopSeconds = secondsSince(start);
  write(root + "inc2/other.ch", "#define OTHER 2\n");
  start = Clock::now();
  check(changedCount, changedPhases);
  const double changedSeconds = secondsSince(start);

  std::printf("sources                         %d\n", count);
  std::printf("record (scan + commit each)     %.3f s (%.1f us per source)\n", recordSeconds,
              recordSeconds * 1e6 / count);
  std::printf("  of which the include scan %.3f s\n", scanSeconds);
  std::printf("no-op check (open, read, stat)  %.3f s (%.1f us per source), %zu to preprocess\n",
              noopSeconds, noopSeconds * 1e6 / count, noopCount);
  std::printf("  %s\n", noopPhases.c_str());
  std::printf("one include changed             %.3f s, %zu to preprocess (expected %d)\n",
              changedSeconds, changedCount, (count + 99) / 100);
  std::printf("  %s\n", changedPhases.c_str());
  std::printf("record file                     %.1f MiB\n",
              static_cast<double>(fs::file_size(root + "cache/" + recordFileName(target))) /
                  (1024.0 * 1024.0));
  fs::remove_all(root);
  return noopCount == 0 && changedCount == static_cast<std::size_t>((count + 99) / 100) ? 0 : 1;
}
