#pragma once
// The work item of the compile pipeline and the queues, flags and wake-up
// gates that connect its threads. A queue lives under its gate's lock; the
// gate lets a thread with nothing to do sleep until an item, a flag or room in
// a bounded queue arrives, instead of polling.
#include <atomic>
#include <boost/asio/streambuf.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "record_gate.h"

namespace korvo::lib_base {

// One selected file on its way through the pipeline; moved into and out of
// the queues.
struct QueueMultiThread {
  std::string sourcePath;
  std::string ppoDir;  // the preprocessor's output prefix, once it ran
  double checksum = 0;
  std::time_t modified = 0;  // last-write time, read with the checksum
  RecordTicket ticket;       // what the record gate knows of the file

  // Copies the whole file named by sourcePath into `buffer`; logs and returns
  // false (with the reason in *why when given) when it cannot be opened or
  // read, or is not a regular file.
  bool readFile(boost::asio::streambuf& buffer, std::string* why = nullptr) const;
};

// A queue of work items under the lock of its gate.
using WorkQueue = std::deque<QueueMultiThread>;

// Sleep and wake-up beside one queue, and the lock the queue is used under.
// Consumers take `prepareWait()` before they look at the queue and the flags,
// and `wait(key)` only returns once something was announced after that key,
// so no wake-up is lost. A non-zero capacity makes `push` wait while the
// queue holds that many items, which bounds the memory of a fast producer; a
// producer that had to wait sleeps until the queue is half empty. `stop` is
// the compile's stop flag.
class QueueGate {
 public:
  QueueGate(std::size_t capacity, const std::atomic<bool>& stop)
      : capacity_(capacity), stop_(stop) {}

  // Pushes the item, waiting for room first. Returns false (item not queued)
  // when the stop flag is set while it waits.
  bool push(WorkQueue& queue, QueueMultiThread item);
  // Takes one item without waiting.
  bool pop(WorkQueue& queue, QueueMultiThread& item);

  uint64_t prepareWait();
  void wait(uint64_t key);
  // Wakes every waiting thread (a flag changed).
  void notifyAll();

  std::size_t size() const { return size_.load(); }

 private:
  const std::size_t capacity_;
  const std::atomic<bool>& stop_;
  std::atomic<std::size_t> size_{0};
  std::mutex mutex_;
  std::condition_variable itemsChanged_;  // consumers wait here
  std::condition_variable roomChanged_;   // producers wait here
  uint64_t itemEpoch_ = 0;
};

// The queues, flags and gates of one compilation. Made fresh for every
// compile and shared by that compile's threads only, so compiles one after
// the other start clean and compiles in several threads at once never meet.
class CompilePipeline {
 public:
  CompilePipeline();
  CompilePipeline(const CompilePipeline&) = delete;
  CompilePipeline& operator=(const CompilePipeline&) = delete;

  // Sources waiting for the preprocessor, preprocessed sources waiting to be
  // sent, and every other selected file (sent after all sources).
  WorkQueue filesToSrcPrep;
  WorkQueue filesToAppServer;
  WorkQueue resourcesToAppServer;

  std::atomic<bool> forceThreadExit{false};  // stop every worker now
  std::atomic<bool> doneSrcprep{false};      // the walk has ended
  std::atomic<bool> doneSendSource{false};   // every preprocessor worker has ended
  std::atomic<int32_t> srcprepCount{0};      // preprocessor runs started in this compile

  QueueGate srcPrepGate;    // beside filesToSrcPrep
  QueueGate appServerGate;  // beside filesToAppServer
  QueueGate resourceGate;   // beside resourcesToAppServer (unbounded)

  // Sets forceThreadExit and wakes every sleeping worker.
  void stopAllWorkers();
};

}  // namespace korvo::lib_base
