/*
 * Serves one client connection of the development server. run() guards serve(), which reads the
 * preamble within a time limit, greets, then reads request frames and hands each to dispatch().
 * dispatch() applies the login rule and calls one handler per message id. Each handler reads the
 * whole body, works on an environment's RPO, local files or the client's own files, and answers
 * with reply(). While a request is open, a handler may send server requests through ask() and
 * awaitAnswer(), which accept only answer frames. env_, buildOpen_, loggedIn_ and the cached
 * RpoStores carry state between requests on the same connection.
 */
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "compile_rules.h"
#include "fd.h"
#include "password_hash.h"
#include "patch_file.h"
#include "server_log.h"
#include "server_paths.h"
#include "server_request_frames.h"

namespace korvo::devserver {
namespace fs = boost::filesystem;

namespace {

// Ids of the client requests the server answers.
constexpr std::uint16_t kExecPlexaFunc = 0x000F;
constexpr std::uint16_t kPswAdm = 0x0051;
constexpr std::uint16_t kSaveRes = 0x020E;
constexpr std::uint16_t kValidPatch = 0x0227;
constexpr std::uint16_t kApplyPatch = 0x8140;
constexpr std::uint16_t kCompile = 0x8143;
constexpr std::uint16_t kEndBuild = 0x8148;
constexpr std::uint16_t kGenPatch = 0x814B;
constexpr std::uint16_t kGetCompPars = 0x814D;
constexpr std::uint16_t kStartBuild = 0x8153;
constexpr std::uint16_t kDefragRpo = 0x8214;
constexpr std::uint16_t kIniRead = 0x8430;
constexpr std::uint16_t kSendPatch = 0x8444;
constexpr std::uint16_t kTmpDir = 0x8446;
constexpr std::uint16_t kFileCopy = 0x8447;
constexpr std::uint16_t kIsCompiled = 0x8452;
constexpr std::uint16_t kCompile4gl = 0x8453;

// Also the cap passed to bufferView, so no read answer may carry more than one chunk.
constexpr std::int32_t kFileChunk = 32768;  // bytes asked for per client file read
// Bytes sent per client file write: large pieces keep the number of
// request-and-answer trips (and their fixed cost) small.
constexpr std::size_t kWriteChunk = 1024 * 1024;
// Both counts come from the client; a larger value ends the connection with a WireFormatError
// before any of the items are read.
constexpr std::uint32_t kMaxNames = 100000;  // names in one patch request
constexpr std::uint32_t kMaxParams = 64;     // parameters of one function call

// Waits until the socket has data (or an end) to read; false after the time-out.
bool waitReadable(tcp::socket& socket, std::chrono::milliseconds timeout) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  while (true) {
    // After EINTR the poll is repeated with the full time-out, not the time left.
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report the error
  }
}

// Reads the client's preamble, which must be complete within `seconds`;
// nullopt when it is not. A connection that never finishes its preamble would
// otherwise hold one of the server's places for good.
std::optional<Preamble> readPreambleWithin(tcp::socket& socket, int seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  Bytes raw(kPreambleSize);
  std::size_t have = 0;
  while (have < raw.size()) {
    // The time left is recomputed before each wait, so a preamble arriving in many small pieces
    // still ends at the one deadline; ceil keeps a fraction of a millisecond from counting as time
    // run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !waitReadable(socket, left)) return std::nullopt;
    // read_some throws when the client closes the connection or an error occurs, and run() logs
    // that as the connection's end.
    have += socket.read_some(boost::asio::buffer(raw.data() + have, raw.size() - have));
  }
  return parsePreamble(raw);
}

// A failure the client is told about in the reply of the request.
struct Refusal {
  // Not derived from std::exception, so handlers catch it in a clause of its own, and their
  // runtime_error clauses do not take it.
  std::string text;
};

// Opens a local file for reading and returns its size, at most `limit` bytes.
std::uint64_t openForReading(const std::string& file, std::uint64_t limit, std::ifstream& in) {
  boost::system::error_code ec;
  // The size is checked before the file is opened, so an oversized file is refused unread;
  // messages name only the file name, never the local path.
  const auto size = fs::file_size(file, ec);
  if (ec) throw Refusal{"cannot read " + fs::path(file).filename().string()};
  if (size > limit) throw Refusal{fs::path(file).filename().string() + " is too large"};
  in.open(file, std::ios::binary);
  if (!in) throw Refusal{"cannot read " + fs::path(file).filename().string()};
  return size;
}

std::string readWhole(const std::string& file, std::uint64_t limit) {
  std::ifstream in;
  // The string is sized to the file and filled by a single read; a short read fails the stream and
  // is refused.
  std::string all(openForReading(file, limit, in), '\0');
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  if (!in) throw Refusal{"cannot read " + fs::path(file).filename().string()};
  return all;
}

// Writes through a temporary file and a rename, so readers never see half a file.
void writeWhole(const std::string& file, const std::string& bytes) {
  // The temporary file sits next to the target, so the rename stays in one directory and replaces
  // the target in one step.
  fs::create_directories(fs::path(file).parent_path());
  const std::string tmp = file + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked while the stream is still open; fs::rename then throws fs::filesystem_error if it
    // fails.
    if (!out) throw Refusal{"cannot write " + fs::path(file).filename().string()};
  }
  fs::rename(tmp, file);
}

