/*
 * Starts the plexac client as a child process in the test's own folder, with TMPDIR pointed at
 * that folder's "tmp" subfolder, and waits up to 60 seconds. It then checks that standard output
 * is framed by the fixed banner and the closing "End", and keeps what lies between as the task's
 * output. singleEntryJson builds the one-entry NOSOURCE report that the client prints for a failed
 * task.
 */
#include "client_run.h"

#include <filesystem>

namespace patch_e2e {

ClientFolder::ClientFolder() { std::filesystem::create_directories(dir_.path() + "/tmp"); }

ClientRun ClientFolder::run(int port, const std::string& env,
                            const std::vector<std::string>& options) const {
  // The connection and login options come first and the test's options are appended after
  // "--password".
  std::vector<std::string> argv = {
      PLEXAC_BIN, "--server", "127.0.0.1",  "--port", std::to_string(port), "--enviroment", env,
      "--user",   "admin",    "--password", "secret"};
  argv.insert(argv.end(), options.begin(), options.end());
  const plexa_test::ProcessResult r = plexa_test::runProcess(
      argv, {{"TMPDIR", dir_.path() + "/tmp"}}, std::chrono::seconds(60), dir_.path());
  ClientRun out;
  out.raw = r.out;
  // A run that timed out is given -2, so it never matches a real exit status.
  out.exitCode = r.timedOut ? -2 : r.exitCode;
  EXPECT_FALSE(r.timedOut) << "plexac did not end";
  EXPECT_EQ(r.err, "") << "plexac wrote to standard error";
  const std::string banner = kBanner;
  const std::string closing = kClosing;
  // The output must start with kBanner, be long enough to hold both frames and end with kClosing.
  // For example, banner + "OK" + "\nEnd\n" gives task "OK". Otherwise task stays empty and the
  // test fails.
  if (r.out.compare(0, banner.size(), banner) == 0 &&
      r.out.size() >= banner.size() + closing.size() &&
      r.out.compare(r.out.size() - closing.size(), closing.size(), closing) == 0) {
    out.task = r.out.substr(banner.size(), r.out.size() - banner.size() - closing.size());
  } else {
    ADD_FAILURE() << "unexpected output frame: " << r.out;
  }
  return out;
}

std::string singleEntryJson(int line, const std::string& message) {
  // The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
  return "{\"msgs\":[{\"Key\":\"NOSOURCE\",\"Value\":[{\"Line\":" + std::to_string(line) +
         ",\"Column\":0,\"Type\":0,\"Message\":\"" + message + "\"}]}]}";
}

}  // namespace patch_e2e
