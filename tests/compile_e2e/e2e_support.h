#pragma once
// Running plexac for the compile tests: the devserver in a fresh folder, the
// client's report taken out of its output and parsed as JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error_collector.h"
#include "test_support.h"
#include "tmpfs_mount.h"

namespace compile_e2e {

// plexa-devserver with the example configuration (or `configText` when given)
// in `dir`, on a free port. Its log (standard error) goes to dir/devserver.log.
class DevServer {
 public:
  explicit DevServer(const std::string& dir, const std::vector<std::string>& extraArgs = {},
                     const std::string& configText = "");
  int port() const { return port_; }
  // The server's log so far, one record a line ("[time] [conn N] compile NAME ok", ...).
  std::string log() const;
  // The objects in the RPO of an environment: name and content, by name.
  std::map<std::string, std::string> rpo(const std::string& environment = "ENVIRONMENT") const;
  // The checksum the RPO keeps for each object (the one the client sent), by name.
  std::map<std::string, std::uint32_t> rpoChecksums(
      const std::string& environment = "ENVIRONMENT") const;

 private:
  std::unique_ptr<plexa_test::ChildProcess> process_;
  std::string config_;
  std::string logFile_;
  int port_ = 0;
};

struct ClientRun {
  plexa_test::ProcessResult result;
  std::string beforeReport;  // task output between the banners and the report
  std::string reportText;
  // Messages of the report by key.
  std::map<std::string, std::vector<korvo::basic::MessageCompile>> report;
  bool reportParsed = false;
};

// The command line of plexac against server:port with the login and `task`.
std::vector<std::string> clientArgv(int port, const std::vector<std::string>& task,
                                    const std::string& user = "builder",
                                    const std::string& password = "secret",
                                    const std::string& server = "127.0.0.1");

// Runs plexac with TMPDIR=tmpDir against server:port; `task` holds the task
// options. The user and password are those of the example configuration.
// `env` sets (or, empty, removes) further variables of the run.
ClientRun runClient(int port, const std::string& tmpDir, const std::vector<std::string>& task,
                    const std::string& user = "builder", const std::string& password = "secret",
                    const std::string& server = "127.0.0.1",
                    const std::map<std::string, std::string>& env = {});

// A 1 MiB tmpfs mounted on the existing folder `mountPoint` and filled to the
// last block, for the life of the object. Mounting needs root: where it is not
// possible, mounted() is false and why() says so (the test skips).
class FullTmpfs {
 public:
  explicit FullTmpfs(const std::string& mountPoint);
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;
  bool mounted() const { return mount_.mounted(); }
  const std::string& why() const { return mount_.why(); }

 private:
  plexa_test::TmpfsMount mount_;
};

// Parses a report text; false when it is not valid.
bool parseReport(const std::string& json,
                 std::map<std::string, std::vector<korvo::basic::MessageCompile>>& out);

}  // namespace compile_e2e
