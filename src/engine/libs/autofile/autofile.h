// A file handle that closes itself every second and on a hang-up signal, and reopens itself in
// append mode at the next write. A file that another program moves away or removes is thus
// created anew at its path by the next write, at most a second later. Writes, syncs, size
// queries and closes are serialised by the file's lock, so a timed close never cuts a write
// short. Any thread may call any operation. The file owns a closing thread and a hang-up thread,
// both ended and joined by `Close` (or the destructor).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/libs/os/signals.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/timer.h"
#include "platform/error.h"

namespace engine::libs::autofile {

class AutoFile {
 public:
  // Opens (creating, mode 0600) the file at `path` for appending; on failure nothing is left
  // running.
  static platform::Result<std::unique_ptr<AutoFile>> Open(const std::string& path);
  ~AutoFile();
  AutoFile(const AutoFile&) = delete;
  AutoFile& operator=(const AutoFile&) = delete;

  const std::string ID;
  const std::string Path;

  // Appends all of `data`, reopening the file when it was closed. When the write fails part way
  // (a full disk), `landed` (if given) receives how many leading bytes reached the file, so the
  // caller can keep only the rest for a later try.
  platform::Result<size_t> Write(std::string_view data, size_t* landed = nullptr);
  // Flushes the file to the disk.
  platform::Result<void> Sync();
  // The file's current size.
  platform::Result<int64_t> Size();
  // Ends both threads and closes the file. A later Write reopens the file but no timed close
  // happens any more.
  platform::Result<void> Close();

  // Closes the file now (what the closing thread does every second).
  platform::Result<void> closeFile();

 private:
  explicit AutoFile(std::string path);
  platform::Result<void> openFileLocked() REQUIRES(mtx_);

  platform::concurrency::Ticker closeTicker_;
  platform::concurrency::Chan<platform::concurrency::Empty> closeTickerStopc_;
  os::SignalChan hupc_;
  platform::concurrency::Thread closer_;
  platform::concurrency::Thread hupper_;
  bool closed_ = false;  // set by Close, on the owner's thread

  platform::concurrency::Mutex mtx_;
  int fd_ GUARDED_BY(mtx_) = -1;
};

}  // namespace engine::libs::autofile
