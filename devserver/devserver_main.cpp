// plexa-devserver: a local server for the build client, for trying the client
// and for end-to-end tests. plexa-devserver(1) describes the command line.
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "password_hash.h"
#include "plexa_version.h"
#include "server_log.h"
#include "session.h"

namespace po = boost::program_options;
namespace asio = boost::asio;
using namespace korvo::devserver;

namespace {

// Connection threads and their sockets, so that a stop can end them all.
class Connections {
 public:
  bool full(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    reap();
    return static_cast<int>(open_.size()) >= limit;
  }

  void start(tcp::socket socket, const DevConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = ++counter_;
    open_[number] = socket.native_handle();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, number, done, &config, s = std::move(socket)]() mutable {
                          {
                            Session session(std::move(s), config, number);
                            session.run();
                            std::lock_guard<std::mutex> l(mutex_);
                            open_.erase(number);  // before the socket closes with the session
                          }
                          *done = true;
                        }),
                        done});
  }

  // Ends every open connection and waits for its thread.
  void stopAll() {
    std::list<Worker> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [number, fd] : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& w : threads) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  int counter_ = 0;
  std::map<int, int> open_;  // connection number -> socket descriptor
  std::list<Worker> threads_;
};

void acceptNext(tcp::acceptor& acceptor, Connections& connections, const DevConfig& config) {
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted) serverLog("accept failed: " + ec.message());
      if (!acceptor.is_open()) return;
    } else if (connections.full(config.maxConnections)) {
      serverLog("too many connections, refusing one");
    } else {
      connections.start(std::move(socket), config);
    }
    acceptNext(acceptor, connections, config);
  });
}

int hashPasswordCommand(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: plexa-devserver hash-password <password>\n";
    return 2;
  }
  std::cout << hashPassword(argv[2]) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "hash-password") return hashPasswordCommand(argc, argv);

  po::options_description desc("plexa-devserver options");
  desc.add_options()("help,h", "show this help")("version,v", "print the version")(
      "config", po::value<std::string>(), "INI file with environments and accounts (required)")(
      "listen", po::value<std::string>(), "loopback address to listen on (default 127.0.0.1)")(
      "port", po::value<int>(), "TCP port; 0 picks a free one (default 0)")(
      "data", po::value<std::string>(), "data root folder, overrides [general] datadir")(
      "compile-delay-ms", po::value<int>(), "extra delay per compile request")(
      "greeting-status", po::value<int>(), "status byte of the greeting (0 accepts connections)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    std::cerr << e.what() << "\n" << desc;
    return 2;
  }
  if (vm.count("version")) {
    std::cout << "plexa-devserver " PLEXA_VERSION "\n";
    return 0;
  }
  if (vm.count("help") || !vm.count("config")) {
    std::cout << "usage: plexa-devserver --config FILE [options]\n"
                 "       plexa-devserver hash-password <password>\n"
              << desc;
    return vm.count("help") ? 0 : 2;
  }

  DevConfig config;
  try {
    config = loadConfig(vm["config"].as<std::string>(), vm.count("data") ? vm["data"].as<std::string>() : "");
    if (vm.count("listen")) config.listen = vm["listen"].as<std::string>();
    if (vm.count("port")) config.port = vm["port"].as<int>();
    if (vm.count("compile-delay-ms")) config.compileDelayMs = vm["compile-delay-ms"].as<int>();
    if (vm.count("greeting-status")) config.greetingStatus = vm["greeting-status"].as<int>();
    if (config.port < 0 || config.port > 65535) throw std::runtime_error("port out of range");
    if (config.compileDelayMs < 0) throw std::runtime_error("compile delay must not be negative");
    if (config.greetingStatus < 0 || config.greetingStatus > 255) throw std::runtime_error("greeting status out of range");
    if (!isLoopbackAddress(config.listen)) throw std::runtime_error("refusing to listen on non-loopback address " + config.listen);
    boost::filesystem::create_directories(config.dataRoot + "/" + config.tmpName);
    for (const auto& env : config.environments) boost::filesystem::create_directories(env.folder);
  } catch (const std::exception& e) {
    std::cerr << "plexa-devserver: " << e.what() << std::endl;
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    const auto address = asio::ip::make_address(config.listen == "localhost" ? "127.0.0.1" : config.listen);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "plexa-devserver: cannot listen on " << config.listen << ":" << config.port << ": " << e.what()
              << std::endl;
    return 1;
  }
  const auto local = acceptor.local_endpoint();
  std::cout << "listening on " << local.address().to_string() << ":" << local.port() << std::endl;
  serverLog("data root " + config.dataRoot + ", " + std::to_string(config.environments.size()) + " environments");

  Connections connections;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    serverLog("signal " + std::to_string(signal) + ", stopping");
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  acceptNext(acceptor, connections, config);
  io.run();
  connections.stopAll();
  serverLog("stopped");
  return 0;
}
