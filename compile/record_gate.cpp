// The record gate: the do-nothing gate of a run without a record, and the
// gate that records every acknowledged compile and, incremental, skips what
// the record and the server both say is up to date.
#include "record_gate.h"

#include <time.h>

#include <filesystem>
#include <unordered_set>
#include <utility>

#include "local_file.h"

namespace korvo::lib_base {

namespace br = korvo::buildrecord;

namespace {

// The words of --explain for a file sent without an incremental check.
const char kNotIncremental[] = "not an incremental build";

br::ReplayMessage replayOf(const korvo::basic::MessageCompile& m) {
  return br::ReplayMessage{m.line, m.column, m.type, m.message};
}

// The include folders the preprocessor gets for a source given as `path`. A
// relative one is found from the working folder, by the preprocessor as by
// the scan: taken as the absolute path it stands for (joined, never folded
// by name: "link/../inc" is where the kernel leads), the same settings mean
// the same folders from wherever a compile is started.
std::vector<std::string> includeFoldersFor(const std::string& path, const std::string& includeList,
                                           const std::string& workingFolder) {
  std::vector<std::string> folders = br::preprocessorIncludeFolders(path, includeList);
  for (std::string& folder : folders) folder = absolutePathAsGiven(folder, workingFolder);
  return folders;
}

class NoRecordGate : public RecordGate {
 public:
  NoRecordGate(const RecordGateSetup& setup, RecordFiles files)
      : workingFolder_(setup.workingFolder),
        includeList_(setup.includeList),
        files_(std::move(files)) {}
  bool skipping() const override { return false; }
  bool recordedChecksum(const std::string&, const std::string&, const struct stat&, double&,
                        std::time_t&) override {
    return false;
  }
  Admission admitAhead(const std::string&, const std::string&, double, bool,
                       RecordTicket& ticket) override {
    ticket = RecordTicket{};
    return Admission::kQueue;
  }
  bool answered(const std::string&, RecordTicket&, bool) override { return false; }
  br::IncludeScan scan(RecordTicket&, const std::string& sourcePath,
                       const std::vector<std::string>& roots) override {
    // Nothing is kept; only where the includes lie matters.
    return files_.scanSource(lexicalPath(sourcePath, workingFolder_),
                             includeFoldersFor(sourcePath, includeList_, workingFolder_), roots);
  }
  bool skipAfterPreprocessing(const std::string&, RecordTicket&, std::string_view) override {
    return false;
  }
  bool readSigned(const std::string&, RecordTicket&, std::string&) override { return false; }
  std::string beforeSend(RecordTicket&) override { return kNotIncremental; }
  void afterSend(RecordTicket&, bool, const std::vector<korvo::basic::MessageCompile>&) override {}

 private:
  const std::string workingFolder_;
  const std::string includeList_;
  const RecordFiles files_;
};

class ActiveRecordGate : public RecordGate {
 public:
  ActiveRecordGate(const RecordGateSetup& setup, RecordFiles files, ServerQuestion serverHolds,
                   SkipReport skipped)
      : record_(*setup.record),
        skipping_(setup.use == RecordUse::kIncremental),
        root_(setup.root.empty() ? std::string() : lexicalPath(setup.root, setup.workingFolder)),
        workingFolder_(setup.workingFolder),
        includeList_(setup.includeList),
        preprocessorSettings_(setup.preprocessorSettings),
        resourceSettings_(setup.resourceSettings),
        clientVersion_(setup.clientVersion),
        files_(std::move(files)),
        skipped_(std::move(skipped)) {
    serverHolds_ = std::move(serverHolds);
    if (!skipping_) return;
    entries_ = record_.loadAll(&version_);
    // Stored below the root: taken from this run's root, or, in a run
    // without one, from the root the entry was recorded under.
    for (auto& [key, entry] : entries_) {
      // A file outside the root is stored by its absolute path: at another
      // place of the project it may stand for another file (an include folder
      // beside the project), so such an entry holds only where it was recorded.
      for (const br::Dependency& d : entry.dependencies) {
        if (!d.path.empty() && d.path[0] == '/') {
          pinned_.insert(key);
          break;
        }
      }
      const std::string root = root_.empty() ? recordedRoot(entry) : root_;
      entry.path = resolvedPath(entry.path, root);
      for (br::Dependency& d : entry.dependencies) d.path = resolvedPath(d.path, root);
    }
  }

  bool skipping() const override { return skipping_; }