// A local file written piece by piece through a temporary file that is renamed
// into place by commit(), so readers never see half a file. Problems opening
// or writing it are kept until commit(), so the caller can first finish the
// exchange with the client; without a commit the temporary file is removed.
class PartFile {
 public:
  explicit PartFile(std::string file) : file_(std::move(file)), tmp_(file_ + ".part") {
    try {
      fs::create_directories(fs::path(file_).parent_path());
      // A failed open does not throw; it leaves out_ failed, so write() skips its writes and
      // commit() refuses.
      out_.open(tmp_, std::ios::binary | std::ios::trunc);
    } catch (const fs::filesystem_error&) {
      // Only the directory creation can throw here; the exception is kept for commit() to rethrow.
      failure_ = std::current_exception();
    }
  }
  ~PartFile() {
    if (committed_) return;
    out_.close();
    boost::system::error_code ignored;
    fs::remove(tmp_, ignored);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Small pieces are gathered and written in large blocks.
  void write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // Flushing first keeps the bytes in order. With 900 KiB pending, a 200 KiB piece flushes the
    // 900 KiB and is then buffered; a piece of 1 MiB or more is flushed past and goes straight to
    // the stream.
    if (pending_.size() + size > kBlock) flush();
    if (size >= kBlock) {
      if (out_) out_.write(bytes, static_cast<std::streamsize>(size));
    } else {
      pending_.insert(pending_.end(), bytes, bytes + size);
    }
  }
  // Throws Refusal or fs::filesystem_error like writeWhole.
  void commit() {
    // A failure kept from the constructor is reported before any write problem.
    if (failure_) std::rethrow_exception(failure_);
    flush();
    out_.close();
    // close() sets failbit when the last buffered bytes cannot be written, and failed earlier
    // writes also leave the stream failed, so both are caught here.
    if (!out_) throw Refusal{"cannot write " + fs::path(file_).filename().string()};
    fs::rename(tmp_, file_);
    committed_ = true;
  }

 private:
  static constexpr std::size_t kBlock = 1024 * 1024;

  void flush() {
    if (out_ && !pending_.empty())
      out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
  }

  std::string file_;
  std::string tmp_;
  std::ofstream out_;
  std::vector<char> pending_;
  std::exception_ptr failure_;
  bool committed_ = false;
};

}  // namespace

