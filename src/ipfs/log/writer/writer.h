// MirrorWriter copies every record written to it to every destination attached to it. Each
// destination is fed through a queue and a thread of its own, so a slow or broken destination
// holds up neither the others nor the producers; a destination whose write fails, or that falls
// more than MaxWriterBuffer bytes behind, is closed and dropped with the next record.
//
// Producers call Active() before building a record, so records cost nothing while nobody
// listens. WriterGroup() is the process-wide writer that carries event records and finished
// spans.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace ipfs::log::writer {

using platform::Error;
using platform::Result;

// A destination. Write and Close may be called from different threads; Close may be called more
// than once, and must make a Write that is blocked return (a closed destination is given up).
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Result<void> Close() = 0;
};

// The most bytes that may wait for one destination behind the record it is about to take.
inline constexpr size_t MaxWriterBuffer = 512 * 1024;

// "writer is dead".
const Error& errDeadWriter();

namespace detail {
class bufWriter;
}

class MirrorWriter {
 public:
  // Starts the distribution thread.
  MirrorWriter();
  // Close, then joins every thread.
  ~MirrorWriter();
  MirrorWriter(const MirrorWriter&) = delete;
  MirrorWriter& operator=(const MirrorWriter&) = delete;

  // Queues a copy of `data` for every destination attached now; waits only while 64 records are
  // queued. Always reports the full length. Records written after Close are dropped.
  size_t Write(std::string_view data);
  // Returns once `w` is attached: it gets every record written after this call.
  void AddWriter(std::shared_ptr<WriteCloser> w);
  // True from the first attachment until the last destination has been dropped.
  bool Active() const { return active_.load() == 1; }
  // Ends the distribution after the queued records and closes every destination.
  void Close();

 private:
  struct AddRequest {
    std::shared_ptr<WriteCloser> w;
    bool done = false;
  };
  using Item = std::variant<std::string, std::shared_ptr<AddRequest>>;

  void logRoutine();
  void broadcastMessage(const std::string& msg);

  std::atomic<uint32_t> active_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;    // guarded by mu_: records and attachment requests in order
  size_t queued_records_ = 0;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  // Touched only by the distribution thread.
  std::vector<std::unique_ptr<detail::bufWriter>> writers_;
  std::thread thread_;
};

// The process-wide mirror writer; lives until the process ends.
MirrorWriter& WriterGroup();

}  // namespace ipfs::log::writer
