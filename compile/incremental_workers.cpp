// The build record's part in the pipeline. A compile with a record keeps, for
// every file the server acknowledged, what was sent and what it was made
// from; an incremental one skips a file only when the record says that what
// would be sent is what the server accepted last time and the server itself
// says it holds that name with that checksum.
//
// Walker: the check before preprocessing (the file and its recorded include
// files unchanged). Preprocessor worker: the include scan, for the next
// check. Compile worker: the check of the preprocessed text, the record
// forgetting the file before it is sent, the record of the acknowledged
// compile.
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string_view>
#include <system_error>

#include "compile_driver.h"
#include "include_scan.h"
#include "local_file.h"
#include "plexa_version.h"
#include "srcprep_bridge.h"

namespace korvo::lib_base {

namespace br = korvo::buildrecord;

namespace {

// The words of --explain for a file sent without an incremental check.
const char kNotIncremental[] = "not an incremental build";

br::ReplayMessage replayOf(const korvo::basic::MessageCompile& m) {
  return br::ReplayMessage{m.line, m.column, m.type, m.message};
}

}  // namespace

bool PlexaCompileMultiThread::recording() const { return run->recordUse != RecordUse::kNone; }

bool PlexaCompileMultiThread::skipping() const { return run->recordUse == RecordUse::kIncremental; }

std::vector<std::string> PlexaCompileMultiThread::includeFoldersOf(const std::string& path) const {
  // The folders the preprocessor gets for the path as given. A relative one
  // is found from the working folder, by the preprocessor as by the scan:
  // taken as the absolute path it stands for, the same settings mean the
  // same folders from wherever a compile is started.
  std::vector<std::string> folders = br::preprocessorIncludeFolders(path, env.includeList);
  for (std::string& folder : folders) folder = lexicalPath(folder, run->workingFolder);
  return folders;
}

bool PlexaCompileMultiThread::recordedChecksum(const std::string& full, const struct stat& info,
                                               double& checksum, std::time_t& modified) {
  if (!skipping()) return false;
  const std::string key = lexicalPath(full, run->workingFolder);
  // The check before preprocessing looks at the file again: it has its stat now.
  run->statCache.remember(key, info);
  const auto found = run->entries.find(key);
  if (found == run->entries.end()) return false;
  const br::SourceEntry& entry = found->second;
  // The file's own signature, taken when its bytes were read for the
  // compile: the same size and times (and not written within the clock's
  // tick of that) mean the same bytes, so the same checksum.
  if (!entry.succeeded || entry.dependencies.empty() || entry.dependencies[0].path != key ||
      !br::StatCache::sameByStat(entry.dependencies[0].signature, info))
    return false;
  checksum = entry.checksum;
  modified = info.st_mtime;
  return true;
}

const PlexaCompileMultiThread::CompileRun::FolderSettings&
PlexaCompileMultiThread::folderSettingsOf(const std::string& full) {
  // The folder part of the path decides the settings; the name never does.
  const std::size_t slash = full.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash);
  auto found = run->folderSettings.find(folder);
  if (found != run->folderSettings.end()) return found->second;
  CompileRun::FolderSettings settings;
  settings.includeFolders = includeFoldersOf(full);
  br::CompileSettings digestInput;
  digestInput.clientVersion = PLEXA_VERSION;
  digestInput.includeFolders = settings.includeFolders;
  digestInput.preprocessorArguments = run->preprocessorSettings;
  settings.afterName = br::settingsAfterName(digestInput);
  return run->folderSettings.emplace(folder, std::move(settings)).first->second;
}

std::unique_lock<std::mutex> PlexaCompileMultiThread::lockConnection() {
  if (run == nullptr) return std::unique_lock<std::mutex>(connectionMutex);
  run->connectionWanted.fetch_add(1);
  std::unique_lock<std::mutex> lock(connectionMutex);
  run->connectionWanted.fetch_sub(1);
  return lock;
}

void PlexaCompileMultiThread::askAhead(const std::string& full, bool source, std::time_t modified,
                                       RecordTicket ticket) {
  if (!run->questions) run->questions = std::make_unique<IsCompiledQuestions>(connection_);
  if (!run->questionsLock.owns_lock())
    run->questionsLock = std::unique_lock<std::mutex>(connectionMutex);
  const std::string name = ticket.name;
  const double checksum = ticket.checksum;
  run->awaited.push_back(AwaitedAnswer{full, source, modified, std::move(ticket)});
  run->questions->ask(name, checksum, 0);
  settleAnswers();
  // A worker waits for the connection, or files the server lacks wait for
  // the preprocessor: let go.
  if (run->connectionWanted.load() > 0 ||
      run->serverLacks.size() >= IsCompiledQuestions::kDefaultWindow)
    releaseQuestions();
}