Session::Session(tcp::socket socket, const DevConfig& config, int number)
    : socket_(io_), config_(config), number_(number) {
  // The descriptor moves over to the session's own context (same number, same
  // connection), out of the reach of the accepting context's event loop.
  // Should that fail, the session finds its socket closed and ends at once.
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  // release() hands over the descriptor without closing it; the Fd owner closes it if assign
  // fails.
  const tcp::socket::native_handle_type fd = socket.release(ec);
  if (!ec) {
    korvo::fd::Fd owned(fd);
    socket_.assign(local.protocol(), owned.get(), ec);
    if (!ec) owned.release();  // the socket holds it now
  }
  // Every frame goes out in one write, so holding back its last partial segment
  // until the client acknowledges the rest only adds a delayed-ACK wait.
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

void Session::log(const std::string& text) const {
  serverLog("[conn " + std::to_string(number_) + "] " + text);
}

void Session::run() {
  try {
    serve();
  } catch (const WireFormatError& e) {
    log("bad input, closing: " + std::string(e.what()));
  } catch (const boost::system::system_error& e) {
    log("connection ended: " + std::string(e.what()));
  } catch (const std::exception& e) {
    log("error, closing: " + std::string(e.what()));
  }
}

void Session::serve() {
  const std::optional<Preamble> received =
      readPreambleWithin(socket_, config_.preambleTimeoutSeconds);
  if (!received) {
    log("no complete preamble within " + std::to_string(config_.preambleTimeoutSeconds) +
        " s, closing");
    return;
  }
  const Preamble& pre = *received;
  // A preamble that was read in full but did not parse ends the session through run()'s
  // WireFormatError handler.
  if (!pre.valid) throw WireFormatError("bad preamble: " + pre.problem);
  log("client " + pre.user + "@" + pre.host + " connection type " +
      std::to_string(pre.connectionType));
  writeRaw(socket_, makeGreeting(config_.greetingStatus));
  // A non-zero greeting status is a refusal: it is sent, and the connection ends without any
  // request being read.
  if (config_.greetingStatus != 0) {
    log("greeting status " + std::to_string(config_.greetingStatus) + " sent, closing");
    return;
  }
  // Until the client is admitted (its first request, or its login where one
  // is required), every wait ends at the login deadline, so that connections
  // which greet and then stay silent cannot hold the places. Afterwards every
  // wait for a frame is bounded by the idle time-out through the socket's
  // receive time-out: one recv() per frame start, no poll() before it.
  using Clock = std::chrono::steady_clock;
  // The login limit never exceeds the idle limit; the deadline counts from the end of the
  // greeting.
  const int loginSeconds = std::min(config_.loginTimeoutSeconds, config_.idleTimeoutSeconds);
  const Clock::time_point loginDeadline = Clock::now() + std::chrono::seconds(loginSeconds);
  bool admitted = false;
  const auto admit = [&] {
    admitted = true;
    // From here on, each wait is bounded by the receive time-out on the socket rather than by a
    // deadline.
    setReceiveTimeout(socket_, config_.idleTimeoutSeconds);
  };
  Frame frame;
  while (true) {
    FrameWait wait;
    if (admitted) {
      wait = readFrameWithin(socket_, frame, config_.maxFrameBytes, frameTime());
    } else {
      // Recomputed on every pass, so all frames before admission share the one deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(loginDeadline - Clock::now());
      if (left.count() > 0) {
        setReceiveTimeout(socket_, left);
        wait = readFrameWithin(socket_, frame, config_.maxFrameBytes, frameTime(), loginDeadline);
      } else {
        // The deadline has already passed: treated as a time-out without reading.
        wait = FrameWait::kTimedOut;
      }
      if (wait == FrameWait::kTimedOut) {
        log(std::string(config_.requireLogin ? "no login" : "no request") + " within " +
            std::to_string(loginSeconds) + " s of the greeting, closing");
        return;
      }
      // Without a login rule, the first complete frame admits the client; with one, only a
      // successful login does, after dispatch below.
      if (wait == FrameWait::kRead && !config_.requireLogin) admit();
    }
    // Only an admitted session can reach this line with a time-out; before admission it has
    // already returned above.
    if (wait == FrameWait::kTimedOut) {
      log("client idle for " + std::to_string(config_.idleTimeoutSeconds) + " s, closing");
      return;
    }
    if (wait == FrameWait::kClosed) {
      log("client closed the connection");
      return;
    }
    if (!dispatch(frame)) {
      log("close notice received");
      return;
    }
    // onLogin sets loggedIn_ during dispatch, so admission takes effect from the next frame on.
    if (!admitted && loggedIn_) admit();
  }
}

std::chrono::milliseconds Session::frameTime() const {
  return std::chrono::seconds(config_.frameTimeoutSeconds);
}

void Session::reply(const Frame& request, const BodyWriter& body) {
  // Answers always use kReplyId, on the component of the request being answered.
  writeFrame(socket_, request.component, kReplyId, body.bytes());
}

// The returned body belongs to answer_ and is valid only until the next frame is read; callers
// that ask again copy it first.
const Bytes& Session::ask(const Frame& serverRequest) {
  writeFrame(socket_, serverRequest);
  return awaitAnswer();
}

const Bytes& Session::awaitAnswer() {
  // A time-out, or a closed connection while the client owes an answer, throws and so ends the
  // session.
  const FrameWait wait = readFrameWithin(socket_, answer_, config_.maxFrameBytes, frameTime());
  if (wait == FrameWait::kTimedOut)
    throw boost::system::system_error(boost::asio::error::timed_out,
                                      "no answer to a server request");
  if (wait == FrameWait::kClosed)
    throw boost::system::system_error(boost::asio::error::eof, "read frame");
  // Any other frame, a new client request included, is a protocol error here.
  if (answer_.id != kAnswerId) {
    throw WireFormatError("expected the answer to a server request, got id " +
                          std::to_string(answer_.id));
  }
  return answer_.body;
}

RpoStore& Session::rpo(const EnvironmentConfig& env) {
  // operator[] leaves an empty entry when the RpoStore constructor throws, so the next call tries
  // to open the file again.
  auto& store = stores_[env.name];
  // Opened with create, so the first use of an environment makes its RPO file.
  if (!store) store = std::make_unique<RpoStore>(env.rpoFile(), true);
  return *store;
}

bool Session::dispatch(const Frame& f) {
  BodyReader r(f.body);
  // The close notice is checked before the login rule, so a client may close without logging in.
  if (f.id == kAnswerId) return false;  // the client's close notice
  // Until a login succeeds, only the login itself and the client ini text are served.
  if (config_.requireLogin && !loggedIn_ && f.id != kPswAdm && f.id != kIniRead) {
    throw WireFormatError("request " + std::to_string(f.id) + " before a login");
  }
  switch (f.id) {
    case kPswAdm:
      onLogin(f, r);
      break;
    case kIniRead:
      onIniRead(f, r);
      break;
    case kGetCompPars:
      onCompPars(f, r);
      break;
    case kTmpDir:
      onTmpDir(f, r);
      break;
    case kStartBuild:
      onStartBuild(f, r);
      break;
    case kEndBuild:
      onEndBuild(f, r);
      break;
    case kCompile:
    case kCompile4gl:
    case kSaveRes:
      onCompile(f, r);
      break;
    case kIsCompiled:
      onIsCompiled(f, r);
      break;
    case kDefragRpo:
      onDefrag(f, r);
      break;
    case kFileCopy:
      onFileCopy(f, r);
      break;
    case kGenPatch:
      onGenPatch(f, r);
      break;
    case kSendPatch:
      onSendPatch(f, r);
      break;
    case kValidPatch:
      onValidPatch(f, r);
      break;
    case kApplyPatch:
      onApplyPatch(f, r);
      break;
    case kExecPlexaFunc:
      onExecFunc(f, r);
      break;
    default:
      throw WireFormatError("unknown message id " + std::to_string(f.id));
  }
  return true;
}

// Every handler reads the whole request body before it answers.
static void endOfBody(BodyReader& r) {
  if (!r.atEnd())
    throw WireFormatError(std::to_string(r.remaining()) + " unexpected bytes after the request");
}

void Session::onLogin(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  const std::string user = r.string();
  const std::string password = r.string();
  endOfBody(r);
  const EnvironmentConfig* env = config_.findEnvironment(envName);
  if (!env) {
    log("login of " + user + " to unknown environment " + envName);
    reply(f, BodyWriter().byte(0).string("Environment " + envName + " not found"));
    return;
  }
  const AdminAccount* acc = config_.findAdmin(user);
  // An unknown account fails before verifyPassword is called; a known account with an empty hash
  // admits only the empty password.
  bool ok = acc && verifyPassword(password, acc->passwordHash);
  // An empty environment list lets the account into every environment; otherwise the names are
  // compared ignoring case.
  if (ok && !acc->environments.empty()) {
    ok = std::any_of(acc->environments.begin(), acc->environments.end(),
                     [&](const std::string& e) { return boost::algorithm::iequals(e, env->name); });
  }
  log("login of " + user + " to " + env->name + (ok ? " accepted" : " refused"));
  // A refused login leaves env_ and loggedIn_ as they were.
  if (ok) {
    env_ = env;
    loggedIn_ = true;
  }
  // Login answers always start with the bytes 1 and 7; the text after them is "0" when accepted
  // and "1" when refused.
  reply(f, BodyWriter().byte(1).byte(7).string(ok ? "0" : "1"));
}

void Session::onIniRead(const Frame& f, BodyReader& r) {
  endOfBody(r);
  reply(f, BodyWriter().byte(1).string(config_.clientIniText()));
}

void Session::onCompPars(const Frame& f, BodyReader& r) {
  endOfBody(r);
  // env_ is set by a login, a temporary folder request or a build start; until then the answer is
  // 0 with empty parameters.
  if (!env_) {
    reply(f, BodyWriter().byte(0).string(""));
    return;
  }
  reply(f, BodyWriter().byte(1).string(env_->compileParams));
}

void Session::onTmpDir(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  endOfBody(r);
  const EnvironmentConfig* env = config_.findEnvironment(envName);
  if (!env) {
    // An unknown environment gets an empty path and leaves env_ unchanged.
    reply(f, BodyWriter().string(""));
    return;
  }
  // Choosing the environment here also decides which RPO later compile and is-compiled requests
  // use.
  env_ = env;
  fs::create_directories(config_.tmpFolder(*env));
  reply(f, BodyWriter().string(config_.tmpServerPath(*env)));
}

void Session::onStartBuild(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  // The double in this position is read and not used.
  r.float64();
  const std::int32_t type = r.int32();
  const std::int32_t flag = r.int32();
  endOfBody(r);
  const EnvironmentConfig* env = config_.findEnvironment(envName);
  if (!env) {
    log("build refused: unknown environment " + envName);
    reply(f,
          BodyWriter().byte(0).string("Environment " + envName + " not found").int32(0).int32(0));
    return;
  }
  env_ = env;
  // Set before the RPO is opened and cleared again if that fails, so a failed start leaves no
  // build open.
  buildOpen_ = true;
  try {
    rpo(*env);
  } catch (const std::exception& e) {
    buildOpen_ = false;
    log(e.what());
    reply(
        f,
        BodyWriter().byte(0).string("RPO of " + env->name + " cannot be opened").int32(0).int32(0));
    return;
  }
  log("build opened on " + env->name + " type " + std::to_string(type) + " flag " +
      std::to_string(flag));
  reply(f, BodyWriter().byte(1).string("").int32(0).int32(0));
}

void Session::onEndBuild(const Frame& f, BodyReader& r) {
  r.byte();
  endOfBody(r);
  buildOpen_ = false;
  reply(f, BodyWriter());
}

void Session::onCompile(const Frame& f, BodyReader& r) {
  const std::string name = r.string();
  const double date = r.float64();
  const std::uint32_t checksum = r.uint32();
  // The content may be as large as a whole frame, which is the limit bufferText gets.
  const std::string content = r.bufferText(config_.maxFrameBytes);
  endOfBody(r);
  if (config_.compileDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.compileDelayMs));

  CompileOutcome outcome;
  // Checks run in this order: an open build, then a valid name; resources then skip the source
  // check, and sources go through the dialect check.
  if (!buildOpen_ || !env_) {
    outcome = {false, name + "(0) no build is open"};
  } else if (!isValidObjectName(name)) {
    outcome = {false, "invalid source name"};
  } else if (f.id == kSaveRes) {
    outcome = {true, ""};
  } else {
    // Only 4GL compiles get the fetcher. Each include is asked of the client while this request is
    // still open. The answer carries the text, a string not used here and a flag; a false flag
    // means the include is missing.
    IncludeFetcher fetch = [this](const std::string& include) -> std::optional<std::string> {
      const Bytes answer = ask(includeRequest(include));
      BodyReader a(answer);
      std::string text = a.bufferText(config_.maxFrameBytes);
      a.string();
      if (!a.flag()) return std::nullopt;
      return text;
    };
    outcome = checkSource(name, content, f.id == kCompile ? Dialect::XBase : Dialect::FourGl,
                          env_->maxLineLength, f.id == kCompile4gl ? fetch : IncludeFetcher());
  }
  if (outcome.ok) {
    const ObjectKind kind = f.id == kSaveRes      ? ObjectKind::Resource
                            : f.id == kCompile4gl ? ObjectKind::FourGl
                                                  : ObjectKind::Source;
    try {
      // Stored only after a successful check; if the RPO fails, the outcome becomes a failure so
      // that the client is told.
      rpo(*env_).put({name, kind, checksum, date, content});
    } catch (const std::exception& e) {
      log(e.what());
      outcome = {false, name + "(0) the RPO refused the object"};
    }
  }
  log((f.id == kSaveRes ? "resource " : "compile ") + name +
      (outcome.ok ? " ok" : " failed: " + outcome.answer));
  BodyWriter w;
  w.byte(outcome.ok ? 1 : 0);
  // The plain compile answer has an int32 0 on each side of the text; 4GL and resource answers
  // carry only the text.
  if (f.id == kCompile) {
    w.int32(0).string(outcome.answer).int32(0);
  } else {
    w.string(outcome.answer);
  }
  reply(f, w);
}

