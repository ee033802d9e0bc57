#pragma once
// PatchManager: the patch tasks of the client, on the connection it holds. It
// builds a patch on the server (from a list of programs or against a master
// RPO) and copies it into a local folder, and it uploads, validates and
// applies a local patch file. Its outcome goes to the report sink.
#include <string>
#include <vector>

#include "connection.h"
#include "environment_info.h"
#include "report_sink.h"

namespace korvo::lib_base {

// Lines of a text file. Every CR byte is dropped and the text is split at every
// LF without merging, so a final line end yields an empty last line and an
// empty file yields one empty line. A file that cannot be opened yields no line.
std::vector<std::string> fileTxtToVector(const std::string& path);

class PatchManager {
 public:
  // Both must outlive the task. A patch build writes the patch into the
  // environment record's pathPatchBuild.
  PatchManager(Connection& connection, korvo::basic::ReportSink& sink);

  // Patch of the programs named, one per line, in the local list file. The
  // sink receives the success line or the report; returns 0 or -1.
  int build(const std::string& listFile);
  // Patch of everything that differs from the master RPO (a server path).
  int buildRpoDiff(const std::string& masterRpo);
  // Uploads the local patch file, validates it and applies it to the RPO.
  int apply(const std::string& patchFile);
  // Asks the server whether the patch at the server path is valid.
  bool valid(const std::string& serverPath);

 private:
  // Shared body of build and buildRpoDiff: login, generation, fetch, final
  // copy, close and the printed outcome. A list build passes its list file.
  int generate(const std::string& masterRpo, const std::string* listFile);
  // The steps between login and close; names are sent only for a list build.
  int generateSteps(const std::string& masterRpo, const std::vector<std::string>* names);

  Connection& connection_;
  korvo::basic::ReportSink& sink_;
  const korvo::compile::EnvironmentInfo& env;
};

}  // namespace korvo::lib_base
