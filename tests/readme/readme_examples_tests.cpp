// Runs the example command lines of README.md and compares their output with
// the README's output lines. The convention (described in the README's
// Development section): in a ```sh block, a line starting with "$ " is a
// command (continued on the next line when it ends in a backslash); the lines
// after it, up to the next command or the end of the block, are its output,
// standard output and standard error together; a line "..." stands for any
// number of lines. A command ending in "&" starts a program in the background;
// its first output line is its output. Blocks without commands are not run.
//
// Every command runs in document order in one bash session, in a fresh copy of
// the source tree whose build/ is this build tree, with a fresh TMPDIR. Only
// what changes from run to run is normalised: the port of a background
// program started with --port N (it gets a free port; later commands reach it
// through their own --port N, and the port it got reads as N in the output),
// the run's TMPDIR (reads as /tmp) and the order of the keys of a JSON report.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct Example {
  int line = 0;         // line of the command in README.md
  std::string command;  // without "$ " and without a final "&"
  bool background = false;
  std::vector<std::string> expected;  // output lines
};

std::vector<Example> parseExamples(const std::string& markdown) {
  std::vector<Example> examples;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  bool inSh = false;
  bool inFence = false;
  bool continued = false;
  Example* current = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (boost::algorithm::starts_with(line, "```")) {
      inSh = !inFence && boost::algorithm::trim_copy(line.substr(3)) == "sh";
      inFence = !inFence;
      current = nullptr;
      continued = false;
      continue;
    }
    if (!inSh) continue;
    if (continued) {
      current->command += "\n" + line;
    } else if (boost::algorithm::starts_with(line, "$ ")) {
      examples.push_back(Example{number, line.substr(2), false, {}});
      current = &examples.back();
    } else if (current) {
      current->expected.push_back(line);
      continue;
    } else {
      continue;  // text of a block before its first command
    }
    continued = !current->command.empty() && current->command.back() == '\\';
    if (!continued) {
      std::string& c = current->command;
      boost::algorithm::trim_right(c);
      if (!c.empty() && c.back() == '&' && (c.size() < 2 || c[c.size() - 2] != '&')) {
        c.pop_back();
        boost::algorithm::trim_right(c);
        current->background = true;
      }
    }
  }
  return examples;
}

// {"msgs":[A,B,...]} with its entries sorted. An entry starts with {"Key": and
// that text cannot occur inside a JSON string, whose quotes are escaped.
std::string sortedReport(const std::string& line) {
  const std::string head = "{\"msgs\":[", tail = "]}", separator = ",{\"Key\":";
  if (!boost::algorithm::starts_with(line, head) || !boost::algorithm::ends_with(line, tail))
    return line;
  const std::string body = line.substr(head.size(), line.size() - head.size() - tail.size());
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t at = body.find(separator); at != std::string::npos;
       at = body.find(separator, at + 1)) {
    entries.push_back(body.substr(start, at - start));
    start = at + 1;
  }
  entries.push_back(body.substr(start));
  std::sort(entries.begin(), entries.end());
  return head + boost::algorithm::join(entries, ",") + tail;
}

// Expected lines against actual ones; "..." matches any run of lines.
bool linesMatch(const std::vector<std::string>& want, std::size_t w,
                const std::vector<std::string>& got, std::size_t g) {
  if (w == want.size()) return g == got.size();
  if (want[w] == "...") {
    for (std::size_t skip = g; skip <= got.size(); ++skip) {
      if (linesMatch(want, w + 1, got, skip)) return true;
    }
    return false;
  }
  return g < got.size() && sortedReport(want[w]) == sortedReport(got[g]) &&
         linesMatch(want, w + 1, got, g + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (!from.empty()) boost::algorithm::replace_all(text, from, to);
  return text;
}

// Replaces the number `from` where it stands as a whole number.
std::string replaceNumber(const std::string& text, const std::string& from, const std::string& to) {
  std::string result;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos && !from.empty();
       at = text.find(from, at + 1)) {
    const std::size_t end = at + from.size();
    if ((at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]))) ||
        (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))) {
      continue;
    }
    result += text.substr(done, at - done) + to;
    done = end;
  }
  return result + text.substr(done);
}

// A copy of the source tree: the files git knows of (tracked or not ignored),
// or, outside a git checkout, everything but .git and build folders.
void copySourceTree(const fs::path& source, const fs::path& target) {
  const auto listed = plexa_test::runProcess(
      {"git", "-C", source.string(), "ls-files", "--cached", "--others", "--exclude-standard"}, {},
      std::chrono::seconds(60));
  if (listed.exitCode == 0 && !listed.out.empty()) {
    for (const auto& name : splitLines(listed.out)) {
      if (!fs::is_regular_file(source / name)) continue;  // removed but not yet committed
      fs::create_directories((target / name).parent_path());
      fs::copy_file(source / name, target / name);
    }
    return;
  }
  for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
    const fs::path rel = it->path().lexically_relative(source);
    if (fs::is_directory(it->path()) &&
        (rel == ".git" || fs::exists(it->path() / "CMakeCache.txt"))) {
      it.disable_recursion_pending();
    } else if (fs::is_directory(it->path())) {
      fs::create_directories(target / rel);
    } else if (fs::is_regular_file(it->path())) {
      fs::copy_file(it->path(), target / rel);
    }
  }
}

