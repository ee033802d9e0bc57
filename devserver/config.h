#pragma once
// Settings of the development server, read from one INI file: the general
// section, the environments and the administrator accounts. Also builds the
// INI text handed to clients, which carries no credentials.
#include <cstdint>
#include <string>
#include <vector>

namespace korvo::devserver {

struct EnvironmentConfig {
  std::string name;           // as written in the section name, e.g. ENVIRONMENT
  std::string rpoDb;          // RpoDB (may be empty, the key must exist)
  std::string rpoLanguage;    // RpoLanguage
  std::string rpoVersion;     // RpoVersion
  std::string serverType;     // optional servertype of the environment
  std::string rpoPrefix;      // optional rpoPrefix
  std::string compileParams;  // compile parameters handed to the client's preprocessor
  std::string folder;         // absolute data folder of the environment
  int maxLineLength = 200;    // compile warning threshold

  std::string rpoFile() const { return folder + "/rpo.sqlite"; }
  // File name of the patches of this environment (the name the client derives from the INI).
  std::string patchName() const;
};

struct AdminAccount {
  std::string user;
  std::string passwordHash;               // see password_hash.h; empty: empty password
  std::vector<std::string> environments;  // empty: every environment
};

struct DevConfig {
  std::string configFile;
  std::string dataRoot;           // absolute; server paths of clients are mapped below it
  std::string tmpName = "tmp";    // temporary folder below the data root
  std::string generalServerType;  // optional servertype of [general]
  std::string listen = "127.0.0.1";
  int port = 0;
  int greetingStatus = 0;
  int compileDelayMs = 0;
  std::uint32_t maxFrameBytes = 64u * 1024u * 1024u;
  std::uint64_t maxFileBytes = 256ull * 1024u * 1024u;  // files fetched from clients
  int idleTimeoutSeconds = 900;
  int preambleTimeoutSeconds = 5;  // a connection must finish its preamble this soon
  // After the greeting, its first request must arrive this soon; where a login
  // is required, the login must have succeeded by then.
  int loginTimeoutSeconds = 10;
  int frameTimeoutSeconds = 30;  // a frame must be complete this soon after its first bytes
  int maxConnections = 32;
  int maxConnectionsPerAddress = 8;  // open connections from one client address
  bool requireLogin = false;
  std::vector<EnvironmentConfig> environments;
  std::vector<AdminAccount> admins;

  // Look-ups of environments and accounts, letter case ignored; nullptr when unknown.
  const EnvironmentConfig* findEnvironment(const std::string& name) const;
  const AdminAccount* findAdmin(const std::string& user) const;
  // Server temporary folder of an environment: absolute path and the text sent to clients.
  std::string tmpFolder(const EnvironmentConfig& env) const;
  std::string tmpServerPath(const EnvironmentConfig& env) const;
  // INI text for clients: [general] and one section per environment, no accounts.
  std::string clientIniText() const;
  // Places one client address may take: maxConnectionsPerAddress, at most maxConnections.
  int placesPerAddress() const;
};

// Reads the file; relative folders resolve against the file's own folder.
// A ';' or '#' at the start of a line or after a blank begins a comment.
// dataOverride, when not empty, replaces the configured data root.
// Throws std::runtime_error with a readable text on any problem.
DevConfig loadConfig(const std::string& path, const std::string& dataOverride = "");

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackAddress(const std::string& address);

}  // namespace korvo::devserver
