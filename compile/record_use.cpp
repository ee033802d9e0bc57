// The driver's side of the record gate: the gate of a run, made from what the
// compile was asked to do with its record, and what a skip does to the report.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "compile_driver.h"
#include "file_signature.h"
#include "local_file.h"
#include "plexa_version.h"
#include "srcprep.h"
#include "srcprep_bridge.h"

namespace korvo::lib_base {

namespace br = korvo::buildrecord;

namespace {

// What the preprocessor library this process runs is: its resolved path,
// and its size, times and bytes' digest (another library dropped in its
// place preprocesses differently). Read once per compile.
std::string preprocessorLibraryIdentity() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&doPreProc), &info) == 0 || info.dli_fname == nullptr)
    return "preprocessor library: unknown";
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(info.dli_fname, ec);
  const std::string path = ec ? std::string(info.dli_fname) : resolved.string();
  std::string bytes;
  br::FileSignature signature;
  std::string why;
  if (!br::readSigned(path, bytes, signature, why))
    return "preprocessor library: " + path + " (" + why + ")";
  return "preprocessor library: " + path + " " + std::to_string(signature.size) + " " +
         std::to_string(signature.mtimeNs) + " " + std::to_string(signature.ctimeNs) + " " +
         signature.contentHash;
}

}  // namespace

void PlexaCompileMultiThread::startRecord(const RecordOptions& options) {
  RecordGateSetup setup;
  setup.record = options.record;
  setup.use = options.record == nullptr ? RecordUse::kNone : options.use;
  if (setup.use != RecordUse::kNone) {
    std::error_code ec;
    setup.workingFolder = std::filesystem::current_path(ec).string();
    setup.root = options.root;
    setup.includeList = env.includeList;
    setup.preprocessorSettings = korvo::compile::SrcPrep::settingArguments(env, srcprepInfo);
    // The client's folder ("@D", the working folder) is a path like any
    // other: below the project's root it is recorded relative to it.
    if (!setup.root.empty()) {
      const std::string root = lexicalPath(setup.root, setup.workingFolder);
      for (std::string& argument : setup.preprocessorSettings)
        if (argument.rfind("@D", 0) == 0 && argument.size() > 2)
          argument = "@D" + storedPath(lexicalPath(argument.substr(2), setup.workingFolder), root);
    }
    // What else the result depends on: the library that preprocesses, and
    // what the server said about compiling at the login.
    setup.preprocessorSettings.push_back(preprocessorLibraryIdentity());
    setup.preprocessorSettings.push_back("server compile parameters: " +
                                         connection_.getCompileParams());
    setup.preprocessorSettings.push_back("server build: " + env.serverVersion);
    setup.resourceSettings = {env.is4gl ? "file 4gl" : "file"};
    setup.clientVersion = PLEXA_VERSION;
  }
  run->gate = RecordGate::make(
      setup, options.files ? *options.files : systemRecordFiles(),
      [this](const std::string& name, double checksum) {
        const std::unique_lock<std::mutex> lock = lockConnection();
        return !needCompile(name, checksum);
      },
      [this](const std::string& path, const std::vector<br::ReplayMessage>& messages) {
        skipUpToDate(path, messages);
      });
}

void PlexaCompileMultiThread::skipUpToDate(const std::string& path,
                                           const std::vector<br::ReplayMessage>& messages) {
  // The report says what a full run would: the warnings of the last compile.
  for (const br::ReplayMessage& m : messages)
    collector.Add(path, korvo::basic::MessageCompile(m.line, m.column, m.type, m.text));
  run->upToDateSources.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->upToDate.push_back(path);
  }
  fileHandled(path);
}

std::unique_lock<std::mutex> PlexaCompileMultiThread::lockConnection() {
  if (run == nullptr) return std::unique_lock<std::mutex>(connectionMutex);
  run->connectionWanted.fetch_add(1);
  std::unique_lock<std::mutex> lock(connectionMutex);
  run->connectionWanted.fetch_sub(1);
  return lock;
}

void PlexaCompileMultiThread::askAhead(QueueMultiThread item, bool source) {
  if (!run->questions) run->questions = std::make_unique<IsCompiledQuestions>(connection_);
  if (!run->questionsLock.owns_lock())
    run->questionsLock = std::unique_lock<std::mutex>(connectionMutex);
  const std::string name = item.ticket.name;
  const double checksum = item.ticket.checksum;
  run->awaited.push_back(CompileRun::AwaitedAnswer{std::move(item), source});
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
    CompileRun::AwaitedAnswer awaited = std::move(run->awaited.front());
    run->awaited.pop_front();
    if (run->gate->answered(awaited.item.sourcePath, awaited.item.ticket, answer.compiled))
      continue;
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
  std::vector<CompileRun::AwaitedAnswer> lacking;
  lacking.swap(run->serverLacks);
  for (CompileRun::AwaitedAnswer& awaited : lacking)
    pushItem(std::move(awaited.item), awaited.source);
}

}  // namespace korvo::lib_base
