/*
 * Turns the paths clients send into local paths and client-file paths. mapServerPath turns
 * backslashes into slashes, drops a drive letter and refuses ".." and control characters. It then
 * joins the parts under the data root and, after links are resolved, checks that the result still
 * lies inside that root. mapServerPathUnder runs the same inside test a second time against a
 * subfolder.
 */
#include "server_paths.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <cctype>
#include <vector>

namespace korvo::devserver {
namespace fs = boost::filesystem;

namespace {
// Compares whole path components: "/data/tmp/x" is inside "/data", but "/database" is not,
// although a plain string prefix test would say it is.
bool isInside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> mapServerPath(const std::string& dataRoot,
                                         const std::string& serverPath) {
  std::string p = serverPath;
  for (char& c : p) {
    if (c == '\\') c = '/';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p.erase(0, 2);
  std::vector<std::string> parts;
  boost::algorithm::split(parts, p, [](char c) { return c == '/'; });
  fs::path result(dataRoot);
  for (const auto& part : parts) {
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved, so no part may climb upward even when the result would stay
    // inside the root.
    if (part == "..") return std::nullopt;
    result /= part;
  }
  // Links inside the data root must not lead out of it.
  boost::system::error_code ec;
  const fs::path realRoot = fs::weakly_canonical(dataRoot, ec);
  if (ec) return std::nullopt;
  const fs::path realResult = fs::weakly_canonical(result, ec);
  if (ec || !isInside(realResult, realRoot)) return std::nullopt;
  // The joined path is returned, not the resolved one; the resolved forms serve only the inside
  // test.
  return result.string();
}

std::optional<std::string> mapServerPathUnder(const std::string& dataRoot,
                                              const std::string& subFolder,
                                              const std::string& serverPath) {
  const auto mapped = mapServerPath(dataRoot, serverPath);
  if (!mapped) return std::nullopt;
  boost::system::error_code ec;
  const fs::path realSub = fs::weakly_canonical(fs::path(dataRoot) / subFolder, ec);
  if (ec) return std::nullopt;
  const fs::path realResult = fs::weakly_canonical(*mapped, ec);
  if (ec || !isInside(realResult, realSub)) return std::nullopt;
  return mapped;
}

std::optional<std::string> clientFilePath(const std::string& path) {
  // The prefix is accepted in either case and written lower-case; "L:" alone is too short and is
  // refused.
  if (path.size() < 3 || (path[0] != 'L' && path[0] != 'l') || path[1] != ':') return std::nullopt;
  return "l:" + path.substr(2);
}

std::string joinClientPath(const std::string& dir, const std::string& name) {
  // An empty dir gives "/" + name.
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

}  // namespace korvo::devserver
