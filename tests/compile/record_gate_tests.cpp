// The record gate's rules, with its files and clock in memory: when a file is
// skipped, why it is sent, what an acknowledged compile leaves in the record
// (and when that entry is left unconfirmed), and how paths below the project
// travel to a checkout at another place. The record itself is a real one in a
// temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_record.h"
#include "record_gate.h"
#include "test_support.h"

namespace br = korvo::buildrecord;
using korvo::lib_base::RecordFiles;
using korvo::lib_base::RecordGate;
using korvo::lib_base::RecordGateSetup;
using korvo::lib_base::RecordTicket;
using korvo::lib_base::RecordUse;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Files in memory, stamped by a clock that moves one second per write.
class MemoryFiles {
 public:
  struct File {
    std::string bytes;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
  };

  void write(const std::string& path, const std::string& bytes) {
    files_[path] = File{bytes, clock_, clock_};
    clock_ += kSecond;
  }
  // Written in the same tick as the next signature (the clock stands still).
  void writeNow(const std::string& path, const std::string& bytes) {
    files_[path] = File{bytes, clock_, clock_};
  }
  void remove(const std::string& path) { files_.erase(path); }
  // The include files each source reads.
  void includes(const std::string& source, std::vector<std::string> files) {
    includes_[source] = std::move(files);
  }
  const std::string& bytes(const std::string& path) const { return files_.at(path).bytes; }
  // What the preprocessor makes of a source: its bytes and its includes'.
  std::string preprocess(const std::string& source) const {
    std::string text = bytes(source);
    for (const std::string& include : includesOf(source)) {
      const auto found = files_.find(include);
      text += found == files_.end() ? "\n#error missing" : "\n" + found->second.bytes;
    }
    return text;
  }
  double checksum(const std::string& path) const {
    return static_cast<double>(std::hash<std::string>()(bytes(path)) % 1000000000);
  }
  struct stat statOf(const std::string& path) const {
    struct stat info {};
    const File& f = files_.at(path);
    info.st_mode = S_IFREG | 0644;
    info.st_size = static_cast<off_t>(f.bytes.size());
    info.st_mtim.tv_sec = f.mtimeNs / kSecond;
    info.st_mtim.tv_nsec = f.mtimeNs % kSecond;
    info.st_ctim.tv_sec = f.ctimeNs / kSecond;
    info.st_ctim.tv_nsec = f.ctimeNs % kSecond;
    return info;
  }

  // Runs between the preprocessor and the entry's write (a change during a run).
  std::function<void()> duringRun;

  RecordFiles functions() {
    RecordFiles f;
    f.scanSource = [this](const std::string& source, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
      br::IncludeScan scan;
      scan.resolved = true;
      scan.dependencies.push_back({source, sign(source)});
      for (const std::string& include : includesOf(source))
        scan.dependencies.push_back({include, sign(include)});
      return scan;
    };
    f.checkSignature = [this](const std::string& path, const br::FileSignature& recorded,
                              br::FileSignature* current, br::StatCache*) {
      const br::FileSignature now = sign(path);
      if (!recorded.present)
        return now.present ? br::SignatureState::kChanged : br::SignatureState::kSame;
      if (!now.present || now.size != recorded.size) return br::SignatureState::kChanged;
      if (now.mtimeNs == recorded.mtimeNs && now.ctimeNs == recorded.ctimeNs && !recorded.racy)
        return br::SignatureState::kSame;
      if (now.contentHash != recorded.contentHash) return br::SignatureState::kChanged;
      if (now == recorded) return br::SignatureState::kSame;
      if (current != nullptr) *current = now;
      return br::SignatureState::kSameContent;
    };
    f.readSigned = [this](const std::string& path, std::string& text, br::FileSignature& s,
                          std::string& why) {
      if (files_.count(path) == 0) {
        why = "No such file or directory";
        return false;
      }
      text = bytes(path);
      s = sign(path);
      return true;
    };
    // Time passes between one look at the clock and the next.
    f.nowNs = [this] {
      const std::int64_t now = clock_;
      clock_ += kSecond;
      return now;
    };
    return f;
  }

