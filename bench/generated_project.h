#pragma once
// The generated project of the benchmarks: N sources in folders of a hundred
// (src/modK/I<i>.prw), each a user function I<i> that includes
// include/common.ch, one in a hundred include/other.ch as well, and one in
// ten has an unused local variable (a warning).
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bench::generated {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline bool includesOther(int i) { return i % 100 == 0; }
inline bool hasWarning(int i) { return i % 10 == 0; }
inline std::string sourceName(int i) { return "I" + std::to_string(i) + ".prw"; }

inline std::string sourceText(int i) {
  std::string text = "#include \"common.ch\"\n";
  if (includesOther(i)) text += "#include \"other.ch\"\n";
  text += "\nUser Function I" + std::to_string(i) + "()\n   Local nValue := COMMON_VALUE + " +
          std::to_string(i) + "\n";
  if (hasWarning(i)) text += "   Local cUnused := \"x\"\n";
  if (includesOther(i)) text += "   nValue += OTHER_VALUE\n";
  text += "   ConOut(COMMON_NAME)\nReturn nValue\n";
  return text;
}

inline std::string otherText(int value) {
  return "#define OTHER_VALUE " + std::to_string(value) + "\n";
}

inline void generateProject(const fs::path& root, int sources) {
  fs::create_directories(root / "include");
  writeText(root / "include" / "common.ch",
            "#define COMMON_VALUE 42\n#define COMMON_NAME \"bench\"\n");
  writeText(root / "include" / "other.ch", otherText(1));
  // The project's root for the build record: paths below it are recorded
  // relative to it, the include folder beside src/ among them.
  writeText(root / ".plexac", "incremental = true\n");
  for (int i = 0; i < sources; ++i) {
    const fs::path dir = root / "src" / ("mod" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    writeText(dir / sourceName(i), sourceText(i));
  }
}

}  // namespace bench::generated
