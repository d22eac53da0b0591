// Destinations of log lines. A `Writer` receives whole lines, one call per line (a descriptor's
// writer behind `NewSyncWriter` may take several whole lines in one call). `NewSyncWriter`
// serialises the writes of many threads onto one writer so that lines never interleave.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"

namespace engine::libs::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual platform::Result<void> Write(std::string_view data) = 0;
  // Whether the destination is a terminal (lines are then coloured by level).
  virtual bool IsTerminal() const { return false; }
};
using WriterPtr = std::shared_ptr<Writer>;

// Passes every write to `w` whole, one at a time, in the order the calls came. Safe from any
// thread. A call made while another thread's write to `w` is under way may return before its
// line is written: that thread writes it next (and a failure is reported to the thread that met
// it). Lines waiting so are bounded; beyond the bound a call waits as for a lock.
WriterPtr NewSyncWriter(WriterPtr w);

// Writes to an open file descriptor (for example 1 or 2). With `own` the descriptor is closed
// when the writer is destroyed. Not synchronised: wrap it in NewSyncWriter.
WriterPtr NewFdWriter(int fd, bool own = false);

}  // namespace engine::libs::log