  bool recordedChecksum(const std::string& full, const std::string& name, const struct stat& info,
                        double& checksum, std::time_t& modified) override {
    if (!skipping_) return false;
    const std::string path = lexicalPath(full, workingFolder_);
    // The check before preprocessing looks at the file again: it has its stat now.
    statCache_.remember(path, info);
    const br::SourceEntry* entry = entryOf(name);
    // The file's own signature, taken when its bytes were read for the
    // compile: the same size and times (and not written within the clock's
    // tick of that) mean the same bytes, so the same checksum.
    if (entry == nullptr || !entry->succeeded || entry->path != path ||
        entry->dependencies.empty() || entry->dependencies[0].path != path ||
        !br::StatCache::sameByStat(entry->dependencies[0].signature, info))
      return false;
    checksum = entry->checksum;
    modified = info.st_mtime;
    return true;
  }

  Admission admitAhead(const std::string& full, const std::string& name, double checksum,
                       bool source, RecordTicket& ticket) override {
    ticket = RecordTicket{};
    ticket.active = true;
    ticket.key = br::programKey(name);
    ticket.path = lexicalPath(full, workingFolder_);
    ticket.name = name;
    ticket.checksum = checksum;

    br::CompileSettings settings;
    settings.name = name;
    settings.clientVersion = clientVersion_;
    if (source) {
      // Seen from the source's own folder: the same folders for the same
      // file whatever the run's root, and for a checkout at another path.
      // The folders and everything after the name are the same for every
      // source of a folder: worked out once per folder of the run.
      const std::size_t slash = full.rfind('/');
      const std::string givenFolder =
          slash == std::string::npos ? std::string() : full.substr(0, slash);
      auto found = afterNameByFolder_.find(givenFolder);
      if (found == afterNameByFolder_.end()) {
        const std::string sourceFolder = ticket.path.substr(0, ticket.path.rfind('/'));
        for (const std::string& folder : includeFoldersOf(full))
          settings.includeFolders.push_back(relativeTo(folder, sourceFolder));
        settings.preprocessorArguments = preprocessorSettings_;
        found = afterNameByFolder_.emplace(givenFolder, br::settingsAfterName(settings)).first;
      }
      ticket.settingsDigest = br::settingsDigestOf(name, found->second);
    } else {
      // Sent as it is: only its kind decides what the server makes of it.
      if (resourceAfterName_.empty()) {
        settings.preprocessorArguments = resourceSettings_;
        resourceAfterName_ = br::settingsAfterName(settings);
      }
      ticket.settingsDigest = br::settingsDigestOf(name, resourceAfterName_);
    }
    if (!skipping_) return Admission::kQueue;

    ticket.entry = entryOf(name);
    if (ticket.entry != nullptr &&
        (ticket.entry->path != ticket.path ||
         (ticket.entry->compiledFrom != ticket.path && pinned_.count(ticket.key) != 0))) {
      // The program was last compiled from another file (another checkout,
      // another folder): what the RPO holds was not made from this one.
      ticket.before = br::Verdict{
          br::Reason::kOtherFile,
          ticket.entry->compiledFrom.empty() ? ticket.entry->path : ticket.entry->compiledFrom,
          {}};
      return Admission::kQueue;
    }
    ticket.before = br::checkBeforePreprocessing(
        ticket.entry, record_.usable(), ticket.settingsDigest, checksum,
        [this](const br::Dependency& d, br::FileSignature* current) {
          return files_.checkSignature(d.path, d.signature, current, &statCache_);
        });
    if (ticket.before.upToDate() && !record_.unchangedSince(*ticket.entry, version_))
      ticket.before = br::Verdict{br::Reason::kRecordedMeanwhile, {}, {}};
    // Up to date by the record: the server has the last word.
    return ticket.before.upToDate() ? Admission::kAskServer : Admission::kQueue;
  }

  bool answered(const std::string& full, RecordTicket& ticket, bool serverHolds) override {
    if (!ticket.active || !ticket.before.upToDate() || ticket.entry == nullptr) return false;
    if (!serverHolds) {
      ticket.before = br::Verdict{br::Reason::kServerHoldsOther, {}, {}};
      return false;
    }
    if (!ticket.before.refreshed.empty()) {
      std::vector<br::Dependency> refreshed = ticket.before.refreshed;
      for (br::Dependency& d : refreshed) d.path = storedPath(d.path, root_);
      record_.refresh(ticket.key, refreshed);
    }
    skipped_(full, ticket.entry->messages);
    return true;
  }

  br::IncludeScan scan(RecordTicket& ticket, const std::string& sourcePath,
                       const std::vector<std::string>& roots) override {
    if (!ticket.active)
      return files_.scanSource(lexicalPath(sourcePath, workingFolder_),
                               includeFoldersOf(sourcePath), roots);
    // Signed before the preprocessor reads them; signed again before the
    // entry is written (afterSend).
    ticket.signedAtNs = files_.nowNs();
    br::IncludeScan scan = files_.scanSource(ticket.path, includeFoldersOf(sourcePath), roots);
    ticket.dependenciesKnown = scan.resolved;
    ticket.dependencies = std::move(scan.dependencies);
    return scan;
  }

