// A rotating file group: a buffered append-only log made of a head file (an AutoFile) and
// numbered older files beside it ("wal", "wal.000", "wal.001", ...). Writes go into a 40,960-byte
// buffer under the group's lock and reach the head when the buffer fills or at FlushAndSync. Once
// started, a checking thread rotates the head when it reaches the head size limit and removes the
// oldest numbered files it finds in the folder (as many as it takes in one check, never the head)
// while the group exceeds its total limit; a check that fails (a file that cannot be opened) is logged and tried again at the
// next tick. A GroupReader reads the group back across its files in index order.
//
// Every group operation but AppendToHead takes the group's lock; a rotation holds it from the
// flush to the new index, so writers wait during a rotation and no byte is lost. AppendToHead
// takes no lock for a line that does not reach the limit (a log with many writing threads must
// not queue them behind one lock): see its contract. Lock order: a reader's lock, then the
// group's lock, then the head file's lock. Any thread may call any operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/libs/autofile/autofile.h"
#include "engine/libs/service/service.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::libs::autofile {

inline constexpr int64_t kDefaultHeadSizeLimit = 10 * 1024 * 1024;
inline constexpr int64_t kDefaultTotalSizeLimit = 1024LL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultGroupCheckDuration{5000};
inline constexpr size_t kGroupBufferSize = 40960;

// The end of the group, returned by readers ("EOF").
const platform::Error& ErrEOF();

struct GroupInfo {
  int MinIndex = 0;
  int MaxIndex = 0;
  int64_t TotalSize = 0;
  int64_t HeadSize = 0;
};

class Group;
class GroupReader;
using GroupOption = std::function<void(Group&)>;
GroupOption GroupCheckDuration(std::chrono::milliseconds d);
GroupOption GroupHeadSizeLimit(int64_t limit);
GroupOption GroupTotalSizeLimit(int64_t limit);

