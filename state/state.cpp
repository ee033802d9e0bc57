#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>
// The reading side of the text archive, for the checked archive below.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/unordered_map.hpp>
#include <boost/serialization/utility.hpp>

#include "fd.h"
#include "log.h"
#include "sealing.h"

namespace korvo::basic {

namespace {

// A sealed state never comes near this size; anything larger is not ours.
constexpr off_t kMaxStateFileSize = 64 * 1024;

boost::posix_time::ptime localNow() { return boost::posix_time::second_clock::local_time(); }

// Reads the whole file without following a symbolic link in its place. Only a
// regular file of the effective user is accepted: anyone on the machine can
// derive the state pass phrase, so a file planted by someone else is refused.
std::string readStateFile(const std::string& path) {
  const korvo::fd::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) throw std::runtime_error("the state file is a symbolic link");
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("the state file is not a regular file");
  if (st.st_uid != ::geteuid()) throw std::runtime_error("the state file belongs to another user");
  if (st.st_size > kMaxStateFileSize) throw std::runtime_error("the state file is too large");

  std::string content;
  char block[4096];
  for (;;) {
    ssize_t n = ::read(*fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    content.append(block, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxStateFileSize))
      throw std::runtime_error("the state file is too large");
  }
  return content;
}

// The text archive of the state file, read as Boost's text archive reads it,
// except that what the text declares is checked before anything is reserved
// for it: a string may not be longer than the input that is left, and a
// collection (the element count and the bucket count of the map) may not be
// larger than kMaxCollectionSize. A file that breaks either rule is damaged.
class CheckedTextIArchive : public boost::archive::text_iarchive_impl<CheckedTextIArchive> {
 public:
  // Far above what a state file of kMaxStateFileSize can hold.
  static constexpr std::size_t kMaxCollectionSize = 65536;

  CheckedTextIArchive(std::istream& in, std::size_t inputSize)
      : boost::archive::text_iarchive_impl<CheckedTextIArchive>(in, 0), inputSize_(inputSize) {
    init();  // reads the header, whose signature is a string too
  }

 protected:
  friend class boost::archive::detail::interface_iarchive<CheckedTextIArchive>;
  friend class boost::archive::load_access;

  using boost::archive::text_iarchive_impl<CheckedTextIArchive>::load;

  void load(std::string& s) {
    std::size_t size = 0;
    load(size);
    is.get();  // the blank between the length and the text
    const std::size_t left = remaining();
    if (size > left) {
      throw std::runtime_error("the state archive declares a text of " + std::to_string(size) +
                               " bytes where " + std::to_string(left) + " are left");
    }
    s.resize(size);
    if (size > 0) is.read(&s[0], static_cast<std::streamsize>(size));
  }

  void load(boost::serialization::collection_size_type& t) {
    std::size_t size = 0;
    load(size);
    if (size > kMaxCollectionSize) {
      throw std::runtime_error("the state archive declares a collection of " +
                               std::to_string(size) + " elements");
    }
    t = boost::serialization::collection_size_type(size);
  }

 private:
  std::size_t remaining() {
    const std::streamoff at = is.tellg();
    if (at < 0 || static_cast<std::size_t>(at) > inputSize_) return 0;
    return inputSize_ - static_cast<std::size_t>(at);
  }

