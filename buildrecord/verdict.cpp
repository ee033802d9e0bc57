#include "verdict.h"

namespace korvo::buildrecord {

namespace {

// Reasons that end the check whatever the dependencies say.
std::optional<Verdict> entryVerdict(const SourceEntry* entry, bool recordUsable) {
  if (!recordUsable) return Verdict{Reason::kNoRecord, {}, {}};
  if (entry == nullptr) return Verdict{Reason::kNew, {}, {}};
  if (!entry->succeeded) return Verdict{Reason::kFailedLastTime, {}, {}};
  switch (entry->unconfirmed) {
    case Unconfirmed::kNo:
      break;
    case Unconfirmed::kMovedDuringRun:
      return Verdict{Reason::kChangedDuringRun, {}, {}};
    case Unconfirmed::kPatchApplied:
      return Verdict{Reason::kPatchApplied, {}, {}};
  }
  return std::nullopt;
}

}  // namespace

std::string settingsDigest(const CompileSettings& settings) {
  return FieldDigest()
      .add("settings 1")
      .add(settings.name)
      .add(settings.workingFolder)
      .add(settings.includeFolders)
      .add(settings.preprocessorArguments)
      .add(settings.clientVersion)
      .hex();
}

namespace {

// One field as FieldDigest frames it: its length, a colon, its bytes.
void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out.append(field.data(), field.size());
}

void appendFields(std::string& out, const std::vector<std::string>& fields) {
  appendField(out, std::to_string(fields.size()));
  for (const std::string& f : fields) appendField(out, f);
}

}  // namespace

std::string settingsAfterName(const CompileSettings& settings) {
  std::string out;
  appendField(out, settings.workingFolder);
  appendFields(out, settings.includeFolders);
  appendFields(out, settings.preprocessorArguments);
  appendField(out, settings.clientVersion);
  return out;
}

std::string settingsDigestOf(std::string_view name, std::string_view afterName) {
  std::string input;
  input.reserve(name.size() + afterName.size() + 32);
  appendField(input, "settings 1");
  appendField(input, name);
  input.append(afterName.data(), afterName.size());
  return sha256Hex(input);
}

std::string keyDigest(std::string_view sentBytes, const std::string& settingsDigest) {
  return FieldDigest().add("key 1").add(settingsDigest).add(sentBytes).hex();
}

Verdict checkBeforePreprocessing(const SourceEntry* entry, bool recordUsable,
                                 const std::string& settingsDigest, double checksum,
                                 StatCache* cache) {
  return checkBeforePreprocessing(entry, recordUsable, settingsDigest, checksum,
                                  [cache](const Dependency& d, FileSignature* current) {
                                    return checkSignature(d.path, d.signature, current, cache);
                                  });
}

Verdict checkBeforePreprocessing(const SourceEntry* entry, bool recordUsable,
                                 const std::string& settingsDigest, double checksum,
                                 const SignatureCheck& check) {
  if (auto early = entryVerdict(entry, recordUsable)) return *early;
  if (entry->settingsDigest != settingsDigest) return Verdict{Reason::kSettingsChanged, {}, {}};
  if (entry->checksum != checksum) return Verdict{Reason::kSourceChanged, {}, {}};
  if (!entry->dependenciesKnown || entry->dependencies.empty())
    return Verdict{Reason::kIncludesUnknown, {}, {}};
  Verdict verdict{Reason::kUpToDate, {}, {}};
  for (std::size_t i = 0; i < entry->dependencies.size(); ++i) {
    const Dependency& d = entry->dependencies[i];
    FileSignature current;
    switch (check(d, &current)) {
      case SignatureState::kSame:
        break;
      case SignatureState::kSameContent:
        verdict.refreshed.push_back(Dependency{d.path, std::move(current)});
        break;
      case SignatureState::kChanged:
        if (i == 0) return Verdict{Reason::kSourceChanged, {}, {}};
        return Verdict{
            d.signature.present ? Reason::kIncludeChanged : Reason::kIncludeAppeared, d.path, {}};
    }
  }
  return verdict;
}

Verdict checkAfterPreprocessing(const SourceEntry* entry, bool recordUsable,
                                const std::string& keyDigest, double checksum,
                                const Verdict& before) {
  if (auto early = entryVerdict(entry, recordUsable)) return *early;
  if (entry->keyDigest == keyDigest && entry->checksum == checksum)
    return Verdict{Reason::kUpToDate, {}, {}};
  switch (before.reason) {
    case Reason::kSettingsChanged:
    case Reason::kSourceChanged:
    case Reason::kIncludeChanged:
    case Reason::kIncludeAppeared:
    case Reason::kOtherFile:
      return Verdict{before.reason, before.path, {}};
    default:
      return Verdict{Reason::kSourceChanged, {}, {}};
  }
}

std::string explain(const Verdict& verdict) {
  switch (verdict.reason) {
    case Reason::kUpToDate:
      return "up to date";
    case Reason::kNoRecord:
      return "no usable record";
    case Reason::kNew:
      return "new";
    case Reason::kFailedLastTime:
      return "failed last time";
    case Reason::kSettingsChanged:
      return "settings changed";
    case Reason::kSourceChanged:
      return "changed";
    case Reason::kIncludeChanged:
      return "include " + verdict.path + " changed";
    case Reason::kIncludeAppeared:
      return "include " + verdict.path + " appeared";
    case Reason::kIncludesUnknown:
      return "changed";
    case Reason::kServerHoldsOther:
      return "the server holds another version";
    case Reason::kRecordedMeanwhile:
      return "compiled meanwhile by another run";
    case Reason::kChangedDuringRun:
      return "changed during the last run";
    case Reason::kPatchApplied:
      return "a patch was applied to this environment";
    case Reason::kOtherFile:
      return "last compiled from " + verdict.path;
  }
  return "changed";
}

}  // namespace korvo::buildrecord