void Session::onIsCompiled(const Frame& f, BodyReader& r) {
  const std::string name = r.string();
  const std::uint32_t checksum = r.uint32();
  endOfBody(r);
  // Without a chosen environment the answer is 0 and no RPO is opened.
  const bool compiled = env_ && rpo(*env_).isCompiled(name, checksum);
  reply(f, BodyWriter().byte(compiled ? 1 : 0));
}

void Session::onDefrag(const Frame& f, BodyReader& r) {
  r.byte();
  endOfBody(r);
  if (!buildOpen_ || !env_) {
    reply(f, BodyWriter().byte(0).string("no build is open"));
    return;
  }
  try {
    rpo(*env_).vacuum();
  } catch (const std::exception& e) {
    log(e.what());
    reply(f, BodyWriter().byte(0).string("defragmentation failed: " + std::string(e.what())));
    return;
  }
  log("RPO of " + env_->name + " defragmented");
  reply(f, BodyWriter().byte(1));
}

std::string Session::fetchClientFile(const std::string& clientPath, const std::string& localFile) {
  // Mode 0 and an empty second string; a negative handle means the client could not open the file,
  // and nothing local is created.
  const Bytes opened = ask(fileOpenRequest(clientPath, 0, ""));
  BodyReader o(opened);
  const std::int32_t handle = o.int32();
  if (handle < 0) return "the client cannot open " + clientPath;
  // The seek answer is read but not checked.
  ask(fileSeekRequest(handle, 0, 0));
  PartFile out(localFile);
  std::uint64_t total = 0;
  std::string problem;
  // Encoded once and resent for every piece; each send asks for kFileChunk more bytes through the
  // same handle.
  const Bytes readRequest = encodeFrame(fileReadRequest(handle, kFileChunk));
  writeRaw(socket_, readRequest);
  // At most one read request is outstanding: each answer is read before the next request goes out,
  // so none is pending when the loop breaks.
  while (true) {
    const Bytes& answer = awaitAnswer();
    BodyReader a(answer);
    const std::int32_t count = a.int32();
    const boost::asio::const_buffer data = a.bufferView(kFileChunk);
    // A zero or negative count, or empty data, marks the end of the file.
    if (count <= 0 || data.size() == 0) break;
    if (static_cast<std::size_t>(count) != data.size()) {
      problem = "inconsistent file read answer";
      break;
    }
    // Checked before the piece is written, so the limit is never passed, not even in part.
    if (total + data.size() > config_.maxFileBytes) {
      problem = clientPath + " is too large";
      break;
    }
    // The next piece is asked for before this one is stored: the client reads
    // its file while the piece goes to disk. The data stays valid until the
    // next answer is read.
    writeRaw(socket_, readRequest);
    out.write(data.data(), data.size());
    total += data.size();
  }
  // After a successful open, the handle is closed and its answer read on every path before the
  // result is returned.
  ask(fileCloseRequest(handle));
  // Returning without commit lets PartFile remove the temporary file.
  if (!problem.empty()) return problem;
  out.commit();
  return "";
}

