// The preprocessing engine behind doPreProc: options parsed from the argument
// vector and the line-by-line processor. All state lives in the objects, so
// independent calls may run on different threads at the same time.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace srcprep {

struct Options {
  std::string source;                    // @F
  std::vector<std::string> includeDirs;  // -I, split on ";"
  std::string outputDir;                 // @O
  bool hasOutputDir = false;
  bool silent = false;                   // /S
  std::vector<std::pair<std::string, std::string>> defines;  // /D name[=value]
};

Options parseArguments(int argc, char** argv);

// Where processing stopped: the line of the top-level source and the text.
struct Failure {
  int line = 0;
  std::string message;
};

class Preprocessor {
 public:
  explicit Preprocessor(const Options& options);

  // Preprocesses the file at `path` whose content is `text`. On success the
  // result is in `out`; on failure `failure` tells where and why.
  bool run(const std::string& path, const std::string& text, std::string& out, Failure& failure);

  // Expands macros in one line of code (exposed for the unit tests).
  std::string expandLine(const std::string& line) const;

 private:
  struct Cond {
    bool parentActive;
    bool active;
    bool seenElse;
    int line;
  };

  // Processes one file. `topLine` is the line of the top-level source that
  // (directly or through other includes) led here; 0 for the source itself.
  bool processFile(const std::string& path, const std::string& text, int depth, int topLine,
                   std::string& out, Failure& failure);
  std::string expand(const std::string& text, std::set<std::string>& active) const;
  std::string findInclude(const std::string& name, const std::string& includerDir) const;
  static void fail(Failure& failure, int topLine, int line, const std::string& path,
                   const std::string& message);

  const Options& options_;
  std::map<std::string, std::string> macros_;
};

// Splits a file name into stem and extension (without the dot) the way the
// client derives its output names: from the last dot of the file name.
void splitName(const std::string& path, std::string& stem, std::string& extension);

bool isIdentStart(char c);
bool isIdentChar(char c);

}  // namespace srcprep
