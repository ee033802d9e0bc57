#pragma once
// PatchManager: the patch tasks of the client. It builds a patch on the server
// (from a list of programs or against a master RPO) and copies it into a local
// folder, and it uploads, validates and applies a local patch file.
#include <string>
#include <vector>

#include "environment_info.h"
#include "korvo_connection_manager.h"

namespace korvo::lib_base {

// Lines of a text file. Every CR byte is dropped and the text is split at every
// LF without merging, so a final line end yields an empty last line and an
// empty file yields one empty line. A file that cannot be opened yields no line.
std::vector<std::string> fileTxtToVector(const std::string& path);

class PatchManager : public KorvoConnectionManager {
 public:
  explicit PatchManager(korvo::compile::EnvironmentInfo env);

  // Patch of the programs named, one per line, in the local list file. Prints
  // the success line or the JSON report; returns 0 or -1.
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
};

}  // namespace korvo::lib_base