class Group : public service::BaseService {
 public:
  // Opens the head file and scans its folder for numbered files. A folder that cannot be
  // scanned raises.
  static platform::Result<std::unique_ptr<Group>> Open(const std::string& headPath,
                                                       const std::vector<GroupOption>& options = {});
  ~Group() override;

  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }
  AutoFile& Head() { return *head_; }

  platform::Result<void> OnStart() override;
  void OnStop() override;
  // Blocks until the checking thread has ended (call after Stop).
  void Wait();
  // Flushes and syncs (result ignored), then closes the head file; a later write reopens it.
  void Close();

  int64_t HeadSizeLimit();
  int64_t TotalSizeLimit();
  int MinIndex();
  int MaxIndex();

  platform::Result<size_t> Write(std::string_view data);
  platform::Result<void> WriteLine(std::string_view line);
  size_t Buffered();
  platform::Result<void> FlushAndSync();
  // Flushes, syncs and closes the head, renames it to the next index and advances the index.
  // A failure raises.
  void RotateFile();
  // Appends `data` straight to the head file (past the buffer) in one write, and rotates the head
  // at once when it reached the head size limit, so a file passes the limit by one write at most.
  // Made for a log that many threads write at once: the write goes to a descriptor of the
  // group's own opened for appending (the kernel keeps each write whole at the end of the
  // file), the head's size is a count kept beside it, and no lock is taken unless this write is
  // the one that reaches the limit. That writer turns the head once the writes placed before its
  // own have landed, and points the descriptor at the new head (writes in flight end up in one
  // file or the other, whole); writers that come while the head is full wait for the new one.
  // Such a turn does not sync the head first (the lines are a log's: the writers wait for it).
  // A head moved away or removed by another program is made anew within a second of the
  // checking thread, or at once on a hang-up signal. A failed rotation is returned (the data was
  // written), left to the checking thread, and tried again by the writer that next fills a
  // head's worth. A failed write is returned; the bytes of it that landed stay in the file and in
  // the count, the rest leave the count, and one that reached the limit turns the head all the
  // same. A write cut short within a line leaves that fragment in the file: the next append to
  // the same head starts with a newline, in its own single write, so that its line starts on a
  // line of its own (a line written meanwhile by another thread may still follow the fragment).
  // A head opened or reopened (a hang-up, a head moved away) at or past the limit turns at once.
  platform::Result<void> AppendToHead(std::string_view data);
  GroupInfo ReadGroupInfo();
  // A reader positioned at the start of file `index`.
  platform::Result<std::unique_ptr<GroupReader>> NewReader(int index);

  // The path of file `index` ("%v.%03d").
  std::string filePathForIndex(int index) const;
  // One round of the checking thread, for owners that drive checks themselves. A check that
  // cannot read a size, list, rename or open a file raises.
  void checkHeadSizeLimit();
  void checkTotalSizeLimit();

 private:
  friend class GroupReader;
  friend GroupOption GroupCheckDuration(std::chrono::milliseconds d);
  friend GroupOption GroupHeadSizeLimit(int64_t limit);
  friend GroupOption GroupTotalSizeLimit(int64_t limit);
  Group(std::string headPath, std::unique_ptr<AutoFile> head);

  platform::Result<void> flushLocked() REQUIRES(mtx_);
  // With `sync`, the head is synced to the disk before it is renamed.
  void rotateLocked(bool sync = true) REQUIRES(mtx_);
  platform::Result<void> writeLocked(std::string_view data) REQUIRES(mtx_);
  platform::Result<void> openAppendLocked() REQUIRES(mtx_);
  // Points the append descriptor at a freshly opened head (made when missing), restarts its
  // count from that file's size and returns that size (-1 before the first append, when there is
  // no descriptor yet). Raises when the head cannot be opened.
  int64_t repointAppendLocked() REQUIRES(mtx_);
  // Turns a head just opened with `size` bytes when that is at or past the limit (every writer
  // would find it full and wait for the next check); a failed turn is logged and lets the
  // writers go on into it.
  void turnOpenedFullLocked(int64_t size) REQUIRES(mtx_);
  // Starts the count of the head anew at `bytes` and lets waiting writers go on.
  void restartAppendCount(int64_t bytes);
  // Sends writers waiting for a new head back to the count.
  void wakeAppendWaiters();
  // Takes `n` bytes of a failed write back out of the count, unless it was started anew since
  // `epoch`.
  void giveBackAppendBytes(uint32_t epoch, uint64_t n);
  platform::Result<void> turnAppendHead(uint64_t limit);
  void reopenMovedAppendHead();
  void reopenAppendHead();
  struct IndexedFile {
    int index;
    int64_t size;
    std::string path;
  };
  // Takes no lock. `found` (if given) receives the numbered files of the group's own name.
  GroupInfo readGroupInfo(std::vector<IndexedFile>* found = nullptr) const;
  void processTicks();

  std::string headPath_;
  std::string dir_;
  std::string id_;
  std::unique_ptr<AutoFile> head_;

  platform::concurrency::Mutex mtx_;
  std::string headBuf_ GUARDED_BY(mtx_);
  std::atomic<int64_t> headSizeLimit_ = kDefaultHeadSizeLimit;  // read without the lock by appends
  int64_t totalSizeLimit_ GUARDED_BY(mtx_) = kDefaultTotalSizeLimit;
  std::chrono::milliseconds groupCheckDuration_ = kDefaultGroupCheckDuration;  // set before start
  int minIndex_ GUARDED_BY(mtx_) = 0;
  int maxIndex_ GUARDED_BY(mtx_) = 0;

  // The descriptor AppendToHead writes to: opened at the first append and kept at the same
  // number for the group's life (dup2 points it at each new head), so a writer never writes to
  // a number that was closed and given to another file meanwhile.
  std::atomic<int> appendFd_{-1};
  // Low bits: bytes placed in the head through appends (its size when it was opened, then
  // counted by each writer before it writes); high bits: writers between placing and finishing
  // their write.
  std::atomic<uint64_t> appendState_{0};
  // Moves on each time the count starts anew (a new head, a failed rotation) and when a turn
  // finds the head no longer full; writers that found the head full wait for it to move.
  std::atomic<uint32_t> appendGen_{0};
  // Moves on each time the count starts anew: a failed write gives its bytes back only to the
  // count it was placed in.
  std::atomic<uint32_t> appendEpoch_{0};
  // A write was cut short within a line: the next append ends that fragment first.
  std::atomic<bool> appendFragment_{false};

  std::unique_ptr<platform::concurrency::Ticker> ticker_;  // made by OnStart
  // Every second (or each check, when checks come oftener): a head moved away or removed is
  // made anew, as the head's own file is closed and reopened every second.
  std::unique_ptr<platform::concurrency::Ticker> movedTicker_;  // made by OnStart
  // A hang-up signal reopens the append descriptor at the head's path (log rotation by an
  // operator's tools), as it closes the head's own file.
  os::SignalChan hupc_;  // made by OnStart, closed as the checking thread ends
  platform::concurrency::Chan<platform::concurrency::Empty> doneProcessTicks_;
  platform::concurrency::Thread ticks_;  // started by OnStart, joined by Wait/destructor
};

// Reads a group's files in index order as one stream. A reader belongs to one thread at a time
// (its own lock only guards against misuse); it takes the group's lock only to open a file.
class GroupReader {
 public:
  ~GroupReader();
  struct ReadResult {
    size_t n = 0;
    std::optional<platform::Error> err;
  };
  // Fills `buf`, crossing into later files as each ends; at the end of the head returns what it
  // has with ErrEOF and stays at the head. An empty buffer fails with "given empty slice".
  ReadResult Read(std::span<char> buf);
  platform::Result<void> SetIndex(int index);
  int CurIndex();
  platform::Result<void> Close();

 private:
  friend class Group;
  explicit GroupReader(Group* g) : group_(g) {}
  platform::Result<void> openFile(int index) REQUIRES(mtx_);

  Group* group_;
  platform::concurrency::Mutex mtx_;
  int curIndex_ GUARDED_BY(mtx_) = 0;
  int curFd_ GUARDED_BY(mtx_) = -1;
  std::string buf_ GUARDED_BY(mtx_);  // up to 4,096 bytes read ahead
  size_t bufPos_ GUARDED_BY(mtx_) = 0;
};

}  // namespace engine::libs::autofile
