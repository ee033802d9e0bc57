#pragma once
// Running the real client for the patch and test-case end-to-end tests: each
// test gets a fresh folder whose "tmp" subfolder is the client's TMPDIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace patch_e2e {

constexpr const char* kBanner =
    "Welcome to Trovel PlexaDazuRezerezrC(Beta)...\nValidating the parameters...\n";
constexpr const char* kClosing = "\nEnd\n";

struct ClientRun {
  int exitCode = -1;
  std::string task;  // standard output between the banners and the closing "End"
  std::string raw;
};

class ClientFolder {
 public:
  ClientFolder();
  const std::string& root() const { return dir_.path(); }
  // The client's temporary directory (TMPDIR), with a trailing slash.
  std::string clientTmp() const { return dir_.path() + "/tmp/"; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs plexac against 127.0.0.1:port for environment env with the extra options.
  ClientRun run(int port, const std::string& env, const std::vector<std::string>& options) const;

 private:
  plexa_test::TempDir dir_;
};

// The JSON report holding exactly one NOSOURCE entry.
std::string singleEntryJson(int line, const std::string& message);

}  // namespace patch_e2e
