// Destinations of log lines. A `Writer` receives whole lines, one call per line. `NewSyncWriter`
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

// Passes every write to `w` under a lock of its own, one at a time. Safe from any thread.
WriterPtr NewSyncWriter(WriterPtr w);

// Writes to an open file descriptor (for example 1 or 2). With `own` the descriptor is closed
// when the writer is destroyed. Not synchronised: wrap it in NewSyncWriter.
WriterPtr NewFdWriter(int fd, bool own = false);

}  // namespace engine::libs::log