// Ends the programs the examples left running in the background.
struct BackgroundPrograms {
  std::string pidFile;
  ~BackgroundPrograms() {
    std::ifstream in(pidFile);
    for (long pid = 0; in >> pid;) {
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
};

std::string readmePortVariable(const std::string& port) { return "README_PORT_" + port; }

}  // namespace

TEST(Readme, ExamplesRunAsWritten) {
  const std::string readme = plexa_test::readFile(std::string(SOURCE_DIR) + "/README.md");
  const std::vector<Example> examples = parseExamples(readme);
  ASSERT_FALSE(examples.empty()) << "README.md has no ```sh block with \"$ \" command lines";

  plexa_test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "plexac";
  const fs::path out = fs::path(dir.path()) / "out";
  const std::string tmpDir = dir.path() + "/tmp";
  fs::create_directories(root);
  fs::create_directories(out);
  fs::create_directories(tmpDir);
  copySourceTree(SOURCE_DIR, root);
  fs::create_directory_symlink(BINARY_DIR, root / "build");
  BackgroundPrograms background{(out / "pids").string()};

  // One bash session; each command's output goes to out/N.out.
  const std::regex portOption("--port ([0-9]+)");
  std::vector<std::string> startedPorts;
  std::ostringstream script;
  script << "cd '" << root.string() << "' || exit 1\n"
         << "trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n"
         << "first_line() {\n"
         << "  for _ in $(seq 1 200); do\n"
         << "    [ -f \"$1\" ] && [ \"$(wc -l < \"$1\")\" -ge 1 ] && break\n"
         << "    sleep 0.1\n"
         << "  done\n"
         << "  head -n 1 \"$1\"\n"
         << "}\n";
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const Example& e = examples[i];
    const std::string file = (out / (std::to_string(i) + ".out")).string();
    std::string command = e.command;
    if (e.background) {
      std::smatch m;
      const bool hasPort = std::regex_search(command, m, portOption);
      const std::string port = hasPort ? m[1].str() : "";
      if (hasPort) command = std::regex_replace(command, portOption, "--port 0");
      script << command << " > '" << file << ".bg' 2>&1 &\n"
             << "echo $! >> '" << (out / "pids").string() << "'\n"
             << "first_line '" << file << ".bg' > '" << file << "'\n";
      if (hasPort) {
        script << readmePortVariable(port) << "=$(sed -n 's/.*[^0-9]\\([0-9][0-9]*\\)$/\\1/p' '"
               << file << "')\n"
               << "echo " << port << " \"$" << readmePortVariable(port) << "\" >> '"
               << (out / "ports").string() << "'\n";
        startedPorts.push_back(port);
      }
    } else {
      for (const auto& port : startedPorts) {
        command =
            replaceAll(command, "--port " + port, "--port ${" + readmePortVariable(port) + "}");
      }
      script << "{ " << command << "\n} > '" << file << "' 2>&1 < /dev/null\n";
    }
  }
  script << "exit 0\n";
  plexa_test::writeFile((out / "run.sh").string(), script.str());

  const auto run = plexa_test::runProcess({"/bin/bash", (out / "run.sh").string()},
                                          {{"TMPDIR", tmpDir},
                                           {"TMP", ""},
                                           {"TEMP", ""},
                                           {"TEMPDIR", ""},
                                           {"LD_LIBRARY_PATH", ""},
                                           {"PLEXAC_PASSWORD", ""},
                                           {"PLEXAC_TIMEOUT", ""},
                                           {"PLEXAC_SERVER_FILES", ""}},
                                          std::chrono::seconds(240));
  ASSERT_FALSE(run.timedOut) << "the README examples did not end within 240 s";
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "") << "errors of the shell that ran the examples";

  std::vector<std::pair<std::string, std::string>> ports;  // port it got -> port in the README
  {
    std::ifstream in((out / "ports").string());
    for (std::string readmePort, actual; in >> readmePort >> actual;)
      ports.emplace_back(actual, readmePort);
  }
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const Example& e = examples[i];
    const std::string file = (out / (std::to_string(i) + ".out")).string();
    std::string text = plexa_test::fileExists(file) ? plexa_test::readFile(file) : "";
    text = replaceAll(text, tmpDir, "/tmp");
    for (const auto& [actual, readmePort] : ports) text = replaceNumber(text, actual, readmePort);
    const std::vector<std::string> got = splitLines(text);
    EXPECT_TRUE(linesMatch(e.expected, 0, got, 0))
        << "README.md line " << e.line << ": $ " << e.command << (e.background ? " &" : "")
        << "\n--- README:\n"
        << boost::algorithm::join(e.expected, "\n") << "\n--- output:\n"
        << text;
  }
}
