/*
 * Finds, vets and parses a "key = value" project file, then merges it with command-line values and
 * PLEXAC_ environment variables into resolved settings. resolveSettings walks upward from the
 * start folder with findProjectFile. A file is used when its folder is listed in the
 * trusted-folders variable, or when the file and every folder from the start up to it pass the
 * ownership and write-bit checks; the opened descriptor is then checked again before
 * OpenFile::text reads it within a size limit. parseProjectFile refuses sections, unknown or
 * repeated keys, a password key and trailing comments, and makes relative include folders absolute
 * against the file's own folder. For each key the command line wins, then a non-empty variable,
 * then a non-empty file value.
 */
#include "settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "fd.h"

namespace korvo::settings {

namespace fs = std::filesystem;

namespace {

// Joins settingKeys() with ", " for error texts, giving "server, port, environment, ...".
std::string knownKeysText() {
  std::string text;
  for (const auto& key : settingKeys()) text += (text.empty() ? "" : ", ") + key;
  return text;
}

// Strips only spaces and tabs, so " \tab \t" gives "ab"; an all-blank text gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The non-empty parts of a ';'-separated include list, without blanks around them.
std::vector<std::string> includeFolders(const std::string& list) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  // The "<=" also visits the part after the last ';': "a; ;b" yields "a", "" and "b", and the
  // blank part is dropped; an empty list yields nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = trimmed(list.substr(start, end - start));
    if (!folder.empty()) folders.push_back(std::move(folder));
    start = end + 1;
  }
  return folders;
}

// Gives "name (uid N)" when the password database has an entry that fits the 1024-byte buffer,
// otherwise just "uid N".
std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (" + number + ")";
  return number;
}

// Why a file or folder with this status must not be obeyed by `user`; `what`
// names it in the text ("it", "the folder /x").
std::optional<std::string> ownershipProblem(const struct stat& status, uid_t user,
                                            const std::string& what) {
  // The owner must be the user or root (uid 0); after that, others' write bit is reported before
  // the group's, so a mode with both names the others.
  if (status.st_uid != user && status.st_uid != 0)
    return what + " belongs to " + userName(status.st_uid) + ", not to you or root";
  if ((status.st_mode & S_IWOTH) != 0) return "others can write " + what;
  if ((status.st_mode & S_IWGRP) != 0) return "its group can write " + what;
  return std::nullopt;
}

// The folders from `start` up to the one that holds `file`, both included.
std::optional<std::string> foldersProblem(const fs::path& file, const fs::path& start, uid_t user) {
  // When absolute() fails, the start is checked as given; each folder is examined with stat, which
  // follows links.
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec);
  if (ec) folder = start;
  const fs::path top = file.parent_path();
  for (;;) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
      const std::error_code reason(errno, std::generic_category());
      return "the folder " + folder.string() + " cannot be checked: " + reason.message();
    }
    if (auto problem = ownershipProblem(status, user, "the folder " + folder.string()))
      return problem;
    // The walk ends at the file's folder, or at the root when that folder is never met, so every
    // ancestor of the start is checked in that case.
    if (folder == top) return std::nullopt;
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
}

// With no lookup or the variable unset, nothing is trusted. Entries are ':'-separated and "*"
// trusts every folder; any other entry must equal the file's folder exactly after lexical
// normalization, with a trailing slash dropped, so "/a/b/" and "/a/./b" match a file in /a/b but
// "/a" does not.
bool trustedFolder(const fs::path& file, const EnvironmentLookup& lookup) {
  if (!lookup) return false;
  const std::optional<std::string> list = lookup(kTrustedFoldersVariable);
  if (!list) return false;
  const fs::path folder = file.parent_path().lexically_normal();
  std::size_t start = 0;
  // As in includeFolders, "<=" reaches the last entry; empty entries such as the one in "x::y" are
  // skipped.
  while (start <= list->size()) {
    std::size_t end = list->find(':', start);
    if (end == std::string::npos) end = list->size();
    const std::string entry = list->substr(start, end - start);
    if (entry == "*") return true;
    if (!entry.empty()) {
      fs::path trusted = fs::path(entry).lexically_normal();
      if (!trusted.has_filename() && trusted.has_parent_path() && trusted != trusted.root_path())
        trusted = trusted.parent_path();
      if (trusted == folder) return true;
    }
    start = end + 1;
  }
  return false;
}

// An open project file, closed with the object.
class OpenFile {
 public:
  // The regular-file test uses the opened descriptor, so it and status() describe the file
  // actually read rather than whatever the path names later.
  explicit OpenFile(const fs::path& file) : where_(file.string()) {
    // Without blocking: a FIFO put in the file's place would hold the run.
    fd_ = korvo::fd::Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd_) fail();
    if (::fstat(fd_.get(), &status_) != 0) fail();
    if (!S_ISREG(status_.st_mode))
      throw SettingsError("The project file " + where_ + " is not a regular file.");
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const struct stat& status() const { return status_; }