  bool skipAfterPreprocessing(const std::string& path, RecordTicket& ticket,
                              std::string_view sent) override {
    if (!ticket.active) return false;
    ticket.keyDigest = sentKey(ticket, sent);
    if (!skipping_ || ticket.before.reason == br::Reason::kServerHoldsOther ||
        ticket.before.reason == br::Reason::kRecordedMeanwhile)
      return false;
    const br::Verdict after = br::checkAfterPreprocessing(
        ticket.entry, record_.usable(), ticket.keyDigest, ticket.checksum, ticket.before);
    if (!after.upToDate()) {
      ticket.before = after;
      return false;
    }
    if (!record_.unchangedSince(*ticket.entry, version_)) {
      ticket.before = br::Verdict{br::Reason::kRecordedMeanwhile, {}, {}};
      return false;
    }
    if (!confirmWithServer(ticket.name, ticket.checksum)) {
      ticket.before = br::Verdict{br::Reason::kServerHoldsOther, {}, {}};
      return false;
    }
    // The same bytes, held by the server. The include files just scanned let
    // the next run decide before preprocessing, unless one of them moved
    // while the preprocessor read it.
    br::SourceEntry entry = *ticket.entry;
    entry.path = ticket.path;
    entry.compiledFrom = ticket.path;
    entry.dependenciesKnown = ticket.dependenciesKnown;
    entry.dependencies = ticket.dependencies;
    entry.unconfirmed =
        movedSinceSigned(ticket) ? br::Unconfirmed::kMovedDuringRun : br::Unconfirmed::kNo;
    record_.record(stored(std::move(entry)));
    skipped_(path, ticket.entry->messages);
    return true;
  }

  bool readSigned(const std::string& path, RecordTicket& ticket, std::string& bytes) override {
    if (!ticket.active) return false;
    br::FileSignature signature;
    std::string why;
    ticket.signedAtNs = files_.nowNs();
    if (!files_.readSigned(path, bytes, signature, why)) {
      ticket = RecordTicket{};
      return false;
    }
    ticket.dependenciesKnown = true;
    ticket.dependencies = {br::Dependency{ticket.path, std::move(signature)}};
    ticket.keyDigest = sentKey(ticket, bytes);
    return true;
  }

  std::string beforeSend(RecordTicket& ticket) override {
    // A run that ends between the send and the answer leaves no older
    // success standing.
    if (ticket.active) record_.invalidate(ticket.key);
    return ticket.active && skipping_ ? br::explain(ticket.before) : kNotIncremental;
  }

  void afterSend(RecordTicket& ticket, bool accepted,
                 const std::vector<korvo::basic::MessageCompile>& messages) override {
    if (!ticket.active) return;
    br::SourceEntry entry;
    entry.key = ticket.key;
    entry.path = ticket.path;
    entry.compiledFrom = ticket.path;
    entry.name = ticket.name;
    entry.settingsDigest = ticket.settingsDigest;
    entry.keyDigest = ticket.keyDigest;
    entry.checksum = ticket.checksum;
    entry.succeeded = accepted;
    for (const auto& m : messages) entry.messages.push_back(replayOf(m));
    entry.dependenciesKnown = ticket.dependenciesKnown;
    entry.dependencies = ticket.dependencies;
    // What was sent is the server's now, whatever the files hold; only the
    // claim that they still hold it waits for the next run.
    entry.unconfirmed =
        movedSinceSigned(ticket) ? br::Unconfirmed::kMovedDuringRun : br::Unconfirmed::kNo;
    record_.record(stored(std::move(entry)));
  }

 private:
  // The one place a skip asks the server: does the RPO hold this name with
  // this checksum?
  bool confirmWithServer(const std::string& name, double checksum) {
    return serverHolds_(name, checksum);
  }

  // The root an entry's relative paths were stored under: its file's
  // absolute path at the time, less the stored relative one.
  static std::string recordedRoot(const br::SourceEntry& entry) {
    if (entry.path.empty() || entry.path[0] == '/' ||
        entry.compiledFrom.size() <= entry.path.size())
      return std::string();
    const std::size_t cut = entry.compiledFrom.size() - entry.path.size();
    if (entry.compiledFrom.compare(cut, std::string::npos, entry.path) != 0 ||
        entry.compiledFrom[cut - 1] != '/')
      return std::string();
    return cut == 1 ? "/" : entry.compiledFrom.substr(0, cut - 1);
  }

  // `path` from `folder` ("../include"), both absolute; as it is when they
  // share nothing but "/" (a folder of the system, the same from anywhere).
  static std::string relativeTo(const std::string& path, const std::string& folder) {
    const std::filesystem::path relative =
        std::filesystem::path(path).lexically_relative(std::filesystem::path(folder));
    const std::size_t firstSlash = path.find('/', 1);
    const std::string top = path.substr(0, firstSlash);
    if (relative.empty() || !isWithinFolder(folder, top)) return path;
    return relative.string();
  }

