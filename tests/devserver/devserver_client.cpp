#include "devserver_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "password_hash.h"
#include "server_request_frames.h"

namespace devserver_test {
using namespace korvo::devserver;

std::string writeConfig(const plexa_test::TempDir& dir, const std::string& extraGeneral) {
  const std::string file = dir.file("devserver.ini");
  plexa_test::writeFile(
      file, "[general]\ndatadir = data\n" + extraGeneral +
                "\n[env:ENV]\nRpoDB = top\nRpoLanguage = portuguese\nRpoVersion = 120\n"
                "compileParams = -DPLEXA_SERVER -DTOP\nmaxLineLength = 40\n"
                "\n[env:MASTER]\nRpoDB = top\nRpoLanguage = portuguese\nRpoVersion = 120\n"
                "\n[admin:admin]\npasswordHash =\n"
                "\n[admin:builder]\npasswordHash = " +
                hashPassword("pw", 1000) + "\nenvironments = ENV\n");
  return file;
}

RunningServer::RunningServer(const std::string& config, std::vector<std::string> extraArgs) {
  std::vector<std::string> argv = {DEVSERVER_BIN, "--config", config, "--port", "0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<plexa_test::ChildProcess>(argv);
  std::string line;
  if (!child_->readLine(line) || line.rfind("listening on 127.0.0.1:", 0) != 0) {
    throw std::runtime_error("server did not start: " + line);
  }
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

Bytes preamble(int connectionType) {
  auto field = [](const std::string& s, bool right) {
    Bytes b(32, 0);
    std::copy(s.begin(), s.end(), right ? b.end() - static_cast<long>(s.size()) : b.begin());
    return b;
  };
  BodyWriter w;
  w.raw(std::string("--VOLKANDRIX-B")).byte(0).byte(static_cast<std::uint8_t>(connectionType));
  w.raw(field("build", false))
      .byte(0)
      .raw(field("build", true))
      .byte(0)
      .raw(field("ci01", false))
      .byte(0);
  w.raw(std::string("20131227104539")).byte(0).byte(0).byte(0).byte(3).byte(1);
  return w.take();
}

WireClient::WireClient(int port, int connectionType) : socket_(io_) {
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  writeRaw(socket_, preamble(connectionType));
  Bytes greeting(18);
  if (!readableSoon(socket_.native_handle())) throw std::runtime_error("no greeting");
  boost::asio::read(socket_, boost::asio::buffer(greeting));
  greetingStatus_ = greeting[17];
}

Bytes WireClient::request(std::uint16_t id, const Bytes& body, const Handler& handler) {
  writeFrame(socket_, 1, id, body);
  for (int served = 0; served < 10000; ++served) {
    if (!readableSoon(socket_.native_handle())) throw std::runtime_error("no reply within 20 s");
    Frame f = readFrame(socket_);
    if (f.id == kReplyId || f.id == kAnswerId) return f.body;
    if (!handler) throw std::runtime_error("unexpected server request " + std::to_string(f.id));
    writeFrame(socket_, f.component, kAnswerId, handler(f));
  }
  throw std::runtime_error("no reply after 10000 server requests");
}

void WireClient::sendRaw(const Bytes& bytes) { writeRaw(socket_, bytes); }

void WireClient::closeNotice() { writeFrame(socket_, 1, kAnswerId, {}); }

bool WireClient::serverClosed() { return closedByServer(socket_); }

bool readableSoon(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20000) > 0;
}

bool closedByServer(boost::asio::ip::tcp::socket& socket) {
  if (!readableSoon(socket.native_handle())) return false;
  std::uint8_t b;
  boost::system::error_code ec;
  socket.read_some(boost::asio::buffer(&b, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

Bytes ClientFiles::operator()(const Frame& f) {
  seen.push_back(f.id);
  BodyReader r(f.body);
  auto prepare = [](std::string p) {
    if (p.rfind("l:", 0) == 0) {
      p = p.substr(2);
      std::replace(p.begin(), p.end(), '\\', '/');
    }
    return p;
  };
  BodyWriter w;
  switch (f.id) {
    case kIdFileOpen:
    case kIdFileCreate: {
      const std::string path = prepare(r.string());
      const auto mode = f.id == kIdFileOpen ? std::ios::in | std::ios::binary
                                            : std::ios::out | std::ios::binary | std::ios::trunc;
      auto file = std::make_unique<std::fstream>(path, mode);
      if (!*file) return w.int32(-1).take();
      files_[next_] = std::move(file);
      return w.int32(next_++).take();
    }
    case kIdFileRead: {
      auto& file = *files_.at(r.int32());
      std::string block(32768, '\0');
      file.read(block.data(), static_cast<std::streamsize>(block.size()));
      block.resize(static_cast<std::size_t>(file.gcount()));
      return w.int32(static_cast<std::int32_t>(block.size())).buffer(block).take();
    }
    case kIdFileWrite: {
      auto& file = *files_.at(r.int32());
      const Bytes data = r.buffer();
      file.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
      return w.int32(static_cast<std::int32_t>(data.size())).take();
    }
    case kIdFileSeek: {
      auto& file = *files_.at(r.int32());
      const std::int32_t offset = r.int32();
      file.seekg(offset, std::ios::beg);
      return w.int32(static_cast<std::int32_t>(file.tellg())).take();
    }
    case kIdFileClose: {
      const auto it = files_.find(r.int32());
      if (it == files_.end()) return w.byte(0).take();
      it->second->close();
      return w.byte(1).take();
    }
    case kIdGetInclude: {
      std::ifstream in(includeDir_ + "/" + r.string(), std::ios::binary);
      if (!in) return w.buffer(std::string()).string("Failed to open include file").byte(0).take();
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return w.buffer(text + "\r\n").string("").byte(1).take();
    }
    default:
      throw std::runtime_error("no answer for server request " + std::to_string(f.id));
  }
}

}  // namespace devserver_test
