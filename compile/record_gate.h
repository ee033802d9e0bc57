#pragma once
// RecordGate: the build record's part in a compile, in one object. It owns
// the record's use for one run: the entries read at the start, the stat()
// results of the run, and the ticket every selected file carries through the
// pipeline. The pipeline's threads call it at fixed places, whatever the
// run does with a record: a run without one gets the gate that does nothing.
//
//   walker            recordedChecksum, admit (the skip before preprocessing,
//                     with the server's word from confirmWithServer)
//   preprocessor      scan (the include files, signed before they are read)
//   compile worker    skipAfterPreprocessing, beforeSend, afterSend
//   resource step     readSigned, beforeSend, afterSend
//
// The gate reads and signs files only through the RecordFiles it is given,
// and asks the server only through the question it is given, so its rules
// are tested in memory.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "build_record.h"
#include "compile_api.h"
#include "error_collector.h"
#include "include_scan.h"
#include "verdict.h"

namespace korvo::lib_base {

using korvo::compileapi::RecordUse;

// What a run knows of one file for the build record, from the walker to the
// send. It travels with the file's work item.
struct RecordTicket {
  bool active = false;  // the file takes part in the record
  std::string key;      // its entry: the program's key (programKey of `name`)
  std::string path;     // the file, absolute (the record stores it relative below the root)
  std::string name;     // the name the server knows it by
  std::string settingsDigest;
  double checksum = 0;
  korvo::buildrecord::Verdict before;  // the check before preprocessing
  // The entry this run read at its start; null when there was none.
  const korvo::buildrecord::SourceEntry* entry = nullptr;
  bool dependenciesKnown = false;
  // Signed before the preprocessor read them; absolute paths.
  std::vector<korvo::buildrecord::Dependency> dependencies;
  std::string keyDigest;        // of the bytes sent, once they are known
  std::int64_t signedAtNs = 0;  // when the files were signed (RecordFiles::nowNs)
};

// The file system as the gate sees it. systemRecordFiles() is the real one.
struct RecordFiles {
  // The include files a source reads, signed (the source first); `roots`
  // are the folders includes may be read from (none: anywhere).
  std::function<korvo::buildrecord::IncludeScan(const std::string& source,
                                                const std::vector<std::string>& folders,
                                                const std::vector<std::string>& roots)>
      scanSource;
  // The state of a file against its signature; `cache` (may be null) holds
  // the run's stat() results, null asks the file system afresh.
  std::function<korvo::buildrecord::SignatureState(
      const std::string& path, const korvo::buildrecord::FileSignature& recorded,
      korvo::buildrecord::FileSignature* current, korvo::buildrecord::StatCache* cache)>
      checkSignature;
  // Reads a whole file and signs the bytes read.
  std::function<bool(const std::string& path, std::string& text,
                     korvo::buildrecord::FileSignature& signature, std::string& why)>
      readSigned;
  // The time now, in nanoseconds, as the clock that stamps files has it (it
  // moves in ticks: a file stamped at or after it may change again within
  // the same tick without a new time).
  std::function<std::int64_t()> nowNs;
};

RecordFiles systemRecordFiles();

// What a run's gate is made of.
struct RecordGateSetup {
  // Must outlive the gate; null or RecordUse::kNone: the gate that does nothing.
  korvo::buildrecord::BuildRecord* record = nullptr;
  RecordUse use = RecordUse::kNone;
  // Paths below it are stored relative to it, so that a checkout at another
  // place shares the record; empty: every path is stored absolute.
  std::string root;
  // Relative paths (of sources and include folders) are taken from here.
  std::string workingFolder;
  // The ";"-separated include folders of the environment.
  std::string includeList;
  // What else decides what a source becomes besides its bytes and include
  // folders: the preprocessor's arguments, its library, what the server says
  // about compiling. Part of every source's settings digest.
  std::vector<std::string> preprocessorSettings;
  // The same for a file sent as it is (its kind).
  std::vector<std::string> resourceSettings;
  std::string clientVersion;
};

// Asks the server whether its RPO holds `name` with `checksum`.
using ServerQuestion = std::function<bool(const std::string& name, double checksum)>;
// A file skipped as up to date: the messages of its last compile.
using SkipReport = std::function<void(const std::string& path,
                                      const std::vector<korvo::buildrecord::ReplayMessage>&)>;

class RecordGate {
 public:
  virtual ~RecordGate() = default;

