// Patch transfer rates through plexa-devserver on loopback.
//
//   patch_transfer_bench [megabytes=50] [rounds=3]
//
// Seeds an environment of a private plexa-devserver with objects of the given
// total size, then per round: generates a patch from them, fetches it into the
// client (the server writes into the client's files), uploads it to a second
// environment (the server reads the client's file) and applies it there. The
// fetch is timed once per receive piece size of the client, and the CPU time
// of client and server is shown for the fetch and the upload. For comparison
// the same run measures the raw loopback TCP rate of a plain socket pair (one
// stream, and ask/answer in the file service's piece sizes) and the client
// alone against the scripted test peer, which does no work between pieces.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appserver_ini.h"
#include "config.h"
#include "fd.h"
#include "korvo_connection_manager.h"
#include "log.h"
#include "loopback_exchange.h"
#include "messages_patch.h"
#include "patch_transfer.h"
#include "rpo_store.h"
#include "sealing.h"
#include "state.h"
#include "test_peer.h"
#include "unique_dir.h"

using korvo::lib_base::fileCopy;
using korvo::lib_base::getTemporaryServerDir;
using korvo::lib_base::sendPatchToClientTemp;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds (user + system) used so far by this process and by another one.
double ownCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}
double processCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the calling thread.
double threadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::size_t bytes, double secs) { return bytes / 1e6 / secs; }

// One plain TCP transfer of `bytes` over 127.0.0.1 with 64 KiB reads and writes.
double rawLoopbackSeconds(std::size_t bytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread writer([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::vector<char> block(65536, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(block.size(), bytes - sent);
      asio::write(s, asio::buffer(block.data(), n));
      sent += n;
    }
  });
  tcp::socket reader(io);
  const auto start = Clock::now();
  reader.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::vector<char> block(65536);
  for (std::size_t got = 0; got < bytes;) got += reader.read_some(asio::buffer(block));
  const double secs = seconds(Clock::now() - start);
  writer.join();
  return secs;
}

// Request-and-answer transfer of `bytes`: asks of 32 bytes, answers of
// `chunk` bytes. This is the pattern of the file service (one answer per
// server request) without any message handling.
double rawPingPongSeconds(std::size_t bytes, std::size_t chunk) {
  return bench::loopbackExchangeSeconds(std::vector<char>(32, 'q'), std::vector<char>(chunk, 'x'),
                                        (bytes + chunk - 1) / chunk);
}

