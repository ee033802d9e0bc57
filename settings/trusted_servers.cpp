#include "trusted_servers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "fd.h"

namespace korvo::settings {

namespace fs = std::filesystem;

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string systemText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The display of the files named in a refusal: where the user can list a server.
std::string trustPlaces(const fs::path& file) {
  if (file.empty()) return kTrustedServersVariable;
  return file.string() + " or " + kTrustedServersVariable;
}

// Makes `folder` and its missing parents, each 0700.
void makeFolders(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error(folder.string() + " is not a folder.");
    return;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot make the folder " + folder.string() + ": " +
                             systemText(errno) + ".");
}

void writeAll(int fd, const std::string& text, const fs::path& where) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error("Cannot write " + where.string() + ": " + systemText(errno) + ".");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ServerName::text() const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

std::optional<ServerName> parseServerName(const std::string& text, std::string* why) {
  const auto fail = [&](const std::string& reason) -> std::optional<ServerName> {
    if (why != nullptr) *why = "\"" + text + "\" is not host:port: " + reason;
    return std::nullopt;
  };
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return fail("the '[' has no ']'.");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return fail("a ':' and the port are expected after the ']'.");
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("the port is missing.");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return fail("an IPv6 address is written in brackets, [address]:port.");
  }
  if (host.empty()) return fail("the host is missing.");
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '#' || c == ',' || c == '[' || c == ']')
      return fail("the host holds a blank, '#', ',' or a bracket.");
  }
  if (portProblem(port, "it")) return fail("the port is not a number from 1 to 65535.");
  ServerName name;
  name.host = host;
  name.port = static_cast<unsigned>(std::stoul(port));
  return name;
}

void addTrustedServersText(const std::string& text, const std::string& origin,
                           TrustedServers* trusted) {
  std::size_t start = 0;
  std::size_t lineNumber = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trimmedText(line);
    if (line.empty()) continue;
    std::string why;
    if (auto name = parseServerName(line, &why))
      trusted->servers.push_back(std::move(*name));
    else
      trusted->skipped.push_back(origin + " line " + std::to_string(lineNumber) + ": " + why);
  }
}

void addTrustedServersList(const std::string& list, TrustedServers* trusted) {
  std::string entry;
  const auto take = [&] {
    if (entry.empty()) return;
    std::string why;
    if (auto name = parseServerName(entry, &why))
      trusted->servers.push_back(std::move(*name));
    else
      trusted->skipped.push_back(std::string(kTrustedServersVariable) + ": " + why);
    entry.clear();
  };
  for (char c : list) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
      take();
    else
      entry += c;
  }
  take();
}

bool trusts(const TrustedServers& trusted, const ServerName& server) {
  const std::string host = lowerCase(server.host);
  for (const ServerName& entry : trusted.servers) {
    if (entry.port == server.port && lowerCase(entry.host) == host) return true;
  }
  return false;
}

fs::path trustedServersFile(const EnvironmentLookup& lookup) {
  if (!lookup) return {};
  // A relative XDG_CONFIG_HOME is not used, as the base-directory rules say.
  if (const auto config = lookup("XDG_CONFIG_HOME"); config && !config->empty()) {
    if (fs::path(*config).is_absolute()) return fs::path(*config) / "plexac" / "trusted-servers";
  }
  if (const auto home = lookup("HOME"); home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".config" / "plexac" / "trusted-servers";
  return {};
}

std::optional<std::string> readTrustedServersFile(const fs::path& file) {
  const auto fail = [&](int error) -> SettingsError {
    return SettingsError("Cannot read the trusted-servers file " + file.string() + ": " +
                         systemText(error) + ".");
  };
  korvo::fd::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fail(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw fail(errno);
  if (!S_ISREG(info.st_mode))
    throw SettingsError("The trusted-servers file " + file.string() + " is not a regular file.");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxTrustedServersBytes)
      throw SettingsError("The trusted-servers file " + file.string() + " is larger than " +
                          std::to_string(kMaxTrustedServersBytes) + " bytes.");
  }
  return text;
}