  // The gate of one run: the one that does nothing when the setup uses no
  // record, otherwise one that reads the record's entries now.
  static std::unique_ptr<RecordGate> make(const RecordGateSetup& setup, RecordFiles files,
                                          ServerQuestion serverHolds, SkipReport skipped);

  // Whether files up to date are skipped (the run asks the server about
  // every other file itself only when this is false).
  virtual bool skipping() const = 0;

  // Walker. The checksum of a file whose entry says it was read with this
  // size and these times (`info` from stat()); false when it must be read.
  virtual bool recordedChecksum(const std::string& full, const std::string& name,
                                const struct stat& info, double& checksum,
                                std::time_t& modified) = 0;
  // Walker, once the checksum is known: true when the file is up to date and
  // the server holds it (it is then handled: reported through SkipReport);
  // otherwise `ticket` is what the file carries on. The server is asked
  // through the gate's ServerQuestion, one question at a time.
  bool admit(const std::string& full, const std::string& name, double checksum, bool source,
             RecordTicket& ticket);
  // What admitAhead decided of a file.
  enum class Admission {
    kQueue,      // the file goes on with `ticket`
    kAskServer,  // up to date by the record: the server has the last word
  };
  // Walker: admit without asking the server. After kAskServer the walker
  // asks (several questions may be on their way at once) and tells the gate
  // the answer through answered(), in any order, with the same ticket.
  virtual Admission admitAhead(const std::string& full, const std::string& name, double checksum,
                               bool source, RecordTicket& ticket) = 0;
  // Walker: the server's answer for a file admitAhead left with kAskServer.
  // True when the server holds it: it is then skipped (reported through
  // SkipReport); otherwise `ticket` is what the file carries on.
  virtual bool answered(const std::string& full, RecordTicket& ticket, bool serverHolds) = 0;
  // Preprocessor worker, before the preprocessor reads the source: the
  // include files, signed. Every source is scanned, with a record or
  // without: the result names the first include found outside `roots` (the
  // source is then not preprocessed), empty when there is none.
  virtual korvo::buildrecord::IncludeScan scan(RecordTicket& ticket, const std::string& sourcePath,
                                               const std::vector<std::string>& roots) = 0;
  // Compile worker, with the bytes that would be sent: true when they are
  // those the server accepted last time and the server holds them (skipped,
  // reported through SkipReport).
  virtual bool skipAfterPreprocessing(const std::string& path, RecordTicket& ticket,
                                      std::string_view sent) = 0;
  // Resource step: reads a file that is sent as it is and signs the bytes
  // read; false when it cannot be read that way (the ticket then leaves the
  // record, and the plain read says why).
  virtual bool readSigned(const std::string& path, RecordTicket& ticket, std::string& bytes) = 0;
  // Just before the send: the reason in words that the observer hears; the
  // record forgets the file's last compile.
  virtual std::string beforeSend(RecordTicket& ticket) = 0;
  // After the server acknowledged the compile: the record stores it. Every
  // file signed before it was read is signed again first; one that moved
  // leaves the entry unconfirmed.
  virtual void afterSend(RecordTicket& ticket, bool accepted,
                         const std::vector<korvo::basic::MessageCompile>& messages) = 0;

 protected:
  // The one place the gate asks the server (admit, skipAfterPreprocessing).
  ServerQuestion serverHolds_;
};

// The key digest of a compile: the bytes sent and the ticket's settings.
std::string sentKey(const RecordTicket& ticket, std::string_view sent);

// A path as the record stores it: relative to `root` when it lies below it
// (lexically), otherwise as it is. And back: a stored path made absolute.
std::string storedPath(const std::string& path, const std::string& root);
std::string resolvedPath(const std::string& stored, const std::string& root);

}  // namespace korvo::lib_base