std::string Session::sendClientFile(const std::string& clientPath, const std::string& localFile) {
  std::ifstream in;
  // The local file is checked and opened before the client creates anything; a missing or
  // oversized file throws Refusal to the caller.
  const std::uint64_t size = openForReading(localFile, config_.maxFileBytes, in);
  const Bytes created = ask(fileCreateRequest(clientPath, ""));
  BodyReader c(created);
  const std::int32_t handle = c.int32();
  if (handle < 0) return "the client cannot create " + clientPath;
  std::string problem;
  // The buffer is at most one chunk and never larger than the file, so a 10-byte file needs a
  // 10-byte buffer; an empty file runs no pass and leaves an empty file on the client.
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, size)));
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, size - at));
    if (!in.read(piece.data(), static_cast<std::streamsize>(n))) {
      problem = "cannot read " + fs::path(localFile).filename().string();
      break;
    }
    writeFileWriteRequest(socket_, handle, piece.data(), n);
    const Bytes answer = awaitAnswer();
    BodyReader a(answer);
    // The answer's int32 is the count the client wrote; anything other than the piece size stops
    // the transfer.
    if (a.int32() != static_cast<std::int32_t>(n)) {
      problem = "the client did not take the whole file";
      break;
    }
    at += n;
  }
  // The close answer's flag is checked only when no earlier problem was recorded, so the first
  // problem is the one returned.
  const Bytes closed = ask(fileCloseRequest(handle));
  BodyReader cl(closed);
  if (problem.empty() && !cl.flag()) problem = "the client could not close " + clientPath;
  return problem;
}