void PlexaCompileMultiThread::settleAnswers() {
  for (const IsCompiledQuestions::Answer& answer : run->questions->takeAnswers()) {
    AwaitedAnswer awaited = std::move(run->awaited.front());
    run->awaited.pop_front();
    if (answer.compiled) {
      skipUpToDate(awaited.full, *awaited.ticket.entry, awaited.ticket.before.refreshed);
      continue;
    }
    awaited.ticket.before = br::Verdict{br::Reason::kServerHoldsOther, {}, {}};
    run->serverLacks.push_back(std::move(awaited));
  }
}

void PlexaCompileMultiThread::releaseQuestions() {
  if (run->questions && run->questions->unanswered() > 0) {
    // Once the connection broke, no answer is trusted: the files that were
    // waiting for one are neither skipped nor sent.
    bool broken;
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      broken = !run->connectionFailure.empty();
    }
    if (broken) {
      run->questions.reset();
      run->awaited.clear();
      run->serverLacks.clear();
      if (run->questionsLock.owns_lock()) run->questionsLock.unlock();
      return;
    }
    run->questions->finish();
    settleAnswers();
  }
  if (run->questionsLock.owns_lock()) run->questionsLock.unlock();
  std::vector<AwaitedAnswer> lacking;
  lacking.swap(run->serverLacks);
  for (AwaitedAnswer& awaited : lacking) {
    QueueMultiThread item{};
    QueueMultiThread::setField(item.sourcePath, awaited.full);
    item.checksum = awaited.ticket.checksum;
    item.modified = awaited.modified;
    {
      std::lock_guard<std::mutex> lock(run->ticketsMutex);
      item.ticket = ++run->lastTicket;
      run->tickets.emplace(item.ticket, std::move(awaited.ticket));
    }
    pushItem(item, awaited.source);
  }
}

void PlexaCompileMultiThread::startRecord(const RecordOptions& options) {
  if (options.record == nullptr || options.use == RecordUse::kNone) return;
  run->record = options.record;
  run->recordUse = options.use;
  if (skipping()) run->entries = options.record->loadAll(&run->recordVersion);
  run->preprocessorSettings = korvo::compile::SrcPrep::settingArguments(env, srcprepInfo);
  std::error_code ec;
  run->workingFolder = std::filesystem::current_path(ec).string();
}

