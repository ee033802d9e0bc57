// The preprocessing engine behind doPreProc: options parsed from the argument
// vector and the line-by-line processor. All state lives in the objects, so
// independent calls may run on different threads at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace srcprep {

struct Options {
  std::string source;                    // @F
  std::vector<std::string> includeDirs;  // -I, split on ";"
  std::string outputDir;                 // @O
  bool hasOutputDir = false;
  bool silent = false;                                       // /S
  std::vector<std::pair<std::string, std::string>> defines;  // /D name[=value]
};

Options parseArguments(int argc, char** argv);

// The whole content of a regular file; false for anything else (a FIFO or a
// device is refused without waiting on it) and when it cannot be read. *why,
// when given, says what was found instead of a regular file ("it is a FIFO,
// not a regular file"); it is empty when nothing was there or a read failed.
bool readWhole(const std::string& path, std::string& text, std::string* why = nullptr);

// Bounds of one preprocessing, so that a few lines of chained macros cannot
// run for hours or fill the memory. Reaching one is an error of the source.
// A macro whose replacement uses another macro nests one level deeper.
constexpr int kMaxExpansionDepth = 128;
// Bytes of replacement text scanned while expanding the macros of one source
// (every use counts, also of macros that end up empty).
constexpr std::size_t kMaxExpansionBytes = 32u * 1024u * 1024u;
// Bytes of preprocessed output of one source, included files and markers
// counted.
constexpr std::size_t kMaxOutputBytes = 32u * 1024u * 1024u;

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

  // Expands macros in one line of code, appending the result to `out`. False,
  // with the reason in `error`, when a bound above is reached.
  bool expandLine(const std::string& line, std::string& out, std::string& error);

 private:
  struct Cond {
    bool parentActive;
    bool active;
    bool seenElse;
    int line;
  };

  // Processes one file, appending its output to `out` (the whole output of
  // the source so far). `topLine` is the line of the top-level source that
  // (directly or through other includes) led here; 0 for the source itself.
  bool processFile(const std::string& path, const std::string& text, int depth, int topLine,
                   std::string& out, Failure& failure);
  // Appends the expansion of `text` to `out`. False, with `error` set, at a
  // bound.
  // `active` holds the macros being expanded (no macro expands inside itself).
  bool expand(std::string_view text, std::vector<const std::string*>& active, std::string& out,
              std::string& error);
  std::string findInclude(const std::string& name, const std::string& includerDir) const;
  // The real path of an include file found, when it lies below one of
  // roots_; empty when it does not (or cannot be resolved).
  std::string allowedInclude(const std::string& found) const;
  static void fail(Failure& failure, int topLine, int line, const std::string& path,
                   const std::string& message);

  const Options& options_;
  std::vector<std::string> roots_;  // real paths an include file must lie below
  std::map<std::string, std::string, std::less<>> macros_;
  std::size_t expansionBytes_ = 0;  // replacement text scanned so far
};

// Splits a file name into stem and extension (without the dot) the way the
// client derives its output names: from the last dot of the file name.
void splitName(const std::string& path, std::string& stem, std::string& extension);

bool isIdentStart(char c);
bool isIdentChar(char c);

}  // namespace srcprep