void Session::onFileCopy(const Frame& f, BodyReader& r) {
  const std::string source = r.string();
  const std::string target = r.string();
  r.byte();
  endOfBody(r);
  std::string problem;
  const auto clientPath = clientFilePath(source);
  // The target must lie inside the temporary folder clients may write into; an existing directory
  // there is refused as well.
  const auto local = mapServerPathUnder(config_.dataRoot, config_.tmpName, target);
  if (!clientPath) {
    problem = "source is not a client path: " + source;
  } else if (!local || fs::is_directory(*local)) {
    problem = "target outside the temporary folder: " + target;
  } else {
    try {
      // Refusal and file system errors become the problem text; any other failure leaves the
      // handler and ends the session.
      problem = fetchClientFile(*clientPath, *local);
    } catch (const Refusal& e) {
      problem = e.text;
    } catch (const fs::filesystem_error& e) {
      problem = e.what();
    }
  }
  log("file copy " + source + " -> " + target +
      (problem.empty() ? " done" : " failed: " + problem));
  // The client learns only success or failure; the problem text goes to the log alone.
  reply(f, BodyWriter().byte(problem.empty() ? 1 : 0));
}

void Session::onGenPatch(const Frame& f, BodyReader& r) {
  const std::string master = r.string();
  const std::string outDir = r.string();
  r.int32();   // patch type
  r.string();  // label
  const std::int32_t count = r.int32();
  if (count < 0 || static_cast<std::uint32_t>(count) > kMaxNames)
    throw WireFormatError("bad name count");
  std::vector<std::string> names;
  // All names are read before any check, so the body is used up even when the request is refused.
  for (std::int32_t i = 0; i < count; ++i) names.push_back(r.string());
  endOfBody(r);
  try {
    if (!buildOpen_ || !env_) throw Refusal{"no build is open"};
    const auto out = mapServerPathUnder(config_.dataRoot, config_.tmpName, outDir);
    if (!out) throw Refusal{"output directory outside the temporary folder: " + outDir};
    PatchContent patch;
    patch.environment = env_->name;
    RpoStore& store = rpo(*env_);
    // With a master, the name list is ignored: the patch holds every object of this RPO that the
    // master lacks, or holds with another checksum or content.
    if (!master.empty()) {
      std::string masterFile;
      // The master is first looked up as an environment name; otherwise it is a server path, where
      // a directory stands for the rpo.sqlite file inside it.
      if (const EnvironmentConfig* other = config_.findEnvironment(master)) {
        masterFile = other->rpoFile();
      } else {
        const auto mapped = mapServerPath(config_.dataRoot, master);
        if (!mapped) throw Refusal{"master RPO outside the data folders: " + master};
        masterFile = fs::is_directory(*mapped) ? *mapped + "/rpo.sqlite" : *mapped;
      }
      if (!fs::is_regular_file(masterFile)) throw Refusal{"master RPO not found: " + master};
      // Opened read-only, so the master file is never created or changed.
      RpoStore masterStore(masterFile, false);
      for (auto& o : store.all()) {
        const auto m = masterStore.get(o.name);
        if (!m || m->checksum != o.checksum || m->content != o.content)
          patch.objects.push_back(std::move(o));
      }
    } else {
      for (const auto& name : names) {
        if (name.empty()) continue;  // the empty last line of a list file
        auto o = store.get(name);
        if (!o) throw Refusal{"Source " + name + " not found in the RPO"};
        patch.objects.push_back(std::move(*o));
      }
    }
    if (patch.objects.empty()) throw Refusal{"the patch would hold no objects"};
    // The file name comes from the environment, and the file is written inside the requested
    // output directory.
    writeWhole(*out + "/" + env_->patchName(), encodePatch(patch));
    log("patch " + env_->patchName() + " with " + std::to_string(patch.objects.size()) +
        " objects written");
    reply(f, BodyWriter().byte(1));
  } catch (const Refusal& e) {
    log("patch generation failed: " + e.text);
    // Error answers carry 1 for a refusal and 2 for an RPO or file system error, between the 0
    // flag and a trailing int32 0.
    reply(f, BodyWriter().byte(0).int32(1).string(e.text).int32(0));
  } catch (const std::runtime_error& e) {  // RPO and file system errors
    log("patch generation failed: " + std::string(e.what()));
    reply(f, BodyWriter().byte(0).int32(2).string(e.what()).int32(0));
  }
}

