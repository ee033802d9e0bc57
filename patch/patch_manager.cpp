#include "patch_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "appserver_ini.h"
#include "fd.h"
#include "log.h"
#include "messages_patch.h"
#include "patch_transfer.h"

namespace fs = boost::filesystem;

namespace korvo::lib_base {

namespace {

// Build type of every build bracket a patch task opens.
constexpr int kPatchBuildType = 3;
// Patch type of the generation and fetch requests.
constexpr int kPatchType = 3;

// Copies `from` to `to`, which must not exist yet, so that `to` appears only
// whole: the bytes go into a hidden temporary name in the folder of `to`
// (the same file system, whatever file system `from` is on), reach the disk,
// and the name is then renamed into place without replacing anything. Returns
// the failure's text, empty on success; on failure only the temporary name
// this call made is removed.
std::string copyIntoPlace(const std::string& from, const std::string& to) {
  const auto failure = [&](int error) -> std::string {
    return fs::filesystem_error("boost::filesystem::copy_file", from, to,
                                boost::system::error_code(error, boost::system::system_category()))
        .what();
  };
  struct stat existing;
  if (::lstat(to.c_str(), &existing) == 0) return failure(EEXIST);

  korvo::fd::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failure(errno);
  struct stat source;
  if (::fstat(*in, &source) != 0 || !S_ISREG(source.st_mode))
    return failure(errno != 0 ? errno : EINVAL);

  fs::path folder = fs::path(to).parent_path();
  if (folder.empty()) folder = ".";
  std::string temporary = (folder / ("." + fs::path(to).filename().string() + ".XXXXXX")).string();
  korvo::fd::Fd out(::mkostemp(&temporary[0], O_CLOEXEC));
  if (!out) return failure(errno);

  int error = 0;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(*in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(*out, block + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        error = w < 0 ? errno : ENOSPC;
      else
        done += w;
    }
    if (error != 0) break;
  }
  in.close();
  if (error == 0 && ::fchmod(*out, source.st_mode & 07777) != 0) error = errno;
  if (error == 0 && ::fsync(*out) != 0) error = errno;
  if (!out.close() && error == 0) error = errno;
  if (error == 0 &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    // File systems without that rename: a hard link also refuses an existing name.
    if (error == EINVAL || error == ENOSYS)
      error = ::link(temporary.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(temporary.c_str());
  return error == 0 ? std::string() : failure(error);
}

}  // namespace

std::vector<std::string> fileTxtToVector(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string current;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

PatchManager::PatchManager(Connection& connection, korvo::basic::ReportSink& sink)
    : connection_(connection), sink_(sink), env(connection.getEnvironment()) {}

int PatchManager::build(const std::string& listFile) {
  boost::system::error_code ec;
  if (!fs::exists(env.pathPatchBuild, ec)) {
    connection_.addError(1, "Build Patch Failed - Can't access path:" + env.pathPatchBuild);
    sink_.report(connection_.getCollector());
    return -1;
  }
  return generate(std::string(), &listFile);
}

int PatchManager::buildRpoDiff(const std::string& masterRpo) {
  return generate(masterRpo, nullptr);
}

int PatchManager::generate(const std::string& masterRpo, const std::string* listFile) {
  int result = -1;
  if (connection_.startAndCheckAdmin()) {
    std::vector<std::string> names;
    if (listFile) names = fileTxtToVector(*listFile);
    result = generateSteps(masterRpo, listFile ? &names : nullptr);
  }
  connection_.close();
  if (result == -1)
    sink_.report(connection_.getCollector());
  else
    sink_.result("Patch successful built! It's saved in:" + env.pathPatchBuild);
  return result;
}

int PatchManager::generateSteps(const std::string& masterRpo,
                                const std::vector<std::string>* names) {
  boost::property_tree::iptree tree;
  if (!connection_.readIni(tree)) return -1;
  korvo::basic::AppServerIni ini(env.environment, &tree);
  if (!ini.isOK()) {
    connection_.addError(-1, ini.getError());
    return -1;
  }

  const std::string serverDir = "\\" + getTemporaryServerDir(connection_, env.environment);
  if (!connection_.startBuild(kPatchBuildType, 0, env.environment)) return -1;

  // The server sends the patch into the client's temporary directory; a copy
  // left there by an earlier build must not be taken for the new one.
  std::string clientDir;
  std::string localCopy;
  try {
    clientDir = fs::temp_directory_path().string() + "/";
    localCopy = clientDir + ini.getBaseName();
    if (fs::exists(localCopy)) fs::remove(localCopy);
  } catch (const fs::filesystem_error& e) {
    logError(e.what());
    connection_.addError(-1, e.what());
    connection_.endBuild();
    return -1;
  }

  MessageDbgGenPatch request(connection_.component(), masterRpo, serverDir);
  if (names) request.setNames(names);
  connection_.sendMessage(&request);
  connection_.endBuild();
  if (!request.status) {
    connection_.addError(1, "Build Patch Failed:" + request.errorText);
    return -1;
  }

  if (!sendPatchToClientTemp(connection_, env.environment, kPatchType, serverDir, clientDir)) {
    connection_.fileService().discardDownload(localCopy);
    connection_.addError(1, "Build Patch Failed:");
    return -1;
  }
  // Only a patch that this connection received whole is taken: created by
  // the server's request, every write taken, closed by the server.
  std::string reason;
  if (connection_.fileService().downloadState(localCopy, &reason) !=
      FileManager::DownloadState::kComplete) {
    connection_.fileService().discardDownload(localCopy);
    const std::string text =
        "Build Patch Failed: the download of " + localCopy + " is incomplete (" + reason + ").";
    logError(text);
    connection_.addError(1, text);
    return -1;
  }

  // The output folder is joined to the patch name as given, so a folder is
  // named with its trailing slash. An existing file is never overwritten.
  const std::string failure = copyIntoPlace(localCopy, env.pathPatchBuild + ini.getBaseName());
  if (!failure.empty()) {
    logError(failure);
    connection_.addError(-1, failure);
    return -1;
  }
  return 0;
}

bool PatchManager::valid(const std::string& serverPath) {
  MessageDbgValidPatch request(connection_.component(), env.environment, serverPath);
  connection_.sendMessage(&request);
  if (!request.errorText.empty()) {
    connection_.addError(1, "Can't validPatch:" + request.errorText);
    return false;
  }
  return true;
}

int PatchManager::apply(const std::string& patchFile) {
  if (!connection_.startAndCheckAdmin()) {
    sink_.report(connection_.getCollector());
    return -1;
  }

  int result = -1;
  const std::string serverPath = getTemporaryServerDir(connection_, env.environment) + "\\" +
                                 fs::path(patchFile).filename().string();
  if (!fileCopy(connection_, env.environment, patchFile, serverPath, false)) {
    connection_.addError(1, "Can't copy file to server:" + patchFile);
  } else if (connection_.startBuild(kPatchBuildType, 0, env.environment)) {
    if (valid(serverPath)) {
      MessageDbgApplyPatch request(connection_.component(), env.environment, serverPath, false);
      connection_.sendMessage(&request);
      if (request.status) {
        sink_.result("Patch successful apply!");
        result = 0;
      } else {
        connection_.addError(1, "Can't apply patch:" + request.errorText);
      }
    }
    connection_.endBuild();
  }
  connection_.close();
  if (result == -1) sink_.report(connection_.getCollector());
  return result;
}

}  // namespace korvo::lib_base
