#pragma once
// When a source may be skipped, from its record: the digests that say what a
// compile was, the check before the preprocessor (the source and its recorded
// include files unchanged) and the check after it (the bytes to send the same
// as those accepted last time). A verdict of kUpToDate still needs the
// server's word (is this name with this checksum compiled?) before the source
// is skipped; kServerHoldsOther is the reason when the server says no.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_record.h"
#include "file_signature.h"

namespace korvo::buildrecord {

// Everything besides the bytes that decides what the server receives for a
// source. Paths are as the compile uses them; when any is relative, the
// working folder makes them mean one thing.
struct CompileSettings {
  std::string name;  // the name the server knows the source by
  std::string workingFolder;
  std::vector<std::string> includeFolders;         // in search order
  std::vector<std::string> preprocessorArguments;  // definitions and switches, in order
  std::string clientVersion;
};

std::string settingsDigest(const CompileSettings& settings);
// settingsDigest() in two steps, for the many sources of a run that share
// everything but their name: the input that follows the name, worked out
// once (settings.name is not part of it), and the digest of one name with it.
// settingsDigestOf(s.name, settingsAfterName(s)) == settingsDigest(s).
std::string settingsAfterName(const CompileSettings& settings);
std::string settingsDigestOf(std::string_view name, std::string_view afterName);
// The digest of a compile: the bytes sent and the settings' digest.
std::string keyDigest(std::string_view sentBytes, const std::string& settingsDigest);

enum class Reason {
  kUpToDate,        // skip once the server confirms
  kNoRecord,        // the record is not usable
  kNew,             // no entry
  kFailedLastTime,  // the last compile was not accepted
  kSettingsChanged,
  kSourceChanged,      // the source's own file (or, after preprocessing, the bytes sent)
  kIncludeChanged,     // `path`: an include file read last time differs or is gone
  kIncludeAppeared,    // `path`: a file now stands earlier on the search path
  kIncludesUnknown,    // the last scan was unresolved: preprocess to know
  kServerHoldsOther,   // the server does not hold this name with this checksum
  kRecordedMeanwhile,  // another run recorded a compile of it during this one
  kChangedDuringRun,   // a file it read changed while it was compiled last time
  kPatchApplied,       // a patch was applied to the environment since it was compiled
  kOtherFile,          // `path`: the program was last compiled from another file
};

struct Verdict {
  Reason reason = Reason::kNew;
  std::string path;  // the include of kIncludeChanged and kIncludeAppeared
  // Dependencies found with the same bytes under new sizes or times: hand to
  // BuildRecord::refresh once the source is skipped.
  std::vector<Dependency> refreshed;

  bool upToDate() const { return reason == Reason::kUpToDate; }
};

// `entry` is the source's entry in the record, null when it has none.
//
// Before the preprocessor: kUpToDate when the entry succeeded with these
// settings and this checksum, its dependencies are known and every one of
// them (the source first) is unchanged. Any other verdict means preprocess
// and decide with checkAfterPreprocessing; its reason is the one to explain
// if the source is then compiled. `cache` (one per run) spares the stat() of
// include files that many sources share.
Verdict checkBeforePreprocessing(const SourceEntry* entry, bool recordUsable,
                                 const std::string& settingsDigest, double checksum,
                                 StatCache* cache = nullptr);

// How a check looks at one recorded file: its state now, and its new
// signature in `current` when only its size or times moved.
using SignatureCheck =
    std::function<SignatureState(const Dependency& recorded, FileSignature* current)>;

// The same check, with the files seen through `check`.
Verdict checkBeforePreprocessing(const SourceEntry* entry, bool recordUsable,
                                 const std::string& settingsDigest, double checksum,
                                 const SignatureCheck& check);

// After the preprocessor: kUpToDate when the entry succeeded with this key
// and this checksum. `before` is the verdict of the check before (its reason
// is kept when it names the change better than the key does).
Verdict checkAfterPreprocessing(const SourceEntry* entry, bool recordUsable,
                                const std::string& keyDigest, double checksum,
                                const Verdict& before);

// The reason in words, as --explain prints it: "new", "changed",
// "include X changed", "settings changed", "changed during the last run", ...
std::string explain(const Verdict& verdict);

}  // namespace korvo::buildrecord
