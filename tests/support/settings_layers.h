#pragma once
// Where a setting is taken from when several places give it: the command line
// (for plexac-lsp, the client's initializationOptions) before PLEXAC_*, before
// the .plexac file. A variable that is set but empty, and an empty value in
// the project file, count as not set. plexac and plexac-lsp take their
// settings through the same library and must agree, so both test this table.
#include <map>
#include <string>
#include <vector>

namespace plexa_test {

enum class Layer { kTop, kVariable, kFile, kNone };

// What one layer gives for a key: nothing, an empty value, or a value.
enum class Given { kNothing, kEmpty, kValue };

struct LayeringCase {
  const char* name;
  Given top;
  Given variable;
  Given file;
  Layer wins;  // kNone: the setting is not set
};

// The value a layer gives for a key: a port for the port, an absolute folder
// (usable as an include folder) for the others.
inline std::string layerValue(const std::string& key, Layer layer) {
  const char* const names[] = {"top", "variable", "file"};
  if (key == "port") return std::to_string(1001 + static_cast<int>(layer));
  return std::string("/") + names[static_cast<int>(layer)] + "-" + key;
}

// An empty value for the top layer is left out: the command line and the
// client each have rules of their own for it.
inline std::vector<LayeringCase> layeringCases() {
  const Given no = Given::kNothing, empty = Given::kEmpty, yes = Given::kValue;
  return {
      {"all three", yes, yes, yes, Layer::kTop},
      {"top and variable", yes, yes, no, Layer::kTop},
      {"top and file", yes, no, yes, Layer::kTop},
      {"top alone", yes, no, no, Layer::kTop},
      {"variable and file", no, yes, yes, Layer::kVariable},
      {"variable alone", no, yes, no, Layer::kVariable},
      {"file alone", no, no, yes, Layer::kFile},
      {"top over an empty variable", yes, empty, yes, Layer::kTop},
      {"empty variable over the file", no, empty, yes, Layer::kFile},
      {"empty variable alone", no, empty, no, Layer::kNone},
      {"variable over an empty value in the file", no, yes, empty, Layer::kVariable},
      {"empty value in the file", no, no, empty, Layer::kNone},
      {"empty variable and empty value in the file", no, empty, empty, Layer::kNone},
      {"nothing anywhere", no, no, no, Layer::kNone},
  };
}

// What each layer is given for a case, for the keys named, with the name of
// each key's variable.
struct LayeredInputs {
  std::map<std::string, std::string> top;
  std::map<std::string, std::string> variables;
  std::string fileText;  // the project file; none when the case gives it nothing
};

inline LayeredInputs layeredInputs(const LayeringCase& c, const std::vector<std::string>& keys,
                                   std::string (*variableOf)(const std::string&)) {
  LayeredInputs in;
  for (const std::string& key : keys) {
    if (c.top == Given::kValue) in.top[key] = layerValue(key, Layer::kTop);
    if (c.variable != Given::kNothing)
      in.variables[variableOf(key)] =
          c.variable == Given::kEmpty ? "" : layerValue(key, Layer::kVariable);
    if (c.file != Given::kNothing)
      in.fileText +=
          key + " =" + (c.file == Given::kEmpty ? "" : " " + layerValue(key, Layer::kFile)) + "\n";
  }
  return in;
}

}  // namespace plexa_test