 private:
  std::vector<std::string> includesOf(const std::string& source) const {
    const auto found = includes_.find(source);
    return found == includes_.end() ? std::vector<std::string>{} : found->second;
  }
  br::FileSignature sign(const std::string& path) const {
    const auto found = files_.find(path);
    if (found == files_.end()) return br::absentSignature();
    br::FileSignature s;
    s.present = true;
    s.size = static_cast<std::int64_t>(found->second.bytes.size());
    s.mtimeNs = found->second.mtimeNs;
    s.ctimeNs = found->second.ctimeNs;
    s.contentHash = br::sha256Hex(found->second.bytes);
    return s;
  }

  std::int64_t clock_ = 1'700'000'000 * kSecond;
  std::map<std::string, File> files_;
  std::map<std::string, std::vector<std::string>> includes_;
};

// The server's RPO: name -> checksum; and the questions the gate asked itself.
struct Rpo {
  std::map<std::string, double> held;
  int asked = 0;
};

const char kSkipped[] = "(skipped)";

class GateWorld {
 public:
  GateWorld() {
    record = br::BuildRecord::open(cache.path(), {"host", "1", "ENV"});
    files.write("/p/src/A.prw", "#include \"a.ch\"\nreturn A\n");
    files.write("/p/inc/a.ch", "#define A 1\n");
    files.includes("/p/src/A.prw", {"/p/inc/a.ch"});
  }

  std::unique_ptr<RecordGate> gate(RecordUse use, const std::string& root = "/p") {
    RecordGateSetup setup;
    setup.record = record.get();
    setup.use = use;
    setup.root = root;
    setup.workingFolder = "/";
    setup.includeList = includeList.empty() ? root + "/inc" : includeList;
    setup.preprocessorSettings = {"-DX"};
    setup.resourceSettings = {"file"};
    setup.clientVersion = "test";
    return RecordGate::make(
        setup, files.functions(),
        [this](const std::string& name, double checksum) {
          ++rpo.asked;
          const auto found = rpo.held.find(name);
          return found != rpo.held.end() && found->second == checksum;
        },
        [this](const std::string& path, const std::vector<br::ReplayMessage>&) {
          skipped.push_back(path);
        });
  }

  // One source through the gate as the pipeline takes it: the reason it was
  // sent, or kSkipped.
  std::string compile(RecordGate& g, const std::string& path, const std::string& name = "A.prw") {
    RecordTicket ticket;
    const double checksum = files.checksum(path);
    if (g.admit(path, name, checksum, true, ticket)) return kSkipped;
    g.scan(ticket, path, {});
    const std::string sent = files.preprocess(path);
    if (g.skipAfterPreprocessing(path, ticket, sent)) return kSkipped;
    const std::string reason = g.beforeSend(ticket);
    if (files.duringRun) std::exchange(files.duringRun, nullptr)();
    rpo.held[name] = checksum;
    g.afterSend(ticket, true, {});
    return reason;
  }
  std::string incremental(const std::string& path = "/p/src/A.prw", const std::string& root = "/p",
                          const std::string& name = "A.prw") {
    return compile(*gate(RecordUse::kIncremental, root), path, name);
  }

  std::string includeList;  // empty: the root's inc/
  plexa_test::TempDir cache;
  std::unique_ptr<br::BuildRecord> record;
  MemoryFiles files;
  Rpo rpo;
  std::vector<std::string> skipped;
};

}  // namespace

