// The exported entry points of libsrcprep.so.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fd.h"
#include "preprocessor.h"
#include "srcprep.h"

namespace fs = std::filesystem;

namespace {

bool writeWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int doPreProc(int argc, char** argv) {
  try {
    const srcprep::Options options = srcprep::parseArguments(argc, argv);
    if (options.source.empty()) return SRCPREP_BAD_ARGS;

    std::string stem, extension;
    srcprep::splitName(options.source, stem, extension);
    std::string outputDir = options.outputDir;
    if (!options.hasOutputDir) {
      const std::string parent = fs::path(options.source).parent_path().string();
      outputDir = (parent.empty() ? std::string(".") : parent) + "/";
    }
    const std::string base = outputDir + stem;
    const std::string ppoPath = base + ".ppx_" + extension;
    const std::string errPath = base + ".erx_" + lower(extension);
    const std::string fileName = fs::path(options.source).filename().string();

    srcprep::Failure failure;
    std::string result;
    bool ok = false;
    {
      std::string text, why;
      if (!srcprep::readWhole(options.source, text, &why)) {
        failure.line = 0;
        failure.message = "Cannot open source file" + (why.empty() ? "" : ": " + why);
      } else {
        srcprep::Preprocessor pre(options);
        ok = pre.run(options.source, text, result, failure);
      }
    }

    if (ok) {
      removeQuietly(errPath);
      if (!writeWhole(ppoPath, result)) {
        removeQuietly(ppoPath);
        writeWhole(errPath, fileName + "(0) Cannot write the output file\n");
        return SRCPREP_IO_ERROR;
      }
      if (!options.silent)
        std::printf("srcprep: %s -> %s\n", options.source.c_str(), ppoPath.c_str());
      return SRCPREP_OK;
    }

    removeQuietly(ppoPath);
    const std::string line = fileName + "(" + std::to_string(failure.line) + ") " + failure.message;
    if (!writeWhole(errPath, line + "\n")) return SRCPREP_IO_ERROR;
    if (!options.silent) std::printf("srcprep: %s\n", line.c_str());
    return SRCPREP_ERROR;
  } catch (...) {
    // Nothing may cross the C boundary; memory exhaustion ends up here.
    return SRCPREP_IO_ERROR;
  }
}

extern "C" int redirectOutPut(int* saved) {
  std::fflush(stdout);
  std::cout.flush();
  korvo::fd::Fd keep(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  korvo::fd::Fd sink(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!keep || !sink || dup2(sink.get(), STDOUT_FILENO) < 0) {
    if (saved != nullptr) *saved = -1;
    return -1;
  }
  // Both go to the caller, who hands them back to restoreOutPut().
  if (saved != nullptr) *saved = keep.release();
  return sink.release();
}

extern "C" void restoreOutPut(int sink, int saved) {
  const korvo::fd::Fd sinkFd(sink);
  const korvo::fd::Fd savedFd(saved);
  std::fflush(stdout);
  std::cout.flush();
  if (savedFd) dup2(savedFd.get(), STDOUT_FILENO);
}
