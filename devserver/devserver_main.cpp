// plexa-devserver: a local server for the build client, for trying the client
// and for end-to-end tests. plexa-devserver(1) describes the command line.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "fd.h"
#include "frame_io.h"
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
  // Why a connection from `address` finds no place, or "" when it has one.
  std::string refusal(const std::string& address, const DevConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    reap();
    if (static_cast<int>(open_.size()) >= config.maxConnections) {
      return "plexa-devserver is full (maxConnections " + std::to_string(config.maxConnections) +
             " reached); try again later.";
    }
    const int fromAddress =
        static_cast<int>(std::count_if(open_.begin(), open_.end(), [&](const auto& entry) {
          return entry.second.address == address;
        }));
    if (fromAddress >= config.placesPerAddress()) {
      return "plexa-devserver is full for " + address + " (maxConnectionsPerAddress " +
             std::to_string(config.placesPerAddress()) + " reached); try again later.";
    }
    return std::string();
  }

  void start(tcp::socket socket, const std::string& address, const DevConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = ++counter_;
    open_[number] = {socket.native_handle(), address};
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
      for (const auto& [number, connection] : open_) ::shutdown(connection.fd, SHUT_RDWR);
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
  struct Open {
    int fd;               // socket descriptor
    std::string address;  // client address
  };
  std::map<int, Open> open_;  // by connection number
  std::list<Worker> threads_;
};

// Greeting status of a connection that finds no place: the client reads it as
// "connections disabled", and the reason follows the status as a text.
constexpr int kGreetingNoPlace = 2;
// Refused connections being greeted at one time; beyond that they are closed at once.
constexpr int kMaxRefusing = 64;
// How long a refused connection may take to send its preamble and go.
constexpr auto kRefusalLinger = std::chrono::seconds(2);

// A refused connection: the greeting with its status and reason goes out at
// once and the sending side is shut; the client's preamble is then read and
// dropped until the client closes, or for a short while, before the socket
// closes, so that unread bytes do not make the close reset the connection
// before the client has read the greeting. Runs on the accepting context.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket socket, const std::string& reason, int& refusing)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), refusing_(refusing) {
    greeting_ = makeGreeting(kGreetingNoPlace);
    greeting_.insert(greeting_.end(), reason.begin(), reason.end());
    greeting_.push_back(0);
    ++refusing_;
  }
  ~Refusal() { --refusing_; }

  void start() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(greeting_),
                      [self](const boost::system::error_code& ec, std::size_t) {
                        if (ec) return self->finish();
                        boost::system::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->timer_.expires_after(kRefusalLinger);
                        self->timer_.async_wait([self](const boost::system::error_code& e) {
                          if (!e) self->finish();
                        });
                        self->drain();
                      });
  }

 private:
  void drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(sink_),
                            [self](const boost::system::error_code& ec, std::size_t) {
                              if (ec) return self->finish();
                              self->drain();
                            });
  }
  void finish() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  int& refusing_;
  Bytes greeting_;
  std::array<char, 512> sink_{};
};

void acceptNext(tcp::acceptor& acceptor, Connections& connections, const DevConfig& config,
                int& refusing) {
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted) serverLog("accept failed: " + ec.message());
      if (!acceptor.is_open()) return;
    } else {
      boost::system::error_code peerError;
      const tcp::endpoint peer = socket.remote_endpoint(peerError);
      const std::string address = peerError ? std::string("unknown") : peer.address().to_string();
      const std::string reason = connections.refusal(address, config);
      if (reason.empty()) {
        connections.start(std::move(socket), address, config);
      } else if (refusing >= kMaxRefusing) {
        serverLog("refusing a connection from " + address + " without a greeting: " + reason);
      } else {
        serverLog("refusing a connection from " + address + ": " + reason);
        std::make_shared<Refusal>(std::move(socket), reason, refusing)->start();
      }
    }
    acceptNext(acceptor, connections, config, refusing);
  });
}

// Makes the data root, its temporary folder and the environments' folders,
// and checks that the server may write there; throws with a text that names
// the folder and the reason. Without this, a configuration in a read-only
// place (an installed example) would fail only at the first request.
void prepareDataFolders(const DevConfig& config) {
  const auto check = [](const std::string& folder) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    if (!ec) {
      std::string probe = folder + "/.plexa-devserver-XXXXXX";
      const korvo::fd::Fd fd(::mkstemp(probe.data()));
      if (fd) {
        ::unlink(probe.c_str());
        return;
      }
      ec.assign(errno, boost::system::system_category());
    }
    throw std::runtime_error("the data folder " + folder + " is not writable: " + ec.message() +
                             "; give --data with a folder the server may write to");
  };
  check(config.dataRoot);
  check(config.dataRoot + "/" + config.tmpName);
  for (const auto& env : config.environments) check(env.folder);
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
    config = loadConfig(vm["config"].as<std::string>(),
                        vm.count("data") ? vm["data"].as<std::string>() : "");
    if (vm.count("listen")) config.listen = vm["listen"].as<std::string>();
    if (vm.count("port")) config.port = vm["port"].as<int>();
    if (vm.count("compile-delay-ms")) config.compileDelayMs = vm["compile-delay-ms"].as<int>();
    if (vm.count("greeting-status")) config.greetingStatus = vm["greeting-status"].as<int>();
    if (config.port < 0 || config.port > 65535) throw std::runtime_error("port out of range");
    if (config.compileDelayMs < 0) throw std::runtime_error("compile delay must not be negative");
    if (config.greetingStatus < 0 || config.greetingStatus > 255)
      throw std::runtime_error("greeting status out of range");
    if (!isLoopbackAddress(config.listen))
      throw std::runtime_error("refusing to listen on non-loopback address " + config.listen);
    prepareDataFolders(config);
  } catch (const std::exception& e) {
    std::cerr << "plexa-devserver: " << e.what() << std::endl;
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    const auto address =
        asio::ip::make_address(config.listen == "localhost" ? "127.0.0.1" : config.listen);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "plexa-devserver: cannot listen on " << config.listen << ":" << config.port << ": "
              << e.what() << std::endl;
    return 1;
  }
  const auto local = acceptor.local_endpoint();
  std::cout << "listening on " << local.address().to_string() << ":" << local.port() << std::endl;
  serverLog("data root " + config.dataRoot + ", " + std::to_string(config.environments.size()) +
            " environments");

  Connections connections;
  int refusing = 0;  // refused connections still being greeted
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    serverLog("signal " + std::to_string(signal) + ", stopping");
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  acceptNext(acceptor, connections, config, refusing);
  io.run();
  connections.stopAll();
  serverLog("stopped");
  return 0;
}
