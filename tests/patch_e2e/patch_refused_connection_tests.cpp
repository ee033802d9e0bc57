// Patch tasks whose connection never gets going: the task must still print its
// report and fail with 255, not end on a transport error.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "client_run.h"
#include "test_peer.h"
#include "test_support.h"

using patch_e2e::ClientFolder;
using patch_e2e::ClientRun;

namespace {

// One task under test: its name, shown in failure traces, and its command-line options, which may
// hold the placeholders below.
struct TaskCase {
  const char* name;
  std::vector<std::string> options;  // "OUT/" and "LIST" are replaced per test
};

const std::vector<TaskCase> kTasks = {
    {"diff", {"--masterDir", "/master", "--destPath", "OUT/"}},
    {"list", {"--originBuildPatch", "LIST", "--destPath", "OUT/"}},
    {"apply", {"--apply", "LIST"}},
};

// Takes the options by value so the shared kTasks table keeps its placeholders; "OUT/" becomes the
// client folder's root with a trailing slash and "LIST" the path of that folder's list.txt.
std::vector<std::string> resolve(const ClientFolder& folder, std::vector<std::string> options) {
  for (auto& o : options) {
    if (o == "OUT/") o = folder.root() + "/";
    if (o == "LIST") o = folder.file("list.txt");
  }
  return options;
}

// A loopback port with nothing listening on it.
int closedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free loopback port; the acceptor closes when the function
  // returns, so the port is left with no listener.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(PatchRefusedConnection, RefusedPortPrintsTheReport) {
  const int port = closedPort();
  for (const auto& task : kTasks) {
    SCOPED_TRACE(task.name);
    ClientFolder folder;
    plexa_test::writeFile(folder.file("list.txt"), "A.PRW\n");
    // With the connection refused, every task must still end with exit code 255 and a report whose
    // Message names the failed connect.
    const ClientRun r = folder.run(port, "ENV", resolve(folder, task.options));
    EXPECT_EQ(r.exitCode, 255) << r.raw;
    EXPECT_NE(r.task.find("\"Message\":\"Can't connect to server:\""), std::string::npos) << r.raw;
  }
}

TEST(PatchRefusedConnection, RefusedGreetingPrintsTheReason) {
  korvo::devserver::TestPeer::Options options;
  // The peer sends the greeting that makeGreeting(2) builds and then closes, so the client gets a
  // greeting but no session; the report must carry the reason text after the connect message.
  options.greeting = korvo::devserver::makeGreeting(2);
  options.closeAfterGreeting = true;
  korvo::devserver::TestPeer peer(options);
  for (const auto& task : kTasks) {
    SCOPED_TRACE(task.name);
    ClientFolder folder;
    plexa_test::writeFile(folder.file("list.txt"), "A.PRW\n");
    const ClientRun r = folder.run(peer.port(), "ENV", resolve(folder, task.options));
    EXPECT_EQ(r.exitCode, 255) << r.raw;
    EXPECT_NE(r.task.find("Can't connect to server:connections disabled."), std::string::npos)
        << r.raw;
  }
}

}  // namespace