void Session::onSendPatch(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  const std::string serverDir = r.string();
  const std::string clientDir = r.string();
  r.int32();
  endOfBody(r);
  std::string problem;
  try {
    const EnvironmentConfig* env = config_.findEnvironment(envName);
    // Unlike file copies, the server directory may be anywhere below the data root, not just in
    // the temporary folder.
    const auto dir = mapServerPath(config_.dataRoot, serverDir);
    const auto client = clientFilePath(clientDir);
    if (!env) throw Refusal{"Environment " + envName + " not found"};
    if (!dir) throw Refusal{"server directory outside the data folders: " + serverDir};
    if (!client) throw Refusal{"not a client directory: " + clientDir};
    // Both sides use the environment's patch name: the server file in the mapped directory and the
    // client file in the client directory.
    problem =
        sendClientFile(joinClientPath(*client, env->patchName()), *dir + "/" + env->patchName());
  } catch (const Refusal& e) {
    problem = e.text;
  }
  log("patch download to " + clientDir + (problem.empty() ? " done" : " failed: " + problem));
  reply(f, BodyWriter().byte(problem.empty() ? 1 : 0));
}

void Session::onValidPatch(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  const std::string path = r.string();
  endOfBody(r);
  std::string problem;
  try {
    if (!config_.findEnvironment(envName)) throw Refusal{"Environment " + envName + " not found"};
    const auto file = mapServerPath(config_.dataRoot, path);
    if (!file) throw Refusal{"patch path outside the data folders: " + path};
    // Valid means the file was read within the size limit and decoded, digest and names included;
    // the decoded content is discarded.
    decodePatch(readWhole(*file, config_.maxFileBytes));
  } catch (const Refusal& e) {
    problem = e.text;
  } catch (const std::runtime_error& e) {
    problem = e.what();
  }
  log("patch " + path + (problem.empty() ? " is valid" : " is not valid: " + problem));
  // The first string is empty for a valid patch and holds the reason otherwise; an empty second
  // string follows.
  reply(f, BodyWriter().string(problem).string(""));
}

