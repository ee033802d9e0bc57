#include "work_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "local_file.h"
#include "log.h"

namespace korvo::lib_base {

namespace {
// Items the two source queues hold at most.
constexpr std::size_t kSourceQueueCapacity = 64;
}  // namespace

CompilePipeline::CompilePipeline()
    : srcPrepGate(kSourceQueueCapacity, forceThreadExit),
      appServerGate(kSourceQueueCapacity, forceThreadExit),
      resourceGate(0, forceThreadExit) {}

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
    korvo::logError("Error on read file:" + sourcePath);
    if (why != nullptr) *why = reason;
  }
  return read;
}

bool QueueGate::push(WorkQueue& queue, QueueMultiThread item) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (capacity_ != 0)
      roomChanged_.wait(lock, [&] { return stop_.load() || queue.size() < capacity_; });
    if (capacity_ != 0 && stop_.load()) return false;
    queue.push_back(std::move(item));
    size_.store(queue.size());
    ++itemEpoch_;
  }
  itemsChanged_.notify_one();
  return true;
}

bool QueueGate::pop(WorkQueue& queue, QueueMultiThread& item) {
  bool wakeProducers = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue.empty()) return false;
    item = std::move(queue.front());
    queue.pop_front();
    size_.store(queue.size());
    // Producers that found the queue full sleep until it is half empty, then
    // refill it in one go: one wake-up per half queue, not one per item.
    wakeProducers = capacity_ != 0 && queue.size() == capacity_ / 2;
  }
  if (wakeProducers) roomChanged_.notify_all();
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