// plexa-devserver as a child process; its port is read from its first line.
class Server {
 public:
  explicit Server(const std::string& config) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    korvo::fd::Fd readEnd(out[0]);
    korvo::fd::Fd writeEnd(out[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both ends close on exec; only the copy on 1 stays.
      ::dup2(*writeEnd, 1);
      ::execl(DEVSERVER_BIN, DEVSERVER_BIN, "--config", config.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    writeEnd.close();
    std::string line;
    char c;
    while (::read(*readEnd, &c, 1) == 1 && c != '\n') line += c;
    out_ = std::move(readEnd);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("plexa-devserver did not start");
    port_ = line.substr(colon + 1);
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // The server's standard output, kept open so that it never writes into a closed pipe.
  korvo::fd::Fd out_;
  std::string port_;
};

// A connection that exposes the individual steps of the patch tasks.
class Client : public korvo::lib_base::KorvoConnectionManager {
 public:
  using KorvoConnectionManager::KorvoConnectionManager;

  bool generate(const std::string& serverDir, std::vector<std::string>* names) {
    if (!startBuild(3, 0, env.environment)) return false;
    korvo::lib_base::MessageDbgGenPatch request(component(), "", serverDir);
    request.setNames(names);
    sendMessage(&request);
    endBuild();
    return request.status;
  }
  bool applyAt(const std::string& serverPath) {
    if (!startBuild(3, 0, env.environment)) return false;
    korvo::lib_base::MessageDbgApplyPatch request(component(), env.environment, serverPath, false);
    sendMessage(&request);
    endBuild();
    return request.status;
  }
};

korvo::compile::EnvironmentInfo environment(const std::string& port, const std::string& name) {
  korvo::compile::EnvironmentInfo env;
  env.server = "127.0.0.1";
  env.port = port;
  env.environment = name;
  env.user = "admin";
  env.serverVersion = "131227A";
  env.passwordCipher = korvo::sealText("", korvo::passwordPassPhrase());
  return env;
}

void require(bool ok, const std::string& what, korvo::lib_base::KorvoConnectionManager& c) {
  if (!ok) throw std::runtime_error(what + " failed: " + c.getCollectorJson());
}

// The client alone: the scripted peer stands in for the server and sends or
// requests the file in the same pieces as plexa-devserver (16 KiB writes,
// 32 KiB reads), with no work of its own between the pieces.
void clientAloneRates(const std::string& file, std::size_t size, double& fetch, double& upload,
                      double& fetchCpu, double& uploadCpu) {
  using namespace korvo::devserver;
  std::string content(size, 'z');
  TestPeer peer;
  peer.autoReply(0x8446, BodyWriter().string("T"));
  Exchange& sendPatch = peer.on(0x8444).serverRequest(fileCreateRequest("l:" + file));
  // Client file handles count from 1 per process; this runs before any other
  // file of the process is registered, so the create gets 1 and the open 2.
  const int handle = 1;
  for (std::size_t at = 0; at < size; at += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, size - at);
    sendPatch.serverRequest(
        fileWriteRequest(handle, Bytes(content.begin() + at, content.begin() + at + n)));
  }
  sendPatch.serverRequest(fileCloseRequest(handle)).reply(BodyWriter().byte(1));

  Exchange& copy = peer.on(0x8447).serverRequest(fileOpenRequest("l:" + file));
  for (std::size_t at = 0; at <= size; at += 32768)
    copy.serverRequest(fileReadRequest(handle + 1, 32768));
  copy.serverRequest(fileCloseRequest(handle + 1)).reply(BodyWriter().byte(1));

  korvo::lib_base::KorvoConnectionManager client(environment(std::to_string(peer.port()), "ENV"));
  if (!client.startAndCheckAdmin()) throw std::runtime_error("peer login failed");
  double c0 = threadCpu();
  auto t0 = Clock::now();
  if (!sendPatchToClientTemp(client, "ENV", 3, "\\T", fs::path(file).parent_path().string() + "/"))
    throw std::runtime_error("peer fetch failed");
  fetch = mbps(size, seconds(Clock::now() - t0));
  fetchCpu = threadCpu() - c0;
  if (fs::file_size(file) != size) throw std::runtime_error("peer fetch wrote a wrong size");
  c0 = threadCpu();
  t0 = Clock::now();
  if (!fileCopy(client, "ENV", file, "T\\x.ptm", false))
    throw std::runtime_error("peer upload failed");
  upload = mbps(size, seconds(Clock::now() - t0));
  uploadCpu = threadCpu() - c0;
  client.close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::size_t objectSize = 1 << 20;

  const fs::path root = plexa_test::makeUniqueDir("plexa-bench-");
  fs::create_directories(root / "client");
  ::setenv("TMPDIR", (root / "client").c_str(), 1);
  korvo::initLogging();
  // The bench's connections log in every time; the store only gets its file.
  korvo::basic::State state;
  state.init();

  try {
    const std::string config = (root / "devserver.ini").string();
    {
      std::ofstream ini(config);
      ini << "[general]\ndatadir = " << (root / "data").string()
          << "\ntmpdir = tmp\nservertype = PLEXA\n";
      for (const char* env : {"SOURCE", "TARGET"})
        ini << "[env:" << env << "]\nRpoDB = top\nRpoLanguage = portuguese\nRpoVersion = 120\n";
      ini << "[admin:admin]\npasswordHash =\n";
    }
    const korvo::devserver::DevConfig cfg = korvo::devserver::loadConfig(config);
    std::vector<std::string> names;
    {
      const auto* source = cfg.findEnvironment("SOURCE");
      fs::create_directories(source->folder);
      korvo::devserver::RpoStore store(source->rpoFile(), true);
      std::string content(objectSize, '\0');
      unsigned state = 12345;
      for (std::size_t i = 0; i < megabytes; ++i) {
        for (auto& ch : content)
          ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
        names.push_back("OBJ" + std::to_string(i) + ".PRW");
        store.put({names.back(), korvo::devserver::ObjectKind::Source,
                   static_cast<std::uint32_t>(i), 46000.0, content});
      }
    }

    Server server(config);
    const std::string clientDir = (root / "client").string() + "/";
    std::printf("patch of %zu objects of %zu bytes, %d rounds\n", names.size(), objectSize, rounds);

    double rawBest = 0;
    for (int r = 0; r < rounds; ++r)
      rawBest = std::max(rawBest,
                         mbps(megabytes * objectSize, rawLoopbackSeconds(megabytes * objectSize)));
    std::printf("raw loopback TCP:                %8.1f MB/s (best of %d)\n", rawBest, rounds);
    // The upload asks for 32 KiB pieces: its own floor is that ask/answer rate.
    double rawAsk32k = 0;
    for (std::size_t chunk : {16384u, 32768u}) {
      double best = 0;
      for (int r = 0; r < rounds; ++r)
        best = std::max(
            best, mbps(megabytes * objectSize, rawPingPongSeconds(megabytes * objectSize, chunk)));
      std::printf("raw loopback ask/answer %5zu B: %8.1f MB/s\n", chunk, best);
      if (chunk == 32768u) rawAsk32k = best;
    }

    double aloneFetch = 0, aloneUpload = 0, aloneFetchCpu = 0, aloneUploadCpu = 0;
    clientAloneRates(clientDir + "alone.ptm", megabytes * objectSize, aloneFetch, aloneUpload,
                     aloneFetchCpu, aloneUploadCpu);
    fs::remove(clientDir + "alone.ptm");
    std::printf("client alone, fetch (peer writes): %6.1f MB/s  (%.2f of raw)\n", aloneFetch,
                aloneFetch / rawBest);
    std::printf(
        "client alone, upload (peer reads): %6.1f MB/s  (%.2f of raw, %.2f of raw 32 KiB "
        "ask/answer)\n",
        aloneUpload, aloneUpload / rawBest, aloneUpload / rawAsk32k);
    std::printf("client alone, CPU of the client thread: fetch %.3f s, upload %.3f s\n",
                aloneFetchCpu, aloneUploadCpu);

    // The smallest piece the client accepts, a page, and the client's default.
    std::vector<std::size_t> pieces = {512, 4096};
    const std::size_t defaultPiece =
        korvo::lib_base::KorvoConnectionManager::kDefaultReceivePieceSize;
    if (std::find(pieces.begin(), pieces.end(), defaultPiece) == pieces.end())
      pieces.push_back(defaultPiece);
    std::vector<double> fetchBest(pieces.size(), 0.0);
    double uploadBest = 0, generateBest = 0, applyBest = 0;
    // CPU seconds of client and server in the last timed fetch (default pieces) and upload.
    double fetchClientCpu = 0, fetchServerCpu = 0, uploadClientCpu = 0, uploadServerCpu = 0;
    std::size_t patchBytes = 0;

    for (int r = 0; r < rounds; ++r) {
      Client source(environment(server.port(), "SOURCE"));
      require(source.startAndCheckAdmin(), "login", source);
      boost::property_tree::iptree tree;
      require(source.readIni(tree), "INI read", source);
      const std::string patchName = korvo::basic::AppServerIni("SOURCE", &tree).getBaseName();
      const std::string serverDir = "\\" + getTemporaryServerDir(source, "SOURCE");

      auto t0 = Clock::now();
      require(source.generate(serverDir, &names), "generation", source);
      generateBest = std::max(generateBest, 1.0 / seconds(Clock::now() - t0));

      for (std::size_t p = 0; p < pieces.size(); ++p) {
        fs::remove(clientDir + patchName);
        source.setReceivePieceSize(pieces[p]);
        const double c0 = ownCpu(), s0 = processCpu(server.pid());
        t0 = Clock::now();
        require(sendPatchToClientTemp(source, "SOURCE", 3, serverDir, clientDir), "fetch", source);
        const double secs = seconds(Clock::now() - t0);
        if (pieces[p] == defaultPiece) {
          fetchClientCpu = ownCpu() - c0;
          fetchServerCpu = processCpu(server.pid()) - s0;
        }
        patchBytes = fs::file_size(clientDir + patchName);
        fetchBest[p] = std::max(fetchBest[p], mbps(patchBytes, secs));
      }
      source.setReceivePieceSize(defaultPiece);
      source.close();

      Client target(environment(server.port(), "TARGET"));
      require(target.startAndCheckAdmin(), "login", target);
      const std::string serverPath = getTemporaryServerDir(target, "TARGET") + "\\" + patchName;
      const double c0 = ownCpu(), s0 = processCpu(server.pid());
      t0 = Clock::now();
      require(fileCopy(target, "TARGET", clientDir + patchName, serverPath, false), "upload",
              target);
      uploadBest = std::max(uploadBest, mbps(patchBytes, seconds(Clock::now() - t0)));
      uploadClientCpu = ownCpu() - c0;
      uploadServerCpu = processCpu(server.pid()) - s0;
      t0 = Clock::now();
      require(target.applyAt(serverPath), "apply", target);
      applyBest = std::max(applyBest, 1.0 / seconds(Clock::now() - t0));
      target.close();
    }

    std::printf("patch file:                      %8.1f MB\n", patchBytes / 1e6);
    std::printf("generation on the server:        %8.3f s\n", 1.0 / generateBest);
    for (std::size_t p = 0; p < pieces.size(); ++p)
      std::printf("fetch, receive pieces %6zu B:   %8.1f MB/s  (%.2f of raw)%s\n", pieces[p],
                  fetchBest[p], fetchBest[p] / rawBest,
                  pieces[p] == defaultPiece ? "  <- client default" : "");
    std::printf(
        "upload (server reads client):    %8.1f MB/s  (%.2f of raw, %.2f of raw 32 KiB "
        "ask/answer)\n",
        uploadBest, uploadBest / rawBest, uploadBest / rawAsk32k);
    std::printf("CPU of the last fetch:  client %.3f s, server %.3f s\n", fetchClientCpu,
                fetchServerCpu);
    std::printf("CPU of the last upload: client %.3f s, server %.3f s\n", uploadClientCpu,
                uploadServerCpu);
    std::printf("apply on the server:             %8.3f s\n", 1.0 / applyBest);
  } catch (const std::exception& e) {
    std::printf("benchmark failed: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