TEST(RecordGate, WhyTheSecondRunSendsTheSource) {
  struct Case {
    const char* what;
    std::function<void(GateWorld&)> between;  // after the first incremental run
    std::string reason;                       // of the second run
  };
  const Case cases[] = {
      {"nothing changed", [](GateWorld&) {}, kSkipped},
      {"include changed", [](GateWorld& w) { w.files.write("/p/inc/a.ch", "#define A 2\n"); },
       "include /p/inc/a.ch changed"},
      {"the same include bytes under a new time",
       [](GateWorld& w) { w.files.write("/p/inc/a.ch", "#define A 1\n"); }, kSkipped},
      {"the server holds another version", [](GateWorld& w) { w.rpo.held["A.prw"] += 1; },
       "the server holds another version"},
      {"a patch was applied",
       [](GateWorld& w) { w.record->unconfirmAll(br::Unconfirmed::kPatchApplied); },
       "a patch was applied to this environment"},
      {"a build without skipping sent another include, which was then reverted",
       [](GateWorld& w) {
         w.files.write("/p/inc/a.ch", "#define A 2\n");
         EXPECT_EQ(w.compile(*w.gate(RecordUse::kRecordOnly), "/p/src/A.prw"),
                   "not an incremental build");
         w.files.write("/p/inc/a.ch", "#define A 1\n");
       },
       "include /p/inc/a.ch changed"},
      {"another checkout compiled the name with another include",
       [](GateWorld& w) {
         w.files.write("/q/src/A.prw", w.files.bytes("/p/src/A.prw"));
         w.files.write("/q/inc/a.ch", "#define A 3\n");
         w.files.includes("/q/src/A.prw", {"/q/inc/a.ch"});
         // Its own record root: its paths are stored relative to /q.
         EXPECT_EQ(w.incremental("/q/src/A.prw", "/q"), "include /q/inc/a.ch changed");
       },
       "include /p/inc/a.ch changed"},
      {"another file of the same name, outside any root, was compiled",
       [](GateWorld& w) {
         w.files.write("/elsewhere/A.prw", "return 9\n");
         EXPECT_EQ(w.incremental("/elsewhere/A.prw", "/p"), "last compiled from /p/src/A.prw");
       },
       "last compiled from /elsewhere/A.prw"},
      {"the name in another letter case, compiled from another file",
       [](GateWorld& w) {
         w.files.write("/elsewhere/a.PRW", "return 9\n");
         EXPECT_EQ(w.incremental("/elsewhere/a.PRW", "/p", "a.PRW"),
                   "last compiled from /p/src/A.prw");
       },
       "last compiled from /elsewhere/a.PRW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateWorld w;
    EXPECT_EQ(w.incremental(), "new");
    c.between(w);
    EXPECT_EQ(w.incremental(), c.reason);
  }
}

TEST(RecordGate, AFileThatMovedDuringTheRunLeavesItsEntryUnconfirmed) {
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> duringRun;
    std::string next;  // the reason of the run after
  };
  const Case cases[] = {
      {"untouched", nullptr, kSkipped},
      {"include rewritten and back",
       [](MemoryFiles& f) {
         f.write("/p/inc/a.ch", "#define A 2\n");
         f.write("/p/inc/a.ch", "#define A 1\n");
       },
       "changed during the last run"},
      {"include rewritten with the same bytes",
       [](MemoryFiles& f) { f.write("/p/inc/a.ch", "#define A 1\n"); },
       "changed during the last run"},
      {"source rewritten and back",
       [](MemoryFiles& f) {
         const std::string text = f.bytes("/p/src/A.prw");
         f.write("/p/src/A.prw", "return 0\n");
         f.write("/p/src/A.prw", text);
       },
       "changed during the last run"},
      {"include removed", [](MemoryFiles& f) { f.remove("/p/inc/a.ch"); },
       "changed during the last run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateWorld w;
    if (c.duringRun) w.files.duringRun = [&w, &c] { c.duringRun(w.files); };
    EXPECT_EQ(w.incremental(), "new");
    const auto entry = w.record->lookup(br::programKey("A.prw"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->succeeded) << "the compile itself is the server's";
    EXPECT_EQ(entry->unconfirmed == br::Unconfirmed::kMovedDuringRun, c.duringRun != nullptr);
    EXPECT_EQ(w.incremental(), c.next);
  }
}

TEST(RecordGate, AFileStampedInTheTickOfItsSigningProvesNothing) {
  GateWorld w;
  // Written in the same clock tick as the signature that follows: a change
  // after the signature could carry the same time.
  w.files.writeNow("/p/inc/a.ch", "#define A 1\n");
  EXPECT_EQ(w.incremental(), "new");
  EXPECT_EQ(w.record->lookup(br::programKey("A.prw"))->unconfirmed,
            br::Unconfirmed::kMovedDuringRun);
  EXPECT_EQ(w.incremental(), "changed during the last run");
  // Its next signature is well after its time: trusted from then on.
  EXPECT_EQ(w.incremental(), kSkipped);
}

TEST(RecordGate, ARecordTravelsToACheckoutAtAnotherPlace) {
  GateWorld w;
  EXPECT_EQ(w.incremental(), "new");
  const auto entry = w.record->lookup(br::programKey("A.prw"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->path, "src/A.prw");
  std::vector<std::string> stored;
  for (const auto& d : entry->dependencies) stored.push_back(d.path);
  EXPECT_EQ(stored, (std::vector<std::string>{"src/A.prw", "inc/a.ch"}));

  // The same bytes at /r, written later (new times): skipped after the
  // content comparison.
  w.files.write("/r/src/A.prw", w.files.bytes("/p/src/A.prw"));
  w.files.write("/r/inc/a.ch", w.files.bytes("/p/inc/a.ch"));
  w.files.includes("/r/src/A.prw", {"/r/inc/a.ch"});
  EXPECT_EQ(w.incremental("/r/src/A.prw", "/r"), kSkipped);
  EXPECT_EQ(w.skipped, std::vector<std::string>{"/r/src/A.prw"});
}

// An include outside the root is stored by its absolute path: the entry
// holds where it was recorded; at another place of the project the folder
// beside it is another one, so the source is preprocessed and compared again.
TEST(RecordGate, AnIncludeOutsideTheRootTiesTheEntryToItsPlace) {
  GateWorld w;
  // The root is the compiled folder; the include folder lies beside it.
  w.includeList = "/p/inc";
  EXPECT_EQ(w.incremental("/p/src/A.prw", "/p/src"), "new");
  const auto entry = w.record->lookup(br::programKey("A.prw"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->dependencies.back().path, "/p/inc/a.ch");
  EXPECT_EQ(w.incremental("/p/src/A.prw", "/p/src"), kSkipped) << "in its own place it holds";

  // Another checkout whose include beside it says another thing.
  w.files.write("/r/src/A.prw", w.files.bytes("/p/src/A.prw"));
  w.files.write("/r/inc/a.ch", "#define A 2\n");
  w.files.includes("/r/src/A.prw", {"/r/inc/a.ch"});
  w.includeList = "/r/inc";
  EXPECT_EQ(w.incremental("/r/src/A.prw", "/r/src"), "last compiled from /p/src/A.prw");
  EXPECT_EQ(w.rpo.held.size(), 1u);
  EXPECT_EQ(w.incremental("/r/src/A.prw", "/r/src"), kSkipped);
}

TEST(RecordGate, OnlyAnIncrementalRunSkipsAndOnlyARecordingRunRecords) {
  struct Case {
    RecordUse use;
    bool recorded;
  };
  for (const Case& c : {Case{RecordUse::kNone, false}, Case{RecordUse::kRecordOnly, true}}) {
    SCOPED_TRACE(static_cast<int>(c.use));
    GateWorld w;
    EXPECT_EQ(w.compile(*w.gate(c.use), "/p/src/A.prw"), "not an incremental build");
    // Up to date and held by the server: still sent.
    EXPECT_EQ(w.compile(*w.gate(c.use), "/p/src/A.prw"), "not an incremental build");
    EXPECT_EQ(w.record->loadAll().size(), c.recorded ? 1u : 0u);
    EXPECT_FALSE(w.gate(c.use)->skipping());
  }
  GateWorld w;
  EXPECT_EQ(w.compile(*w.gate(RecordUse::kRecordOnly), "/p/src/A.prw"), "not an incremental build");
  EXPECT_EQ(w.incremental(), kSkipped) << "what a recording run sent, an incremental one skips";
}

TEST(RecordGate, TheRecordedChecksumStandsOnlyForTheSameSizeAndTimes) {
  GateWorld w;
  w.files.write("/p/src/A.prw", "return 1\n");
  w.files.includes("/p/src/A.prw", {});
  EXPECT_EQ(w.incremental(), "new");
  const struct stat info = w.files.statOf("/p/src/A.prw");
  struct Case {
    const char* what;
    std::function<void(struct stat&)> change;
    bool recorded;
  };
  const Case cases[] = {
      {"the same", [](struct stat&) {}, true},
      {"another change time", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, false},
      {"another modification time", [](struct stat& s) { s.st_mtim.tv_sec -= 1; }, false},
      {"another size", [](struct stat& s) { s.st_size += 1; }, false},
  };
  auto gate = w.gate(RecordUse::kIncremental);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat now = info;
    c.change(now);
    double checksum = -1;
    std::time_t modified = 0;
    EXPECT_EQ(gate->recordedChecksum("/p/src/A.prw", "A.prw", now, checksum, modified), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(checksum, w.files.checksum("/p/src/A.prw"));
    }
  }
  // Another file under the name: never its checksum.
  double checksum = -1;
  std::time_t modified = 0;
  EXPECT_FALSE(gate->recordedChecksum("/q/A.prw", "A.prw", info, checksum, modified));
}

TEST(RecordGate, AResourceIsRecordedWithTheBytesSent) {
  GateWorld w;
  w.files.write("/p/res/logo.png", "png-1");
  const auto send = [&](RecordGate& g) {
    RecordTicket t;
    const double checksum = w.files.checksum("/p/res/logo.png");
    if (g.admit("/p/res/logo.png", "logo.png", checksum, false, t)) return std::string(kSkipped);
    std::string bytes;
    EXPECT_TRUE(g.readSigned("/p/res/logo.png", t, bytes));
    EXPECT_EQ(bytes, "png-1");
    const std::string reason = g.beforeSend(t);
    w.rpo.held["logo.png"] = checksum;
    g.afterSend(t, true, {});
    return reason;
  };
  EXPECT_EQ(send(*w.gate(RecordUse::kIncremental)), "new");
  EXPECT_EQ(send(*w.gate(RecordUse::kIncremental)), kSkipped);
  w.files.write("/p/res/logo.png", "png-1");  // the same bytes, a new time
  EXPECT_EQ(send(*w.gate(RecordUse::kIncremental)), kSkipped);
}

// The walker's way: admitAhead never asks the server; a file up to date by the
// record waits for the answer the walker gives through answered(), in any
// order, and only a "held" answer skips it.
TEST(RecordGate, TheServersWordGivenLaterDecidesAFileUpToDateByTheRecord) {
  struct Case {
    const char* what;
    std::function<void(GateWorld&)> between;  // after the first incremental run
    // What admitAhead says of A and B, in the order asked.
    bool askA, askB;
    // The answers, given B first, then A (only for those asked).
    bool holdsA, holdsB;
    std::vector<std::string> skipped;  // reported as up to date
    std::string reasonA, reasonB;      // why each is sent, or kSkipped
  };
  const Case cases[] = {
      {"both held",
       [](GateWorld&) {},
       true,
       true,
       true,
       true,
       {"/p/src/B.prw", "/p/src/A.prw"},
       kSkipped,
       kSkipped},
      {"the server lacks A",
       [](GateWorld&) {},
       true,
       true,
       false,
       true,
       {"/p/src/B.prw"},
       "the server holds another version",
       kSkipped},
      {"the server lacks both",
       [](GateWorld&) {},
       true,
       true,
       false,
       false,
       {},
       "the server holds another version",
       "the server holds another version"},
      {"A's include changed: only B is asked",
       [](GateWorld& w) { w.files.write("/p/inc/a.ch", "#define A 2\n"); },
       false,
       true,
       true,
       true,
       {"/p/src/B.prw"},
       "include /p/inc/a.ch changed",
       kSkipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateWorld w;
    w.files.write("/p/src/B.prw", "return B\n");
    ASSERT_EQ(w.incremental(), "new");
    ASSERT_EQ(w.incremental("/p/src/B.prw", "/p", "B.prw"), "new");
    c.between(w);
    w.rpo.asked = 0;
    w.skipped.clear();

    const std::unique_ptr<RecordGate> g = w.gate(RecordUse::kIncremental);
    RecordTicket a, b;
    const auto admission = [&](const char* path, const char* name, RecordTicket& t) {
      return g->admitAhead(path, name, w.files.checksum(path), true, t);
    };
    EXPECT_EQ(admission("/p/src/A.prw", "A.prw", a) == RecordGate::Admission::kAskServer, c.askA);
    EXPECT_EQ(admission("/p/src/B.prw", "B.prw", b) == RecordGate::Admission::kAskServer, c.askB);
    EXPECT_EQ(w.rpo.asked, 0) << "admitAhead asked the server itself";
    EXPECT_TRUE(w.skipped.empty());

    bool skippedA = false, skippedB = false;
    if (c.askB) skippedB = g->answered("/p/src/B.prw", b, c.holdsB);
    if (c.askA) skippedA = g->answered("/p/src/A.prw", a, c.holdsA);
    EXPECT_EQ(w.skipped, c.skipped);
    // A file that goes on carries the reason it is sent.
    EXPECT_EQ(skippedA ? std::string(kSkipped) : g->beforeSend(a), c.reasonA);
    EXPECT_EQ(skippedB ? std::string(kSkipped) : g->beforeSend(b), c.reasonB);
  }
}

// A question left without its answer (the connection broke) neither skips
// the file nor touches its entry: the next run finds it up to date again.
TEST(RecordGate, AQuestionWithoutAnAnswerLeavesTheEntryAsItWas) {
  GateWorld w;
  ASSERT_EQ(w.incremental(), "new");
  {
    const std::unique_ptr<RecordGate> g = w.gate(RecordUse::kIncremental);
    RecordTicket t;
    EXPECT_EQ(g->admitAhead("/p/src/A.prw", "A.prw", w.files.checksum("/p/src/A.prw"), true, t),
              RecordGate::Admission::kAskServer);
  }
  EXPECT_TRUE(w.skipped.empty());
  EXPECT_EQ(w.incremental(), kSkipped);
  EXPECT_EQ(w.skipped, std::vector<std::string>{"/p/src/A.prw"});
}

// Without skipping, the walker has nothing to ask: every file goes on.
TEST(RecordGate, ARecordingRunNeverWaitsForTheServersWord) {
  GateWorld w;
  ASSERT_EQ(w.incremental(), "new");
  for (RecordUse use : {RecordUse::kNone, RecordUse::kRecordOnly}) {
    const std::unique_ptr<RecordGate> g = w.gate(use);
    RecordTicket t;
    EXPECT_EQ(g->admitAhead("/p/src/A.prw", "A.prw", w.files.checksum("/p/src/A.prw"), true, t),
              RecordGate::Admission::kQueue);
    EXPECT_FALSE(g->answered("/p/src/A.prw", t, true));
  }
  EXPECT_EQ(w.rpo.asked, 0);
  EXPECT_TRUE(w.skipped.empty());
}