TrustedServers loadTrustedServers(const EnvironmentLookup& lookup, const TextFileReader& read) {
  TrustedServers trusted;
  const fs::path file = trustedServersFile(lookup);
  if (!file.empty() && read) {
    if (const auto text = read(file)) addTrustedServersText(*text, file.string(), &trusted);
  }
  if (lookup) {
    if (const auto list = lookup(kTrustedServersVariable)) addTrustedServersList(*list, &trusted);
  }
  return trusted;
}

std::optional<std::string> untrustedServerProblem(const std::map<std::string, Setting>& values,
                                                  const std::string& projectFile,
                                                  const EnvironmentLookup& lookup,
                                                  const TextFileReader& read) {
  if (projectFile.empty()) return std::nullopt;
  const auto server = values.find("server");
  const auto port = values.find("port");
  if (server == values.end() || port == values.end()) return std::nullopt;
  const bool serverFromFile = server->second.source == projectFile;
  const bool portFromFile = port->second.source == projectFile;
  if (!serverFromFile && !portFromFile) return std::nullopt;
  // A port that is not a number is refused as such before anything connects.
  if (portProblem(port->second.value, port->second.source)) return std::nullopt;
  ServerName name;
  name.host = server->second.value;
  name.port = static_cast<unsigned>(std::stoul(port->second.value));

  const TrustedServers trusted = loadTrustedServers(lookup, read);
  if (trusts(trusted, name)) return std::nullopt;
  const std::string what = serverFromFile ? "the server " : "the port of the server ";
  std::string text = "The project file " + projectFile + " chooses " + what + name.text() +
                     ", which is not among your trusted servers (" +
                     trustPlaces(trustedServersFile(lookup)) +
                     "); the password is not sent there and nothing connects. If you trust it, "
                     "run: plexac --trust-server " +
                     name.text();
  for (const std::string& skipped : trusted.skipped) text += " (Skipped: " + skipped + ")";
  return text;
}

std::string trustServer(const std::string& text, const EnvironmentLookup& lookup) {
  std::string why;
  const std::optional<ServerName> name = parseServerName(trimmedText(text), &why);
  if (!name) throw SettingsError("Invalid --trust-server value: " + why);
  const fs::path file = trustedServersFile(lookup);
  if (file.empty())
    throw std::runtime_error(
        "Cannot find the trusted-servers file: neither XDG_CONFIG_HOME nor HOME is an absolute "
        "path.");
  const fs::path folder = file.parent_path();
  makeFolders(folder);

  // One writer at a time: two runs that add at once both keep their line.
  korvo::fd::Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
    throw std::runtime_error("Cannot lock the folder " + folder.string() + ": " +
                             systemText(errno) + ".");

  std::string old;
  try {
    old = readTrustedServersFile(file).value_or(std::string());
  } catch (const SettingsError& e) {
    throw std::runtime_error(e.what());
  }
  TrustedServers present;
  addTrustedServersText(old, file.string(), &present);
  if (trusts(present, *name))
    return name->text() + " is already in " + file.string() + "; nothing changed.";

  std::string content = old;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += name->text() + "\n";

  std::string temporary = (folder / ".trusted-servers.XXXXXX").string();
  korvo::fd::Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out)
    throw std::runtime_error("Cannot write in the folder " + folder.string() + ": " +
                             systemText(errno) + ".");
  try {
    if (::fchmod(out.get(), 0600) != 0)
      throw std::runtime_error("Cannot write " + temporary + ": " + systemText(errno) + ".");
    writeAll(out.get(), content, temporary);
    if (::fsync(out.get()) != 0)
      throw std::runtime_error("Cannot write " + temporary + ": " + systemText(errno) + ".");
    if (!out.close())
      throw std::runtime_error("Cannot write " + temporary + ": " + systemText(errno) + ".");
    if (::rename(temporary.c_str(), file.c_str()) != 0)
      throw std::runtime_error("Cannot replace " + file.string() + ": " + systemText(errno) + ".");
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  ::fsync(lock.get());
  return "Added " + name->text() + " to " + file.string() + ".";
}

}  // namespace korvo::settings