void Session::onApplyPatch(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  const std::string path = r.string();
  const bool force = r.flag();
  endOfBody(r);
  try {
    const EnvironmentConfig* env = config_.findEnvironment(envName);
    if (!env) throw Refusal{"Environment " + envName + " not found"};
    // An open build is required, but the environment used is the one named in the request, not
    // env_.
    if (!buildOpen_) throw Refusal{"no build is open"};
    const auto file = mapServerPath(config_.dataRoot, path);
    if (!file) throw Refusal{"patch path outside the data folders: " + path};
    const PatchContent patch = decodePatch(readWhole(*file, config_.maxFileBytes));
    const std::string refused = rpo(*env).putAll(patch.objects, force);
    // putAll's refusal text is rethrown as a Refusal, so it is answered with code 1.
    if (!refused.empty()) throw Refusal{refused};
    log("patch " + path + " applied to " + env->name + ": " + std::to_string(patch.objects.size()) +
        " objects");
    reply(f, BodyWriter().byte(1));
  } catch (const Refusal& e) {
    log("patch apply failed: " + e.text);
    reply(f, BodyWriter().byte(0).int32(1).string(e.text).int32(0));
  } catch (const std::runtime_error& e) {
    log("patch apply failed: " + std::string(e.what()));
    reply(f, BodyWriter().byte(0).int32(2).string(e.what()).int32(0));
  }
}

void Session::onExecFunc(const Frame& f, BodyReader& r) {
  const std::string envName = r.string();
  const std::string function = r.string();
  const std::int32_t count = r.int32();
  if (count < 0 || static_cast<std::uint32_t>(count) > kMaxParams)
    throw WireFormatError("bad parameter count");
  std::vector<std::string> params;
  for (std::int32_t i = 0; i < count; ++i) {
    // The type byte is read and not used; every parameter is taken as a string.
    r.byte();  // parameter type
    params.push_back(r.string());
  }
  endOfBody(r);
  const EnvironmentConfig* env = config_.findEnvironment(envName);
  if (!env) {
    reply(f, BodyWriter().byte(0).string("Environment " + envName + " not found"));
    return;
  }
  if (!boost::algorithm::iequals(function, "FWExecUTCase")) {
    reply(f, BodyWriter().byte(0).string("Function " + function + " not found"));
    return;
  }
  // The test case name is the third parameter.
  if (params.size() < 3 || params[2].empty()) {
    reply(f, BodyWriter().byte(0).string("FWExecUTCase needs a test case name"));
    return;
  }
  const std::string& test = params[2];
  // The test passes when the RPO holds the name itself or the name plus one extension: "MYTEST"
  // passes for a stored "MYTEST.PRW".
  const bool passed = rpo(*env).holdsProgram(test);
  log("test case " + test + (passed ? " passed" : " failed"));
  // The answer is 1, the letter C, then the result text, "OK" or a FAIL message.
  reply(f,
        BodyWriter().byte(1).byte('C').string(
            passed ? "OK" : "FAIL: test case " + test + " not found in the RPO of " + env->name));
}

}  // namespace korvo::devserver