  const br::SourceEntry* entryOf(const std::string& name) const {
    const auto found = entries_.find(br::programKey(name));
    return found == entries_.end() ? nullptr : &found->second;
  }

  std::vector<std::string> includeFoldersOf(const std::string& path) const {
    return includeFoldersFor(path, includeList_, workingFolder_);
  }

  // Whether a file signed before the preprocessor read it (or before the
  // send read it) is not as it was signed: its size, times or bytes moved, or
  // it was stamped so close to its signing that a change in the same clock
  // tick would not show.
  bool movedSinceSigned(const RecordTicket& ticket) const {
    for (const br::Dependency& d : ticket.dependencies) {
      if (files_.checkSignature(d.path, d.signature, nullptr, nullptr) != br::SignatureState::kSame)
        return true;
      // Stamped in the clock tick of its signing: a change later in the same
      // tick would carry the same times.
      if (d.signature.present &&
          (d.signature.mtimeNs >= ticket.signedAtNs || d.signature.ctimeNs >= ticket.signedAtNs))
        return true;
    }
    return false;
  }

  // The entry with its paths as the record keeps them.
  br::SourceEntry stored(br::SourceEntry entry) const {
    entry.path = storedPath(entry.path, root_);
    for (br::Dependency& d : entry.dependencies) d.path = storedPath(d.path, root_);
    return entry;
  }

  br::BuildRecord& record_;
  const bool skipping_;
  const std::string root_;
  const std::string workingFolder_;
  const std::string includeList_;
  const std::vector<std::string> preprocessorSettings_;
  const std::vector<std::string> resourceSettings_;
  const std::string clientVersion_;
  const RecordFiles files_;
  const SkipReport skipped_;
  // Read at the start (incremental runs only), by key, paths absolute.
  std::unordered_map<std::string, br::SourceEntry> entries_;
  // Keys of the entries that name a file outside their root by its
  // absolute path: they hold only for the file they were recorded from.
  std::unordered_set<std::string> pinned_;
  std::int64_t version_ = -1;  // of the record when `entries_` were read
  br::StatCache statCache_;
  // The settings digest's input after the name (admitAhead: walker only): of
  // the sources of each folder as the walker gives it, and of a file sent as
  // it is.
  std::unordered_map<std::string, std::string> afterNameByFolder_;
  std::string resourceAfterName_;
};

// The clock the kernel stamps files with: the real time, read once per tick.
std::int64_t fileClockNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

RecordFiles systemRecordFiles() {
  RecordFiles files;
  files.scanSource = [](const std::string& source, const std::vector<std::string>& folders,
                        const std::vector<std::string>& roots) {
    return br::scanSource(source, folders, roots);
  };
  files.checkSignature = [](const std::string& path, const br::FileSignature& recorded,
                            br::FileSignature* current, br::StatCache* cache) {
    return br::checkSignature(path, recorded, current, cache);
  };
  files.readSigned = [](const std::string& path, std::string& text, br::FileSignature& signature,
                        std::string& why) { return br::readSigned(path, text, signature, why); };
  files.nowNs = fileClockNs;
  return files;
}

bool RecordGate::admit(const std::string& full, const std::string& name, double checksum,
                       bool source, RecordTicket& ticket) {
  if (admitAhead(full, name, checksum, source, ticket) == Admission::kQueue) return false;
  return answered(full, ticket, serverHolds_(name, checksum));
}

std::unique_ptr<RecordGate> RecordGate::make(const RecordGateSetup& setup, RecordFiles files,
                                             ServerQuestion serverHolds, SkipReport skipped) {
  if (setup.record == nullptr || setup.use == RecordUse::kNone)
    return std::make_unique<NoRecordGate>(setup, std::move(files));
  return std::make_unique<ActiveRecordGate>(setup, std::move(files), std::move(serverHolds),
                                            std::move(skipped));
}

std::string sentKey(const RecordTicket& ticket, std::string_view sent) {
  return br::keyDigest(sent, ticket.settingsDigest);
}

std::string storedPath(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty() || path[0] != '/' || !isWithinFolder(path, root)) return path;
  if (path.size() == root.size()) return ".";
  const std::size_t start = root.back() == '/' ? root.size() : root.size() + 1;
  return path.substr(start);
}

std::string resolvedPath(const std::string& stored, const std::string& root) {
  if (stored.empty() || stored[0] == '/' || root.empty()) return stored;
  if (stored == ".") return root;
  return root.back() == '/' ? root + stored : root + "/" + stored;
}

}  // namespace korvo::lib_base