bool PlexaCompileMultiThread::skipBeforeQueue(const std::string& full, const std::string& name,
                                              double checksum, bool source,
                                              QueueMultiThread& item) {
  item.ticket = 0;
  if (!recording()) return false;
  RecordTicket ticket;
  ticket.key = lexicalPath(full, run->workingFolder);
  ticket.name = name;
  ticket.checksum = checksum;

  if (source) {
    const CompileRun::FolderSettings& folder = folderSettingsOf(full);
    ticket.includeFolders = folder.includeFolders;
    ticket.settingsDigest = br::settingsDigestOf(name, folder.afterName);
  } else {
    if (run->resourceSettings.empty()) {
      // Sent as it is: only its kind decides what the server makes of it.
      br::CompileSettings settings;
      settings.clientVersion = PLEXA_VERSION;
      settings.preprocessorArguments = {env.is4gl ? "file 4gl" : "file"};
      run->resourceSettings = br::settingsAfterName(settings);
    }
    ticket.settingsDigest = br::settingsDigestOf(name, run->resourceSettings);
  }

  if (skipping()) {
    const auto found = run->entries.find(ticket.key);
    ticket.entry = found == run->entries.end() ? nullptr : &found->second;
    ticket.before = br::checkBeforePreprocessing(ticket.entry, run->record->usable(),
                                                 ticket.settingsDigest, checksum, &run->statCache);
    if (ticket.before.upToDate() && !stillAsLoaded(*ticket.entry))
      ticket.before = br::Verdict{br::Reason::kRecordedMeanwhile, {}, {}};
    if (ticket.before.upToDate()) {
      // Up to date by the record: the server has the last word. Its answer
      // is read later; the file is skipped or queued then.
      askAhead(full, source, item.modified, std::move(ticket));
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(run->ticketsMutex);
  item.ticket = ++run->lastTicket;
  run->tickets.emplace(item.ticket, std::move(ticket));
  return false;
}

void PlexaCompileMultiThread::scanForRecord(const QueueMultiThread& item) {
  if (item.ticket == 0) return;
  std::string key;
  std::vector<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(run->ticketsMutex);
    const auto found = run->tickets.find(item.ticket);
    if (found == run->tickets.end()) return;
    key = found->second.key;
    folders = found->second.includeFolders;
  }
  // Signed before the preprocessor reads them: a change made meanwhile shows
  // as a change at the next check.
  br::IncludeScan scan = br::scanSource(key, folders);
  std::lock_guard<std::mutex> lock(run->ticketsMutex);
  const auto found = run->tickets.find(item.ticket);
  if (found == run->tickets.end()) return;
  found->second.dependenciesKnown = scan.resolved;
  found->second.dependencies = std::move(scan.dependencies);
}

bool PlexaCompileMultiThread::stillAsLoaded(const br::SourceEntry& entry) {
  // Another run may have compiled the file (other bytes under the same name
  // and checksum) since the record was read: then this run's skip would rest
  // on a compile that is no longer the server's.
  return run->record->unchangedSince(entry, run->recordVersion);
}

std::optional<PlexaCompileMultiThread::RecordTicket> PlexaCompileMultiThread::takeTicket(
    const QueueMultiThread& item) {
  if (item.ticket == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(run->ticketsMutex);
  const auto found = run->tickets.find(item.ticket);
  if (found == run->tickets.end()) return std::nullopt;
  RecordTicket ticket = std::move(found->second);
  run->tickets.erase(found);
  return ticket;
}

std::string PlexaCompileMultiThread::sentKey(const RecordTicket& ticket,
                                             const boost::asio::streambuf& content) {
  const auto bytes = content.data();
  return br::keyDigest(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                       ticket.settingsDigest);
}

bool PlexaCompileMultiThread::skipAfterPreprocessing(const std::string& path, RecordTicket& ticket,
                                                     const std::string& key) {
  if (!skipping() || ticket.before.reason == br::Reason::kServerHoldsOther ||
      ticket.before.reason == br::Reason::kRecordedMeanwhile)
    return false;
  const br::Verdict after = br::checkAfterPreprocessing(ticket.entry, run->record->usable(), key,
                                                        ticket.checksum, ticket.before);
  if (!after.upToDate()) {
    ticket.before = after;
    return false;
  }
  if (!stillAsLoaded(*ticket.entry)) {
    ticket.before = br::Verdict{br::Reason::kRecordedMeanwhile, {}, {}};
    return false;
  }
  bool needed;
  {
    const std::unique_lock<std::mutex> lock = lockConnection();
    needed = needCompile(ticket.name, ticket.checksum);
  }
  if (needed) {
    ticket.before = br::Verdict{br::Reason::kServerHoldsOther, {}, {}};
    return false;
  }
  // The same bytes, held by the server. The include files just scanned let
  // the next run decide before preprocessing.
  br::SourceEntry entry = *ticket.entry;
  entry.dependenciesKnown = ticket.dependenciesKnown;
  entry.dependencies = ticket.dependencies;
  run->record->record(entry);
  skipUpToDate(path, *ticket.entry, {});
  return true;
}

void PlexaCompileMultiThread::beforeSend(const std::string& path, const RecordTicket* ticket) {
  if (run->observer != nullptr)
    run->observer->compiling(
        path, ticket != nullptr && skipping() ? br::explain(ticket->before) : kNotIncremental);
  // A run that ends between the send and the answer leaves no older success
  // standing.
  if (ticket != nullptr) run->record->invalidate(ticket->key);
}

void PlexaCompileMultiThread::afterSend(const RecordTicket& ticket, const std::string& key,
                                        bool accepted,
                                        const std::vector<korvo::basic::MessageCompile>& messages) {
  br::SourceEntry entry;
  entry.path = ticket.key;
  entry.name = ticket.name;
  entry.settingsDigest = ticket.settingsDigest;
  entry.keyDigest = key;
  entry.checksum = ticket.checksum;
  entry.succeeded = accepted;
  for (const auto& m : messages) entry.messages.push_back(replayOf(m));
  entry.dependenciesKnown = ticket.dependenciesKnown;
  entry.dependencies = ticket.dependencies;
  run->record->record(entry);
}

bool PlexaCompileMultiThread::readSignedForRecord(const std::string& path, RecordTicket& ticket,
                                                  boost::asio::streambuf& content) {
  std::string text;
  br::FileSignature signature;
  std::string why;
  if (!br::readSigned(path, text, signature, why)) return false;
  std::ostream(&content).write(text.data(), static_cast<std::streamsize>(text.size()));
  ticket.dependenciesKnown = true;
  ticket.dependencies = {br::Dependency{ticket.key, std::move(signature)}};
  return true;
}

void PlexaCompileMultiThread::skipUpToDate(const std::string& path, const br::SourceEntry& entry,
                                           const std::vector<br::Dependency>& refreshed) {
  // The report says what a full run would: the warnings of the last compile.
  for (const br::ReplayMessage& m : entry.messages)
    collector.Add(path, korvo::basic::MessageCompile(m.line, m.column, m.type, m.text));
  if (!refreshed.empty()) run->record->refresh(entry.path, refreshed);
  run->upToDateSources.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->upToDate.push_back(path);
  }
  fileHandled(path);
}

}  // namespace korvo::lib_base
