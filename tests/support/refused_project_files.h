#pragma once
// The project files (.plexac) that plexac refuses, each with a part of the
// reason it gives. plexac-lsp reads project files with the same library and
// must refuse the same files for the same reasons, so both test this table.
#include <string>
#include <vector>

namespace plexa_test {

struct RefusedProjectFile {
  std::string text;
  std::string why;  // a part of the reason
};

inline std::vector<RefusedProjectFile> refusedProjectFiles() {
  return {
      {"server = s\npassword = secret\n", "holds a password, which it must not"},
      {"sever = s\n",
       "unknown key \"sever\"; the keys are server, port, environment, user, build, include, "
       "incremental."},
      {"[main]\nserver = s\n", "has a section [main] on line 1"},
      {"[plexac]\nserver = h\n", "has a section [plexac]"},
      {"server = s\n\n[late]\n", "has a section [late] on line 3"},
      {"server = s\n  [indented]\nport = 1\n", "has a section [indented] on line 2"},
      {"server = a\nserver = b\n", "is not valid, line 2: the key \"server\" is given twice."},
      {"just words\n", "is not valid, line 1: \"key = value\" is expected."},
      {" = value\n", "is not valid, line 1: a key is expected"},
      // No comments after a value, and ';' separates include folders only.
      {"server = s # test server\n", "line 1: the value of server holds a '#'"},
      {"port = 1\nserver = s ; test server\n", "line 2: the value of server holds a ';'"},
      {"include = a;b # two\n", "line 1: the value of include holds a '#'"},
      // One byte above the limit of 64 KiB.
      {std::string(65536 + 1, '\n'), "is larger than 65536 bytes"},
  };
}

}  // namespace plexa_test
