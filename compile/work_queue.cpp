#include "work_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "local_file.h"
#include "log.h"

namespace korvo::lib_base {

namespace {
// Nodes allocated up front for each queue; the two source queues never hold
// many more than this because their gates bound them.
constexpr std::size_t kPreallocatedNodes = 64;
constexpr std::size_t kSourceQueueCapacity = 64;
}  // namespace

CompilePipeline::CompilePipeline()
    : filesToSrcPrep(kPreallocatedNodes),
      filesToAppServer(kPreallocatedNodes),
      resourcesToAppServer(kPreallocatedNodes),
      srcPrepGate(kSourceQueueCapacity, forceThreadExit),
      appServerGate(kSourceQueueCapacity, forceThreadExit) {}

bool QueueMultiThread::readFile(boost::asio::streambuf& buffer, std::string* why) const {
  struct stat info {};
  std::string reason;
  const korvo::fd::Fd fd = openRegularFile(sourcePath, &info, &reason);
  bool read = static_cast<bool>(fd);
  while (read) {
    const auto room = buffer.prepare(65536);
    const ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      read = false;
    }
    if (n <= 0) break;
    buffer.commit(static_cast<std::size_t>(n));
  }
  if (!read) {
    korvo::logError(std::string("Error on read file:") + sourcePath);
    if (why != nullptr) *why = reason;
  }
  return read;
}

bool QueueMultiThread::setField(char (&field)[PATH_MAX], const std::string& text) {
  if (text.size() >= sizeof field) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

bool QueueGate::push(WorkQueue& queue, const QueueMultiThread& item) {
  if (capacity_ != 0 && (size_.load() >= capacity_ || stop_.load())) {
    std::unique_lock<std::mutex> lock(mutex_);
    roomChanged_.wait(lock, [this] { return stop_.load() || size_.load() < capacity_; });
    if (stop_.load()) return false;
  }
  size_.fetch_add(1);
  while (!queue.push(item)) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++itemEpoch_;
  }
  itemsChanged_.notify_one();
  return true;
}

bool QueueGate::pop(WorkQueue& queue, QueueMultiThread& item) {
  if (!queue.pop(item)) return false;
  const std::size_t left = size_.fetch_sub(1) - 1;
  // Producers that found the queue full sleep until it is half empty, then
  // refill it in one go: one wake-up per half queue, not one per item. The
  // size passes through every value on its way down, so this runs once per
  // descent; taking the lock orders the size change before a producer's check.
  if (capacity_ != 0 && left == capacity_ / 2) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    roomChanged_.notify_all();
  }
  return true;
}

uint64_t QueueGate::prepareWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  return itemEpoch_;
}

void QueueGate::wait(uint64_t key) {
  std::unique_lock<std::mutex> lock(mutex_);
  itemsChanged_.wait(lock, [this, key] { return itemEpoch_ != key; });
}

void QueueGate::notifyAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++itemEpoch_;
  }
  itemsChanged_.notify_all();
  roomChanged_.notify_all();
}

void CompilePipeline::stopAllWorkers() {
  forceThreadExit.store(true);
  srcPrepGate.notifyAll();
  appServerGate.notifyAll();
}

}  // namespace korvo::lib_base
