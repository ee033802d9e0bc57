// The one place where plexac's compile session is plugged into the language
// server.
#include "session_backend.h"

#include <openssl/crypto.h>

#include <memory>

#include "build_record.h"
#include "compile_session.h"
#include "environment_record.h"
#include "sealing.h"
#include "state.h"

namespace korvo::lsp {

korvo::compile::EnvironmentInfo environmentFor(const ProjectSettings& settings) {
  korvo::compile::ConnectionValues connection;
  connection.server = settings.server;
  connection.port = settings.port;
  connection.environment = settings.environment;
  connection.user = settings.user;
  connection.build = settings.build;
  connection.include = settings.include;
  connection.workingFolder = settings.workspaceFolder;
  korvo::compile::EnvironmentInfo env = korvo::compile::environmentRecord(connection);
  std::string plain = settings.password;
  env.passwordCipher = sealText(plain, passwordPassPhrase());
  if (!plain.empty()) OPENSSL_cleanse(&plain[0], plain.size());
  return env;
}

namespace {

// The record plexac keeps for the same target (server, port, environment), so
// that what the editor compiled is not compiled again by the next incremental
// run of plexac, and back.
std::shared_ptr<korvo::buildrecord::BuildRecord> recordFor(
    const SessionContext& context, const korvo::compile::EnvironmentInfo& env) {
  const EnvironmentLookup lookup =
      context.environment ? context.environment
                          : [](const std::string&) -> std::optional<std::string> { return {}; };
  return korvo::buildrecord::BuildRecord::openInCacheFolder(
      lookup, {env.server, env.port, env.environment});
}

// The server's file requests reach only what each compile hands to it.
korvo::lib_base::CompileServices servicesFor(
    korvo::basic::State* state, const SessionContext& context, const ProjectSettings& settings,
    std::shared_ptr<korvo::buildrecord::BuildRecord> record) {
  korvo::lib_base::CompileServices services;
  services.stateStore = state;
  services.waitLimitMs = context.waitLimitMs;
  services.workRoot = context.workRoot;
  // Nothing outside the workspace is read or sent.
  services.workspaceFolders = settings.workspaceFolders;
  if (services.workspaceFolders.empty())
    services.workspaceFolders.push_back(settings.workspaceFolder);
  services.buildRecord = std::move(record);
  return services;
}

class SessionBackend : public CompileBackend {
 public:
  SessionBackend(const ProjectSettings& settings, std::shared_ptr<korvo::basic::State> state,
                 const SessionContext& context)
      : SessionBackend(environmentFor(settings), settings, std::move(state), context) {}
  bool open(std::string* why) override { return session_.open(why); }
  bool isOpen() const override { return session_.isOpen(); }
  CompileResult compileFiles(const std::vector<std::string>& paths, CompileProgress* progress,
                             const std::atomic<bool>* cancel, RecordUse use) override {
    return session_.compileFiles(paths, progress, cancel, use);
  }
  CompileResult compileFolder(const std::string& folder, CompileProgress* progress,
                              const std::atomic<bool>* cancel, RecordUse use) override {
    return session_.compileFolder(folder, progress, cancel, use);
  }
  void close() override { session_.close(); }
  std::string recordProblem() const override { return record_->problem(); }
  bool loginRefused() const override { return session_.loginRefused(); }
  std::vector<std::string> readersOf(const std::string& includePath) override {
    return record_->readersOf(includePath);
  }

 private:
  SessionBackend(korvo::compile::EnvironmentInfo env, const ProjectSettings& settings,
                 std::shared_ptr<korvo::basic::State> state, const SessionContext& context)
      : state_(std::move(state)),
        record_(recordFor(context, env)),
        session_(std::move(env), servicesFor(state_.get(), context, settings, record_)) {}

  std::shared_ptr<korvo::basic::State> state_;
  std::shared_ptr<korvo::buildrecord::BuildRecord> record_;
  korvo::lib_base::CompileSession session_;
};

}  // namespace

CompileBackendFactory sessionBackendFactory(SessionContext context) {
  // One state store for the program's sessions, one after the other.
  auto state = std::make_shared<korvo::basic::State>();
  state->init();
  return [state, context](const ProjectSettings& settings) -> std::unique_ptr<CompileBackend> {
    return std::make_unique<SessionBackend>(settings, state, context);
  };
}

}  // namespace korvo::lsp
