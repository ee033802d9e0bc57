#pragma once
// The compile state store: per server, port and environment, the preprocessor
// parameters handed out after a successful administrator login and the sealed
// password of that login. The program makes one store and hands it to every
// connection that should use it; it is kept between runs in the sealed file
// state_c.bin of the temporary directory and expires five hours after it was
// first created. One store may serve connections in several threads at once.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/serialization/access.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvo::basic {

class StateEnv {
 public:
  StateEnv() = default;
  StateEnv(std::string srcprepParams, std::string passwordCipher);

  std::string getSrcprepParams() const { return srcprepParams; }
  void setSrcprepParams(const std::string& params) { srcprepParams = params; }
  bool getReservedFlag() const { return reservedFlag; }
  const std::string& getPasswordCipher() const { return passwordCipher; }

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& srcprepParams;
    ar& reservedFlag;
    ar& passwordCipher;
  }

  std::string srcprepParams;
  bool reservedFlag = false;
  std::string passwordCipher;
};

class State {
 public:
  // Largest archive text written to the state file.
  static constexpr std::size_t kMaxArchiveText = 32767;
  // Age at which a loaded store is dropped.
  static const boost::posix_time::time_duration kLifetime;

  // An empty store without a file: nothing is saved until init.
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Sets the file path (state_c.bin in the temporary directory, or in
  // `folder`), loads the file when there is one and applies the expiry.
  void init();
  void init(const std::string& folder);
  // Replaces the state file with the sealed archive of the whole store.
  // Raises std::domain_error("Error on Cipher.") when sealing fails.
  void save();

  // True when the entry of server, port and environment holds this sealed
  // password; its parameters then go to `srcprepParams` when given.
  bool hasEnviroment(const std::string& server, const std::string& port,
                     const std::string& environment, const std::string& passwordCipher,
                     std::string* srcprepParams = nullptr);
  void addState(const std::string& server, const std::string& port, const std::string& environment,
                const std::string& srcprepParams, const std::string& passwordCipher);
  // The entry chosen by the last hasEnviroment or addState of this store;
  // null before, and after a hasEnviroment that found none.
  StateEnv* getLastState();

  // Entry key: upper-cased server, port and environment, without separator.
  static std::string makeKey(const std::string& server, const std::string& port,
                             const std::string& environment);

  // Inspection.
  const std::string& getStateFile() const { return stateFile; }
  boost::posix_time::ptime getCreated() const { return created; }
  std::size_t size() const;
  const StateEnv* find(const std::string& key) const;

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& stateFile;
    ar& environments;
    ar& created;
  }

  // The archive text of this store, without the final line end.
  std::string archiveText() const;
  void initLocked(const std::string& folder);
  // The archive text to write: other environments' entries are left out, with a
  // log line each, until the text fits kMaxArchiveText. Empty when even the
  // entry in use alone does not fit.
  std::string boundedArchiveText() const;
  // True when the file was read completely.
  bool loadFile(const std::string& path);

  std::string stateFile;
  std::unordered_map<std::string, StateEnv> environments;
  boost::posix_time::ptime created;

  StateEnv* lastEnv = nullptr;
  mutable std::mutex mutex;
};

}  // namespace korvo::basic