  std::size_t inputSize_;
};

void removeQuietly(const std::string& path) {
  boost::system::error_code ec;
  boost::filesystem::remove(path, ec);
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces path by a file holding data, readable and writable by the owner
// only. The data goes to a fresh file beside it, which is renamed over the old
// one, so the state file is never half-written and a symbolic link planted in
// its place is replaced, not followed. Failures leave no trace.
void replaceFile(const std::string& path, const std::string& data) {
  std::vector<char> tmpl(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  tmpl.insert(tmpl.end(), suffix.begin(), suffix.end());
  tmpl.push_back('\0');
  korvo::fd::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return;
  const std::string tmpPath(tmpl.data());
  bool ok = ::fchmod(*fd, S_IRUSR | S_IWUSR) == 0 && writeAll(*fd, data) && ::fsync(*fd) == 0;
  ok = fd.close() && ok;
  if (!ok || std::rename(tmpPath.c_str(), path.c_str()) != 0) ::unlink(tmpPath.c_str());
}

}  // namespace

const boost::posix_time::time_duration State::kLifetime = boost::posix_time::hours(5);

StateEnv::StateEnv(std::string srcprepParams_, std::string passwordCipher_)
    : srcprepParams(std::move(srcprepParams_)), passwordCipher(std::move(passwordCipher_)) {}

State::State() : created(localNow()) { environments.max_load_factor(1.0f); }

std::size_t State::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return environments.size();
}

std::string State::makeKey(const std::string& server, const std::string& port,
                           const std::string& environment) {
  return boost::algorithm::to_upper_copy(server) + boost::algorithm::to_upper_copy(port) +
         boost::algorithm::to_upper_copy(environment);
}

const StateEnv* State::find(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = environments.find(key);
  return it == environments.end() ? nullptr : &it->second;
}

void State::init() { init(boost::filesystem::temp_directory_path().string()); }

void State::init(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  initLocked(folder);
}

void State::initLocked(const std::string& folder) {
  const std::string path = folder + "/state_c.bin";
  stateFile = path;

  boost::system::error_code ec;
  const bool exists =
      boost::filesystem::symlink_status(path, ec).type() != boost::filesystem::file_not_found;
  if (!ec && exists && loadFile(path)) {
    const boost::posix_time::ptime now = localNow();
    // A store without a valid creation time could never expire; drop it too.
    // A negative age (clock set back) does not expire.
    if (created.is_special() || now - created >= kLifetime) {
      removeQuietly(path);
      environments.clear();
      created = now;
      lastEnv = nullptr;
    }
  }
  stateFile = path;
}

bool State::loadFile(const std::string& path) {
  try {
    const std::string sealed = readStateFile(path);
    if (sealed.empty()) {
      removeQuietly(path);
      return false;
    }
    const std::string plain = korvo::unsealText(sealed, korvo::statePassPhrase());
    std::istringstream in(plain);
    CheckedTextIArchive archive(in, plain.size());
    lastEnv = nullptr;  // the entries are about to be replaced
    archive >> *this;
    return true;
  } catch (const std::exception& e) {
    korvo::logError("Exception on State:");
    korvo::logError(e.what());
    // The path computed here, not the member: a damaged archive may have
    // replaced the member with anything.
    removeQuietly(path);
    return false;
  }
}

std::string State::archiveText() const {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << *this;
  }
  std::string text = out.str();
  // The archive ends its text with a line end when it is closed.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string State::boundedArchiveText() const {
  std::string text = archiveText();
  if (text.size() <= kMaxArchiveText) return text;

  // Leave out the other environments, largest first, keeping the entry in use.
  State copy;
  copy.stateFile = stateFile;
  copy.environments = environments;
  copy.created = created;
  std::vector<std::pair<std::size_t, std::string>> others;
  for (const auto& [key, entry] : environments) {
    if (&entry == lastEnv) continue;
    others.emplace_back(
        key.size() + entry.getSrcprepParams().size() + entry.getPasswordCipher().size(), key);
  }
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& other : others) {
    copy.environments.erase(other.second);
    korvo::logInfo("State entry left out of the state file: " + other.second);
    text = copy.archiveText();
    if (text.size() <= kMaxArchiveText) return text;
  }
  korvo::logError("State not saved: the entry in use alone exceeds the state file limit");
  return std::string();
}

void State::save() {
  std::lock_guard<std::mutex> lock(mutex);
  if (stateFile.empty()) return;
  const std::string text = boundedArchiveText();
  if (text.empty()) return;
  const std::string sealed = korvo::sealText(text, korvo::statePassPhrase());
  replaceFile(stateFile, sealed);
}

bool State::hasEnviroment(const std::string& server, const std::string& port,
                          const std::string& environment, const std::string& passwordCipher,
                          std::string* srcprepParams) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = environments.find(makeKey(server, port, environment));
  if (it == environments.end() || it->second.getPasswordCipher() != passwordCipher) {
    lastEnv = nullptr;
    return false;
  }
  lastEnv = &it->second;
  if (srcprepParams != nullptr) *srcprepParams = it->second.getSrcprepParams();
  return true;
}

void State::addState(const std::string& server, const std::string& port,
                     const std::string& environment, const std::string& srcprepParams,
                     const std::string& passwordCipher) {
  std::lock_guard<std::mutex> lock(mutex);
  StateEnv& entry = environments[makeKey(server, port, environment)];
  entry = StateEnv(srcprepParams, passwordCipher);
  lastEnv = &entry;
}

StateEnv* State::getLastState() {
  std::lock_guard<std::mutex> lock(mutex);
  return lastEnv;
}

}  // namespace korvo::basic
