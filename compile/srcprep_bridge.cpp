#include "srcprep_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "line_number.h"
#include "log.h"
#include "srcprep.h"

namespace fs = boost::filesystem;

namespace korvo::compile {

namespace {

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// unlink() alone: a missing file is no error, so no stat() before it.
void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The switches every run gets, after the names of its files.
const char* const kSwitches[] = {"/N", "/S", "/P", "/DVK-101"};

}  // namespace

SrcPrep::SrcPrep(std::string source_, EnvironmentInfo env_, std::vector<std::string> params_,
                 std::string invocationId_, std::string outputDir_, bool besideSource_)
    : source(std::move(source_)),
      invocationId(std::move(invocationId_)),
      env(std::move(env_)),
      params(std::move(params_)),
      besideSource(besideSource_),
      outputDir(std::move(outputDir_)) {
  setSourceNamesInfos();
}

SrcPrep::SrcPrep(std::string source_, std::string outputDir_, bool besideSource_)
    : source(std::move(source_)), besideSource(besideSource_), outputDir(std::move(outputDir_)) {
  setSourceNamesInfos();
}

void SrcPrep::setSourceNamesInfos() {
  const fs::path path(source);
  if (besideSource)
    outputDir = path.parent_path().string() + "/";
  else if (outputDir.empty())
    outputDir = fs::temp_directory_path().string() + "/";

  extension = path.extension().string();
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  basePath = outputDir + path.stem().string();
  ppoFile = basePath + ".ppx_" + extension;
  extension = lowerAscii(extension);
  ppoFileLower = basePath + ".ppx_" + extension;
}

std::vector<std::string> SrcPrep::buildArguments() const {
  std::vector<std::string> args;
  args.emplace_back("");
  args.emplace_back("@EdummyForX64");
  args.push_back("@F" + source);
  args.push_back("-I" + fs::path(source).parent_path().string() + "/;" + env.includeList);
  args.push_back("@D" + env.deskClientPath);
  args.push_back("@I" + invocationId);
  if (!besideSource) args.push_back("@O" + outputDir);
  args.insert(args.end(), std::begin(kSwitches), std::end(kSwitches));
  args.insert(args.end(), params.begin(), params.end());
  return args;
}

std::vector<std::string> SrcPrep::settingArguments(const EnvironmentInfo& env,
                                                   const std::vector<std::string>& params) {
  std::vector<std::string> args{"@D" + env.deskClientPath};
  args.insert(args.end(), std::begin(kSwitches), std::end(kSwitches));
  args.insert(args.end(), params.begin(), params.end());
  return args;
}

char** SrcPrep::argsToChar(const std::vector<std::string>& args) {
  char** out = new char*[args.size()];
  for (std::size_t i = 0; i < args.size(); ++i) {
    out[i] = new char[args[i].size() + 1];
    std::memcpy(out[i], args[i].c_str(), args[i].size() + 1);
  }
  return out;
}

void SrcPrep::freeArgs(char** args, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) delete[] args[i];
  delete[] args;
}

bool SrcPrep::Run() {
  const std::vector<std::string> args = buildArguments();
  char** argv = argsToChar(args);
  status = doPreProc(static_cast<int>(args.size()), argv);
  freeArgs(argv, args.size());
  return status == 0;
}

bool SrcPrep::ReadPPO() {
  ppoRead = ppoFile;
  std::ifstream in(ppoRead, std::ios::binary);
  if (!in) {
    ppoRead = ppoFileLower;
    in.open(ppoRead, std::ios::binary);
  }
  if (!in) {
    ppoRead.clear();
    logInfo("Srcprep - PPO File don't found.");
    error.setError(-1, -1, "Srcprep - PPO File don't found.");
    return false;
  }
  std::ostream out(&ppoStream);
  // Inserting an empty file sets failbit, which would swallow the line end.
  if (in.peek() != std::char_traits<char>::eof()) out << in.rdbuf();
  out << "\r\n";
  return true;
}

bool SrcPrep::ReadErrorFile() {
  std::ifstream in(getErrorFile(), std::ios::binary);
  if (!in) {
    logError("Srcprep - Can't read srcprep error.");
    error.setError(-1, -1, "Can't read srcprep return.");
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string firstLine = text.substr(0, text.find_first_of("\r\n"));

  if (firstLine.find('(') == std::string::npos || firstLine.find(')') == std::string::npos) {
    logError("Srcprep - Can't parse srcprep return:" + firstLine);
    error.setError(-1, -1, "Can't parse srcprep return.");
    return true;
  }
  int line = -1;
  std::string message;
  splitPositionMessage(firstLine, line, message);
  error.setError(line, 1, message);
  logInfo("Srcprep:" + source + " - " + firstLine);
  return true;
}

void SrcPrep::removePpo() { removeQuietly(ppoRead.empty() ? ppoFile : ppoRead); }

void SrcPrep::removeTmpFiles() {
  removeQuietly(getErrorFile());
  removeQuietly(ppoFile);
  if (ppoFileLower != ppoFile) removeQuietly(ppoFileLower);
}

int SrcPrepWarpper::redirectHandle = -1;
int SrcPrepWarpper::savedOutput = -1;

void SrcPrepWarpper::startRedirect() { redirectHandle = redirectOutPut(&savedOutput); }

void SrcPrepWarpper::stopRedirect() {
  if (redirectHandle < 0 && savedOutput < 0) return;
  restoreOutPut(redirectHandle, savedOutput);
  redirectHandle = -1;
  savedOutput = -1;
}

}  // namespace korvo::compile
