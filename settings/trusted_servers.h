#pragma once
// Which servers may receive the password. A server and port chosen by the
// user (the command line, the PLEXAC_* variables, an editor's options) always
// may. One that a project file chose - a file that comes with a clone, a fork
// or a pull request - may only when the user listed it as trusted: in the
// trusted-servers file ($XDG_CONFIG_HOME/plexac/trusted-servers, by default
// ~/.config/plexac/trusted-servers: one host:port a line, '#' starts a
// comment) or in PLEXAC_TRUSTED_SERVERS (entries separated by blanks or
// commas). Names are compared as written (a host name is not resolved), the
// host without regard to letter case, the port as a number.
//
// Everything but trustServer is a pure function of its inputs: the
// environment and the reading of the file are passed in.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace korvo::settings {

constexpr const char kTrustedServersVariable[] = "PLEXAC_TRUSTED_SERVERS";

// A trusted-servers file larger than this is refused unread.
constexpr std::size_t kMaxTrustedServersBytes = 1024 * 1024;

struct ServerName {
  std::string host;
  unsigned port = 0;
  // "host:port", or "[host]:port" for a host that holds a ':' (IPv6).
  std::string text() const;
};

// "host:port" or "[host]:port": nothing, with the reason in *why, for
// anything else (no port, a port that is not 1 to 65535, an empty host, a
// blank, '#' or ',' in the host).
std::optional<ServerName> parseServerName(const std::string& text, std::string* why);

struct TrustedServers {
  std::vector<ServerName> servers;
  // Entries that are not host:port, skipped, in words that say where.
  std::vector<std::string> skipped;
};

// Adds the entries of a trusted-servers file's text; `origin` names the
// file in the words about a skipped line.
void addTrustedServersText(const std::string& text, const std::string& origin,
                           TrustedServers* trusted);
// Adds the entries of PLEXAC_TRUSTED_SERVERS's value.
void addTrustedServersList(const std::string& list, TrustedServers* trusted);

bool trusts(const TrustedServers& trusted, const ServerName& server);

// The trusted-servers file: $XDG_CONFIG_HOME/plexac/trusted-servers when that
// variable holds an absolute path, else $HOME/.config/plexac/trusted-servers;
// empty when neither can be used.
std::filesystem::path trustedServersFile(const EnvironmentLookup& lookup);

// The text of a file; nothing when it does not exist. Throws SettingsError
// when it exists and cannot be read.
using TextFileReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The reader of the real file system: regular files only, opened without
// blocking, at most kMaxTrustedServersBytes.
std::optional<std::string> readTrustedServersFile(const std::filesystem::path& file);

// The file's entries and the variable's.
TrustedServers loadTrustedServers(const EnvironmentLookup& lookup, const TextFileReader& read);

// Why the password must not go to the server of these settings: the server or
// its port comes from the project file `projectFile` and the pair is not
// trusted. The text names the project file and the one command that trusts
// the server. Nothing when the user chose both (the trusted servers are then
// not even read) or the pair is trusted. Throws SettingsError when the
// trusted-servers file cannot be read.
std::optional<std::string> untrustedServerProblem(const std::map<std::string, Setting>& values,
                                                  const std::string& projectFile,
                                                  const EnvironmentLookup& lookup,
                                                  const TextFileReader& read);

// Adds `text` (host:port) to the trusted-servers file named by the
// environment: the folder is made (0700) when missing, the file written whole
// under a new name (0600) and renamed over the old one, an entry already
// trusted by the file is not added again. Returns the line that says what was
// done. Throws SettingsError for a text that is not host:port, and
// std::runtime_error when the file cannot be found or written.
std::string trustServer(const std::string& text, const EnvironmentLookup& lookup);

}  // namespace korvo::settings
