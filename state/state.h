#pragma once
// The compile state store: per server, port and environment, the preprocessor
// parameters handed out after a successful administrator login and the sealed
// password of that login. One process-wide instance, kept between runs in the
// sealed file state_c.bin of the temporary directory; it expires five hours
// after it was first created.
#include <cstddef>
#include <string>
#include <unordered_map>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/serialization/access.hpp>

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
    ar & srcprepParams;
    ar & reservedFlag;
    ar & passwordCipher;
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

  static State* getInstance();

  // Sets the file path, loads the file when there is one and applies the expiry.
  void init();
  // Replaces the state file with the sealed archive of the whole store.
  // Raises std::domain_error("Error on Cipher.") when sealing fails.
  void save();

  bool hasEnviroment(const std::string& server, const std::string& port,
                     const std::string& environment, const std::string& passwordCipher);
  void addState(const std::string& server, const std::string& port, const std::string& environment,
                const std::string& srcprepParams, const std::string& passwordCipher);
  StateEnv* getLastState();

  // Entry key: upper-cased server, port and environment, without separator.
  static std::string makeKey(const std::string& server, const std::string& port,
                             const std::string& environment);

  // Inspection.
  const std::string& getStateFile() const { return stateFile; }
  boost::posix_time::ptime getCreated() const { return created; }
  std::size_t size() const { return environments.size(); }
  const StateEnv* find(const std::string& key) const;

  // Drops the singleton (the next getInstance creates an empty store). For tests
  // that need several fresh stores in one process.
  static void reset();

 private:
  State();

  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar & stateFile;
    ar & environments;
    ar & created;
  }

  // The archive text of this store, without the final line end.
  std::string archiveText() const;
  // The archive text to write: other environments' entries are left out, with a
  // log line each, until the text fits kMaxArchiveText. Empty when even the
  // entry in use alone does not fit.
  std::string boundedArchiveText() const;
  // True when the file was read completely.
  bool loadFile(const std::string& path);

  std::string stateFile;
  std::unordered_map<std::string, StateEnv> environments;
  boost::posix_time::ptime created;

  static State* instance;
  static StateEnv* lastEnv;
};

}  // namespace korvo::basic
