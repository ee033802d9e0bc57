// The process-wide table of local files used by the server's file requests.
#include "file_manager.h"

#include <algorithm>

#include "run_files.h"

namespace korvo {
namespace lib_base {

FileManager* FileManager::getInstance() {
  static FileManager* instance = new FileManager();  // lives until the process ends
  return instance;
}

std::string FileManager::preparePath(const std::string& path) {
  if (path.compare(0, 2, "l:") != 0) return path;
  std::string prepared = path.substr(2);
  std::replace(prepared.begin(), prepared.end(), '\\', '/');
  return prepared;
}

std::fstream* FileManager::find(int32_t handle) {
  auto it = files.find(handle);
  return it == files.end() ? nullptr : it->second.get();
}

int32_t FileManager::initFile(std::unique_ptr<std::fstream> stream) {
  const int32_t handle = nextHandle++;
  if (files.find(handle) != files.end()) return -1;
  files.emplace(handle, std::move(stream));
  return handle;
}

int32_t FileManager::fileOpen(const std::string& path, int32_t /*mode*/) {
  auto stream = std::make_unique<std::fstream>(preparePath(path),
                                               std::ios::in | std::ios::binary);
  if (!stream->is_open()) return -1;
  return initFile(std::move(stream));
}

int32_t FileManager::fileCreate(const std::string& path, const std::string& /*secondText*/) {
  const std::string local = preparePath(path);
  auto stream = std::make_unique<std::fstream>(local, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!stream->is_open()) return -1;
  const int32_t handle = initFile(std::move(stream));
  if (handle > 0) {
    downloads[handle] = local;
    korvo::runfiles::trackDownload(local);
  }
  return handle;
}

int32_t FileManager::fileRead(int32_t handle, boost::asio::streambuf& buf) {
  std::fstream* file = find(handle);
  if (file == nullptr || !file->is_open()) return 0;
  // Read straight into the buffer's free space; only what arrived is committed.
  const auto room = buf.prepare(kMaxRead);
  file->read(static_cast<char*>(room.data()), static_cast<std::streamsize>(kMaxRead));
  const std::streamsize got = file->gcount();
  if (got > 0) buf.commit(static_cast<std::size_t>(got));
  return static_cast<int32_t>(got);
}

int32_t FileManager::fileWrite(int32_t handle, const boost::asio::streambuf& buf, int32_t count) {
  std::fstream* file = find(handle);
  if (file == nullptr || !file->is_open()) return 0;
  // Never write more than the buffer really holds.
  const std::size_t n = std::min<std::size_t>(count > 0 ? static_cast<std::size_t>(count) : 0,
                                              buf.size());
  const auto* data = static_cast<const char*>(buf.data().data());
  file->write(data, static_cast<std::streamsize>(n));
  file->flush();
  return count;
}

uint32_t FileManager::fileSeek(int32_t handle, int32_t origin, int32_t offset) {
  std::fstream* file = find(handle);
  if (file == nullptr) return 0;
  // A read that stopped at the end of the file leaves the stream failed; clear
  // that so the server can still reposition the file.
  file->clear();
  const std::ios::seekdir dir =
      origin == 0 ? std::ios::beg : (origin == 1 ? std::ios::cur : std::ios::end);
  file->seekg(offset, dir);
  const std::streamoff position = file->fail() ? -1 : static_cast<std::streamoff>(file->tellg());
  return static_cast<uint32_t>(position);
}

bool FileManager::fileClose(int32_t handle) {
  std::fstream* file = find(handle);
  if (file == nullptr) return false;
  if (file->is_open()) file->close();
  auto download = downloads.find(handle);
  if (download != downloads.end()) {
    korvo::runfiles::forgetDownload(download->second);
    downloads.erase(download);
  }
  return true;
}

}  // namespace lib_base
}  // namespace korvo