  // The whole text, refused unread above kMaxProjectFileBytes.
  std::string text() const {
    // Built once because both the size check and the growth check below throw it.
    const std::string tooLarge = "The project file " + where_ + " is larger than " +
                                 std::to_string(kMaxProjectFileBytes) +
                                 " bytes; it holds a few \"key = value\" lines only.";
    // Uses the size from fstat, so an oversized file is refused before any byte is read.
    if (static_cast<std::size_t>(status_.st_size) > kMaxProjectFileBytes)
      throw SettingsError(tooLarge);
    std::string text;
    char buffer[8192];
    for (;;) {
      // A read of 0 ends the file; EINTR is retried, and any other error throws with the errno
      // text.
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      text.append(buffer, static_cast<std::size_t>(n));
      // The file may have grown since its size was taken.
      if (text.size() > kMaxProjectFileBytes) throw SettingsError(tooLarge);
    }
    return text;
  }

 private:
  // Reads errno at once, so it must be called straight after the failing system call, before
  // anything else can change errno.
  [[noreturn]] void fail() const {
    const std::error_code reason(errno, std::generic_category());
    throw SettingsError("Cannot read the project file " + where_ + ": " + reason.message());
  }

  std::string where_;
  korvo::fd::Fd fd_;
  // Filled by the constructor's fstat; resolveSettings rechecks ownership on it.
  struct stat status_ {};
};

// Throws SettingsError at the first problem; line numbers count from 1 and include blank and
// comment lines. A leading byte order mark is dropped so the first key still matches.
std::map<std::string, std::string> parseProjectFile(const std::string& content,
                                                    const fs::path& file) {
  const std::string where = file.string();
  const auto invalid = [&](std::size_t line, const std::string& why) {
    return SettingsError("The project file " + where + " is not valid, line " +
                         std::to_string(line) + ": " + why);
  };
  std::string text = content;
  static const std::string kByteOrderMark = "\xEF\xBB\xBF";
  if (text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
    text.erase(0, kByteOrderMark.size());

  std::map<std::string, std::string> values;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  // Each '\n' ends a line and a trailing '\r' is dropped, so CRLF files parse; a last line without
  // '\n' is still read, and a final '\n' adds no empty line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // For "[main]" close is 5, so substr(1, 4) gives "main"; without ']' the rest of the line is
      // shown.
      const std::string name = line.substr(1, close == std::string::npos ? close : close - 1);
      throw SettingsError("The project file " + where + " has a section [" + name + "] on line " +
                          std::to_string(lineNumber) +
                          "; it holds plain \"key = value\" lines only.");
    }
    // Splits at the first '=', so "server = a=b" gives key "server" and value "a=b".
    const auto equals = line.find('=');
    if (equals == std::string::npos) throw invalid(lineNumber, "\"key = value\" is expected.");
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if (key.empty()) throw invalid(lineNumber, "a key is expected before \"=\".");
    // Checked before the unknown-key test, since "password" is not in settingKeys() and would
    // otherwise get the generic message.
    if (key == "password")
      throw SettingsError("The project file " + where +
                          " holds a password, which it must not: give the password with "
                          "PLEXAC_PASSWORD or --password.");
    const auto& keys = settingKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw SettingsError("The project file " + where + " has the unknown key \"" + key +
                          "\"; the keys are " + knownKeysText() + ".");
    // A repeat is refused even when both values are equal.
    if (values.count(key)) throw invalid(lineNumber, "the key \"" + key + "\" is given twice.");
    // No comments after a value: a ';' separates the include folders, so it
    // cannot start one, and a '#' is refused alike rather than kept.
    if (value.find('#') != std::string::npos)
      throw invalid(lineNumber,
                    "the value of " + key + " holds a '#'; a comment goes on a line of its own.");
    if (key != "include" && value.find(';') != std::string::npos)
      throw invalid(lineNumber, "the value of " + key +
                                    " holds a ';'; a comment goes on a line of its own, and ';' "
                                    "separates folders in include only.");
    // Empty values are kept here; resolveSettings then treats them as unset.
    values[key] = value;
  }

  // Include folders are the file's own, wherever the run starts.
  if (const auto include = values.find("include"); include != values.end()) {
    // Relative entries are joined to the file's absolute folder and normalized, absolute ones are
    // kept verbatim, and blank ones are dropped: for a file in /p, "inc; /usr/inc" becomes
    // "/p/inc;/usr/inc".
    std::error_code ec;
    fs::path folder = fs::absolute(file, ec).parent_path();
    if (ec) folder = file.parent_path();
    std::string list;
    for (const std::string& entry : includeFolders(include->second)) {
      const fs::path path(entry);
      list += (list.empty() ? "" : ";") +
              (path.is_absolute() ? entry : (folder / path).lexically_normal().string());
    }
    include->second = list;
  }
  return values;
}

}  // namespace

// This order sets the order of the known-keys text and of the loop in resolveSettings.
const std::vector<std::string>& settingKeys() {
  static const std::vector<std::string> keys{"server", "port",    "environment", "user",
                                             "build",  "include", "incremental"};
  return keys;
}

