#pragma once
// SrcPrep: one run of the preprocessor library on one source file, with the
// names of its output files, its argument vector, the reading of the
// preprocessed text (PPO) and of the error file, and the removal of both.
// SrcPrepWarpper: the library's standard-output redirection around a compilation.
#include <boost/asio/streambuf.hpp>
#include <string>
#include <vector>

#include "environment_info.h"
#include "error_collector.h"

namespace korvo::compile {

class SrcPrep {
 public:
  // A run to be made: derives the names. The library replaces or removes both
  // outputs itself, and every run gets names of its own, so nothing is deleted.
  SrcPrep(std::string source, EnvironmentInfo env, std::vector<std::string> params,
          std::string invocationId, std::string outputDir, bool besideSource);
  // Picks up the outputs of an earlier run in outputDir; deletes nothing.
  SrcPrep(std::string source, std::string outputDir, bool besideSource);

  void setSourceNamesInfos();
  std::vector<std::string> buildArguments() const;
  // The arguments that do not name a file of the run: what, besides the
  // source and the include folders, decides the preprocessor's output.
  static std::vector<std::string> settingArguments(const EnvironmentInfo& env,
                                                   const std::vector<std::string>& params);
  // A new array of new NUL-terminated copies (no terminating null entry);
  // release it with freeArgs.
  static char** argsToChar(const std::vector<std::string>& args);
  static void freeArgs(char** args, std::size_t count);

  // Runs the library; true when it returned 0.
  bool Run();
  // What the last Run returned (SRCPREP_OK, SRCPREP_ERROR, SRCPREP_IO_ERROR...).
  int getStatus() const { return status; }
  // Loads the PPO into ppoStream (as written, else with the lower-case
  // extension); on failure sets the error message.
  bool ReadPPO();
  // Parses the first line of the error file into the error message.
  bool ReadErrorFile();
  korvo::basic::MessageCompile getErrorMessage() const { return error; }
  // Deletes the PPO that ReadPPO read (as written when it read none). After a
  // successful run the PPO is the only output: the library removes the error file.
  void removePpo();
  // Deletes the error file and the PPO, those that exist; no existence checks.
  void removeTmpFiles();

  const std::string& getSource() const { return source; }
  const std::string& getOutputDir() const { return outputDir; }
  const std::string& getPpoFile() const { return ppoFile; }
  const std::string& getPpoFileLower() const { return ppoFileLower; }
  std::string getErrorFile() const { return basePath + ".erx_" + extension; }
  boost::asio::streambuf& getPpoStream() { return ppoStream; }

 private:
  std::string source;
  std::string invocationId;
  std::string extension;
  std::string basePath;
  korvo::basic::MessageCompile error;
  EnvironmentInfo env;
  std::vector<std::string> params;
  bool besideSource;
  boost::asio::streambuf ppoStream;
  std::string outputDir;
  std::string ppoFile;
  std::string ppoFileLower;
  std::string ppoRead;  // the file ReadPPO read, empty before
  int status = 0;
};

// Brackets preprocessing with the library's output redirection. The two values
// are process-wide; calls are never nested and come from one thread.
class SrcPrepWarpper {
 public:
  static void startRedirect();
  static void stopRedirect();

 private:
  static int redirectHandle;
  static int savedOutput;
};

}  // namespace korvo::compile