// Case-insensitive but not trimmed, so "ON" is true while " true" and "" give nullopt.
std::optional<bool> switchValue(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

std::optional<std::string> switchProblem(const std::string& key, const std::string& value,
                                         const std::string& origin) {
  if (switchValue(value)) return std::nullopt;
  return "Invalid " + key + " value \"" + value + "\" from " + origin +
         ": true or false (also 1 or 0, yes or no, on or off) is expected.";
}

// Upper-cases the key after the prefix: "server" gives "PLEXAC_SERVER".
std::string environmentVariable(const std::string& key) {
  std::string name = "PLEXAC_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The nearest folder wins; a filesystem error while testing a candidate counts as no file there,
// and an empty path means none was found or absolute() failed.
fs::path findProjectFile(const fs::path& start) {
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec);
  if (ec) return {};
  for (;;) {
    const fs::path candidate = folder / kProjectFileName;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {};
    folder = parent;
  }
}

// stat follows a symlink, so the target's owner and mode are judged; nullopt means the file and
// all folders passed.
std::optional<std::string> untrustedReason(const fs::path& file, const fs::path& start,
                                           uid_t user) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    const std::error_code reason(errno, std::generic_category());
    return "it cannot be checked: " + reason.message();
  }
  if (auto problem = ownershipProblem(status, user, "it")) return problem;
  return foldersProblem(file, start, user);
}

// Unlike resolveSettings this applies no ownership checks; open, size and parse failures throw
// SettingsError.
std::map<std::string, std::string> readProjectFile(const fs::path& file) {
  const OpenFile open(file);
  return parseProjectFile(open.text(), file);
}

// Only ownership and stat problems become warnings; a file that passes them but cannot be opened,
// is too large or is malformed throws SettingsError.
ResolvedSettings resolveSettings(const std::map<std::string, std::string>& commandLine,
                                 const EnvironmentLookup& lookup, const fs::path& startFolder,
                                 const std::string& topLayer) {
  ResolvedSettings resolved;
  std::map<std::string, std::string> fromFile;
  const fs::path file = findProjectFile(startFolder);
  if (!file.empty()) {
    const uid_t user = ::geteuid();
    const bool trusted = trustedFolder(file, lookup);
    std::optional<std::string> why =
        trusted ? std::nullopt : untrustedReason(file, startFolder, user);
    if (!why) {
      const OpenFile open(file);
      // The checks again on what was opened, in case the file was swapped.
      if (!trusted) why = ownershipProblem(open.status(), user, "it");
      if (!why) {
        fromFile = parseProjectFile(open.text(), file);
        resolved.projectFile = file.string();
      }
    }
    if (why)
      resolved.warnings.push_back("Ignoring the project file " + file.string() + ": " + *why + ".");
  }
  // Command line first, labelled with topLayer, then the variable, then the file.
  for (const auto& key : settingKeys()) {
    if (const auto given = commandLine.find(key); given != commandLine.end()) {
      resolved.values[key] = Setting{given->second, topLayer};
      continue;
    }
    const std::string variable = environmentVariable(key);
    if (lookup) {
      const std::optional<std::string> value = lookup(variable);
      // An empty variable, such as PLEXAC_PORT=, counts as unset and does not hide the file's
      // value.
      if (value && !value->empty()) {
        resolved.values[key] = Setting{*value, variable};
        continue;
      }
    }
    if (const auto inFile = fromFile.find(key); inFile != fromFile.end() && !inFile->second.empty())
      resolved.values[key] = Setting{inFile->second, resolved.projectFile};
  }

  // File entries are already absolute here, so the base only affects relative entries from the
  // command line or the environment; if absolute() fails, the base is empty and those entries are
  // tested against the current directory.
  if (const auto include = resolved.values.find("include"); include != resolved.values.end()) {
    std::error_code ec;
    const fs::path base = fs::absolute(startFolder, ec);
    for (const std::string& entry : includeFolders(include->second.value)) {
      const fs::path path = fs::path(entry).is_absolute() ? fs::path(entry) : base / entry;
      // A status error reads as neither a folder nor existing, giving "does not exist."; these are
      // warnings only.
      const fs::file_status status = fs::status(path, ec);
      if (fs::is_directory(status)) continue;
      resolved.warnings.push_back("The include folder " + entry + " (from " +
                                  include->second.source + ") " +
                                  (fs::exists(status) ? "is not a folder." : "does not exist."));
    }
  }
  return resolved;
}

// At most five digits keeps stol from overflowing; signs and blanks are refused, leading zeros
// pass ("080" is 80), and "0" or "65536" get the same text.
std::optional<std::string> portProblem(const std::string& value, const std::string& origin) {
  bool digits = !value.empty() && value.size() <= 5;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    const long number = std::stol(value);
    if (number >= 1 && number <= 65535) return std::nullopt;
  }
  return "Invalid port \"" + value + "\" from " + origin +
         ": a decimal number from 1 to 65535 is expected.";
}

// Only the length reaches the text, not the password itself.
std::optional<std::string> passwordProblem(std::size_t length, const std::string& origin) {
  if (length <= kMaxPasswordBytes) return std::nullopt;
  return "The password from " + origin + " is " + std::to_string(length) + " bytes long; at most " +
         std::to_string(kMaxPasswordBytes) + " bytes are taken.";
}

}  // namespace korvo::settings
