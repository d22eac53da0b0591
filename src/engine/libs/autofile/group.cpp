#include "engine/libs/autofile/group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/concurrency/select.h"

namespace engine::libs::autofile {

namespace fs = std::filesystem;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

namespace {

// appendState_: one writer in flight in the high bits, placed bytes below (up to 1 TiB).
constexpr uint64_t kAppendWriter = uint64_t{1} << 40;
constexpr uint64_t kAppendBytes = kAppendWriter - 1;

// Writes all of `data` to `fd`: one write for anything a regular file takes whole (a log line).
// `landed` receives how many leading bytes reached the file, all of them or fewer on a failure.
platform::Result<void> WriteAll(int fd, std::string_view data, const std::string& path, uint64_t& landed) {
  landed = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Err("write " + path + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    landed += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

const platform::Error& ErrEOF() {
  static const auto* e = new platform::Error("EOF");
  return *e;
}

GroupOption GroupCheckDuration(std::chrono::milliseconds d) {
  return [d](Group& g) { g.groupCheckDuration_ = d; };
}
GroupOption GroupHeadSizeLimit(int64_t limit) {
  return [limit](Group& g) {
    g.headSizeLimit_.store(limit);
  };
}
GroupOption GroupTotalSizeLimit(int64_t limit) {
  return [limit](Group& g) {
    ScopedLock lock(g.mtx_);
    g.totalSizeLimit_ = limit;
  };
}

Group::Group(std::string headPath, std::unique_ptr<AutoFile> head)
    : BaseService(nullptr, "Group"), headPath_(std::move(headPath)), head_(std::move(head)),
      doneProcessTicks_(Chan<Empty>::Make()) {
  auto slash = headPath_.rfind('/');
  dir_ = slash == std::string::npos ? "" : headPath_.substr(0, slash);
  id_ = "group:" + head_->ID;
  headBuf_.reserve(kGroupBufferSize);
}

platform::Result<std::unique_ptr<Group>> Group::Open(const std::string& headPath,
                                                     const std::vector<GroupOption>& options) {
  auto head = AutoFile::Open(headPath);
  if (!head) return std::unexpected(head.error());
  std::unique_ptr<Group> g(new Group(headPath, std::move(*head)));
  for (const auto& o : options) o(*g);
  GroupInfo info = g->readGroupInfo();
  ScopedLock lock(g->mtx_);
  g->minIndex_ = info.MinIndex;
  g->maxIndex_ = info.MaxIndex;
  return g;
}

Group::~Group() {
  if (IsRunning()) (void)Stop();
  if (ticks_.Joinable()) ticks_.Join();
  if (const int fd = appendFd_.load(); fd >= 0) ::close(fd);
}

platform::Result<void> Group::OnStart() {
  ticker_ = std::make_unique<platform::concurrency::Ticker>(groupCheckDuration_);
  movedTicker_ = std::make_unique<platform::concurrency::Ticker>(
      std::min<std::chrono::milliseconds>(std::chrono::seconds(1), groupCheckDuration_));
  hupc_ = os::SignalChan::Make(1);
  os::Notify(hupc_, {SIGHUP});
  ticks_ = platform::concurrency::Thread("group-ticks", [this] { processTicks(); });
  return {};
}

void Group::OnStop() {
  if (ticker_) ticker_->Stop();
  if (movedTicker_) movedTicker_->Stop();
  (void)FlushAndSync();
}

void Group::Wait() {
  doneProcessTicks_.Recv();
  ticks_.Join();
}

void Group::Close() {
  (void)FlushAndSync();
  ScopedLock lock(mtx_);
  (void)head_->closeFile();
}

int64_t Group::HeadSizeLimit() { return headSizeLimit_.load(); }
int64_t Group::TotalSizeLimit() {
  ScopedLock lock(mtx_);
  return totalSizeLimit_;
}
int Group::MinIndex() {
  ScopedLock lock(mtx_);
  return minIndex_;
}
int Group::MaxIndex() {
  ScopedLock lock(mtx_);
  return maxIndex_;
}

platform::Result<void> Group::writeLocked(std::string_view data) {
  while (data.size() > kGroupBufferSize - headBuf_.size()) {
    if (headBuf_.empty()) {
      // Larger than the whole buffer: straight to the head.
      auto r = head_->Write(data);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    size_t room = kGroupBufferSize - headBuf_.size();
    headBuf_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (auto r = flushLocked(); !r) return r;
  }
  headBuf_.append(data);
  return {};
}

platform::Result<size_t> Group::Write(std::string_view data) {
  ScopedLock lock(mtx_);
  if (auto r = writeLocked(data); !r) return std::unexpected(r.error());
  return data.size();
}

platform::Result<void> Group::WriteLine(std::string_view line) {
  ScopedLock lock(mtx_);
  if (auto r = writeLocked(line); !r) return r;
  return writeLocked("\n");
}

size_t Group::Buffered() {
  ScopedLock lock(mtx_);
  return headBuf_.size();
}

platform::Result<void> Group::flushLocked() {
  if (headBuf_.empty()) return {};
  size_t landed = 0;
  auto r = head_->Write(headBuf_, &landed);
  if (!r) {
    // Keep only what did not reach the file, so a later try does not write it twice.
    headBuf_.erase(0, landed);
    return std::unexpected(r.error());
  }
  headBuf_.clear();
  return {};
}

platform::Result<void> Group::FlushAndSync() {
  ScopedLock lock(mtx_);
  if (auto r = flushLocked(); !r) return r;
  return head_->Sync();
}

std::string Group::filePathForIndex(int index) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%03d", index);
  return headPath_ + buf;
}

void Group::RotateFile() {
  ScopedLock lock(mtx_);
  rotateLocked();
}

void Group::rotateLocked(bool sync) {
  if (auto r = flushLocked(); !r) throw platform::Panic(r.error().Text());
  if (sync) {
    if (auto r = head_->Sync(); !r) throw platform::Panic(r.error().Text());
  }
  // Renamed while still open, then closed: a write of a writer that goes straight to the head
  // lands in the renamed file until the close, and the next one opens a new head. Closed first,
  // such a write could open the old file again just before the rename carried it away.
  std::string indexPath = filePathForIndex(maxIndex_);
  if (::rename(headPath_.c_str(), indexPath.c_str()) != 0) {
    throw platform::Panic("rename " + headPath_ + " " + indexPath + ": " + std::strerror(errno));
  }
  // The index moves on with the rename: a rotation tried again after a failed close must not
  // rename the next head over the file just made.
  maxIndex_++;
  if (auto r = head_->closeFile(); !r) throw platform::Panic(r.error().Text());
  repointAppendLocked();
}

platform::Result<void> Group::openAppendLocked() {
  if (appendFd_.load() >= 0) return {};
  const int fd = ::open(headPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Err("open " + headPath_ + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return platform::Err("stat " + headPath_ + ": " + std::strerror(e));
  }
  restartAppendCount(st.st_size);
  appendFd_.store(fd, std::memory_order_release);
  // A head left at or past the limit by an earlier run.
  turnOpenedFullLocked(st.st_size);
  return {};
}

void Group::turnOpenedFullLocked(int64_t size) {
  const int64_t limit = headSizeLimit_.load();
  if (limit <= 0 || size < limit) return;
  try {
    rotateLocked(false);
  } catch (const std::exception& e) {
    // Writing goes on into the old head; the next writer to fill a head's worth, or the
    // next check, tries the turn again.
    restartAppendCount(0);
    Logger()->Error("Group's head could not be turned", {"head", headPath_, "err", std::string(e.what())});
  }
}

int64_t Group::repointAppendLocked() {
  const int fd = appendFd_.load();
  if (fd < 0) return -1;  // no append yet: the first one opens the head
  const int fresh = ::open(headPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fresh < 0) throw platform::Panic("open " + headPath_ + ": " + std::strerror(errno));
  struct stat st{};
  const bool sized = ::fstat(fresh, &st) == 0;
  // One step for writers on other threads: a write sees the old file or the new one, never a
  // closed number, and a write already under way finishes in the file it started in.
  int rc;
  do {
    rc = ::dup3(fresh, fd, O_CLOEXEC);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  const int e = errno;
  ::close(fresh);
  if (rc < 0) throw platform::Panic("dup3 " + headPath_ + ": " + std::strerror(e));
  const int64_t size = sized ? st.st_size : 0;
  // A fragment left by a write cut short stays in the file it was written to: a head that
  // starts empty has nothing to end.
  if (size == 0) appendFragment_.store(false);
  restartAppendCount(size);
  return size;
}

void Group::giveBackAppendBytes(uint32_t epoch, uint64_t n) {
  if (n == 0) return;
  uint64_t cur = appendState_.load();
  // Counted anew meanwhile: these bytes are not in the new count.
  while (appendEpoch_.load() == epoch && (cur & kAppendBytes) >= n) {
    if (appendState_.compare_exchange_weak(cur, cur - n)) return;
  }
}

void Group::restartAppendCount(int64_t bytes) {
  const uint64_t b = static_cast<uint64_t>(std::max<int64_t>(bytes, 0)) & kAppendBytes;
  // Writers in flight keep their mark in the high bits; only the count of bytes starts anew.
  uint64_t cur = appendState_.load();
  while (!appendState_.compare_exchange_weak(cur, (cur & ~kAppendBytes) | b)) {
  }
  appendEpoch_.fetch_add(1);
  wakeAppendWaiters();
}

void Group::wakeAppendWaiters() {
  appendGen_.fetch_add(1);
  appendGen_.notify_all();
}

platform::Result<void> Group::turnAppendHead(uint64_t limit) {
  ScopedLock lock(mtx_);
  // A count below the limit: the head was turned meanwhile (by the checking thread, or by a
  // writer that filled it before this one took the lock), and this write is in the new one or
  // in the file just turned. Or the count fell back below the limit, a writer below it whose
  // write failed having given its bytes back after this one crossed it: the writers that found
  // the head full meanwhile wait for a turn that is not coming, so they go back to the count.
  auto full = [&] { return (appendState_.load() & kAppendBytes) >= limit; };
  if (!full()) {
    wakeAppendWaiters();
    return {};
  }
  try {
    // The writes placed before this one land in this head before it turns, so that every
    // turned file holds its whole share. Writers that come now find the head full and only
    // pass through the count on their way to waiting: the wait is as long as a write.
    for (int spins = 0; (appendState_.load() & ~kAppendBytes) != 0; ++spins) {
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    // Without a sync: appended lines are a log's, kept no more durable than any other line, and
    // every writer waits for the new head meanwhile (syncing ten megabytes of a busy log took
    // whole tenths of a second, for every request that logs).
    rotateLocked(false);
  } catch (const std::exception& e) {
    // The head stays where it is: writing goes on into it, and the next writer to fill another
    // head's worth tries again (so does the checking thread at its next tick). A count that
    // dropped below the limit meanwhile still has writers waiting on it.
    if (full()) {
      restartAppendCount(0);
    } else {
      wakeAppendWaiters();
    }
    return platform::Err(e.what());
  }
  return {};
}

void Group::reopenAppendHead() {
  ScopedLock lock(mtx_);
  // The same file may be reopened at or past its limit (turns that failed for a while let it
  // grow): restarting the count there would leave every writer waiting for the next check.
  if (const int64_t size = repointAppendLocked(); size >= 0) turnOpenedFullLocked(size);
}

void Group::reopenMovedAppendHead() {
  ScopedLock lock(mtx_);
  const int fd = appendFd_.load();
  if (fd < 0) return;
  struct stat ours{}, there{};
  if (::fstat(fd, &ours) != 0) return;
  if (::stat(headPath_.c_str(), &there) == 0 && there.st_dev == ours.st_dev && there.st_ino == ours.st_ino) return;
  // Another program may have put a full file at the path.
  if (const int64_t size = repointAppendLocked(); size >= 0) turnOpenedFullLocked(size);
}

platform::Result<void> Group::AppendToHead(std::string_view data) {
  int fd = appendFd_.load(std::memory_order_acquire);
  if (fd < 0) {
    ScopedLock lock(mtx_);
    if (auto r = openAppendLocked(); !r) return r;
    fd = appendFd_.load();
  }
  // A fragment left by a write cut short is ended first, in this same write, so that this line
  // starts on a line of its own. Only then is the line copied.
  std::string ended;
  if (appendFragment_.load(std::memory_order_relaxed) && appendFragment_.exchange(false)) {
    ended.reserve(data.size() + 1);
    ended.append(1, '\n').append(data);
    data = ended;
  }
  // After a failure: the bytes that landed are in the file. A cut that did not fall just after
  // a newline leaves a fragment for the next append to end; a write that carried the ending and
  // landed nothing leaves the fragment as it was.
  auto noteCut = [&](uint64_t landed) {
    if (landed > 0 ? data[landed - 1] != '\n' : !ended.empty()) appendFragment_.store(true);
  };
  const int64_t limit = headSizeLimit_.load(std::memory_order_relaxed);
  const uint64_t n = data.size();
  uint64_t landed = 0;
  if (limit <= 0) {
    appendState_.fetch_add(kAppendWriter);
    auto r = WriteAll(fd, data, headPath_, landed);
    appendState_.fetch_sub(kAppendWriter);
    if (!r) noteCut(landed);
    return r;
  }
  while (true) {
    const uint32_t gen = appendGen_.load(std::memory_order_acquire);
    const uint32_t epoch = appendEpoch_.load(std::memory_order_acquire);
    const uint64_t placed = appendState_.fetch_add(kAppendWriter + n) & kAppendBytes;
    if (placed < static_cast<uint64_t>(limit)) {
      auto r = WriteAll(fd, data, headPath_, landed);
      appendState_.fetch_sub(kAppendWriter);
      const bool reached = placed + n >= static_cast<uint64_t>(limit);
      if (!r) {
        noteCut(landed);
        // The count must not keep bytes that never landed: the writers behind would find the
        // head full while the file is not, and wait for a turn that nobody starts. One that
        // reached the limit turns the head all the same (which starts the count anew, or
        // lets the waiters go on when the turn fails too); one below it gives back what did
        // not land.
        if (reached) {
          (void)turnAppendHead(static_cast<uint64_t>(limit));
        } else {
          giveBackAppendBytes(epoch, n - landed);
        }
        return r;
      }
      if (!reached) return {};
      return turnAppendHead(static_cast<uint64_t>(limit));  // this write reached the limit
    }
    // The head is full and being turned: wait for the new one.
    appendState_.fetch_sub(kAppendWriter);
    appendGen_.wait(gen, std::memory_order_acquire);
  }
}

GroupInfo Group::ReadGroupInfo() {
  ScopedLock lock(mtx_);
  return readGroupInfo();
}

GroupInfo Group::readGroupInfo(std::vector<IndexedFile>* found) const {
  fs::path head(headPath_);
  std::string dir = head.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string base = head.filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw platform::Panic("open " + dir + ": " + std::strerror(errno));
  GroupInfo info;
  bool any = false;
  int minIndex = 0, maxIndex = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, base.size(), base) != 0) continue;
    struct stat st;
    std::string full = dir + "/" + name;
    if (::stat(full.c_str(), &st) != 0) continue;  // vanished while listing
    if (name == base) {
      info.HeadSize = st.st_size;
      info.TotalSize += st.st_size;
      continue;
    }
    info.TotalSize += st.st_size;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view digits(name.data() + dot + 1, name.size() - dot - 1);
    if (digits.size() < 3) continue;
    bool allDigits = true;
    for (char c : digits) allDigits &= (c >= '0' && c <= '9');
    if (!allDigits) continue;
    int index = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || p != digits.data() + digits.size()) {
      ::closedir(d);
      throw platform::Panic("strconv.Atoi: parsing \"" + std::string(digits) + "\": value out of range");
    }
    // Only a file of this group's own name is ever pruned ("walnut.005" is counted, not removed).
    if (found && dot == base.size()) found->push_back({index, st.st_size, std::move(full)});
    if (!any || index < minIndex) minIndex = index;
    if (!any || index > maxIndex) maxIndex = index;
    any = true;
  }
  ::closedir(d);
  if (any) {
    info.MinIndex = minIndex;
    info.MaxIndex = maxIndex + 1;
  }
  return info;
}

void Group::processTicks() {
  // A check that cannot list, rename or open a file (the process short of descriptors for a
  // while, say) must not end the process: the first failure of a spell is logged, and the next
  // tick tries again.
  bool failing = false;
  while (true) {
    bool quit = false, sizes = false, hup = false;
    Select()
        .Recv(ticker_->C(), [&] { sizes = true; })
        .Recv(movedTicker_->C(), [] {})
        .Recv(hupc_, [&](int, bool ok) { hup = ok; })
        .Recv(Quit(), [&] { quit = true; })
        .Run();
    if (quit) {
      os::StopNotify(hupc_);
      hupc_.Close();
      doneProcessTicks_.Close();
      return;
    }
    // Each check runs whether or not the other failed: pruning goes on while the head's size
    // cannot be read, and the other way round.
    std::string err;
    void (Group::*checks[3])() = {hup ? &Group::reopenAppendHead : &Group::reopenMovedAppendHead,
                                  &Group::checkHeadSizeLimit, &Group::checkTotalSizeLimit};
    for (auto check : std::span(checks, sizes ? 3 : 1)) {
      try {
        (this->*check)();
      } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
      }
    }
    if (err.empty()) {
      // A round of the head's reopen alone says nothing of the size checks failing meanwhile.
      if (!sizes) continue;
      if (failing) Logger()->Info("Group's checks succeed again", {"head", headPath_});
      failing = false;
    } else {
      if (!failing) Logger()->Error("Group's check failed; retrying", {"head", headPath_, "err", err});
      failing = true;
    }
  }
}

void Group::checkHeadSizeLimit() {
  int64_t limit = HeadSizeLimit();
  if (limit == 0) return;
  auto size = head_->Size();
  // Raised, so that the checking thread logs it once for a spell of failures (out of
  // descriptors, say) rather than at every tick.
  if (!size) throw std::runtime_error("Group's head may grow without bound: " + size.error().Text());
  // The writers' count is looked at too: a head it finds full is turned even when the file
  // measures less (bytes of a failed write), or the writers would wait for ever.
  const bool countFull =
      appendFd_.load() >= 0 && static_cast<int64_t>(appendState_.load() & kAppendBytes) >= limit;
  if (*size < limit && !countFull) return;
  try {
    RotateFile();
  } catch (...) {
    // As for a writer's failed turn: writing goes on into this head until the next try.
    if (static_cast<int64_t>(appendState_.load() & kAppendBytes) >= limit) {
      restartAppendCount(0);
    } else {
      wakeAppendWaiters();
    }
    throw;
  }
}

void Group::checkTotalSizeLimit() {
  int64_t limit = TotalSizeLimit();
  if (limit == 0) return;
  std::vector<IndexedFile> files;
  GroupInfo info = readGroupInfo(&files);
  int64_t total = info.TotalSize;
  // As many of the oldest files as it takes (with appends that take no lock a busy log can turn
  // several heads between two checks), and only those the folder holds: the numbers between
  // them may be far apart (a stray "log.20270101" beside "log.003").
  std::sort(files.begin(), files.end(), [](const IndexedFile& a, const IndexedFile& b) { return a.index < b.index; });
  for (const IndexedFile& f : files) {
    if (total < limit) return;
    if (::remove(f.path.c_str()) != 0 && errno != ENOENT) {
      Logger()->Error("Failed to remove path", {"path", f.path});
      return;
    }
    total -= f.size;
  }
  if (total >= limit) Logger()->Error("Group's head may grow without bound", {"head", headPath_});
}

platform::Result<std::unique_ptr<GroupReader>> Group::NewReader(int index) {
  std::unique_ptr<GroupReader> r(new GroupReader(this));
  if (auto res = r->SetIndex(index); !res) return std::unexpected(res.error());
  return r;
}

GroupReader::~GroupReader() { (void)Close(); }

platform::Result<void> GroupReader::openFile(int index) {
  ScopedLock glock(group_->mtx_);
  if (index > group_->maxIndex_) return platform::Err(ErrEOF());
  std::string path = index == group_->maxIndex_ ? group_->headPath_ : group_->filePathForIndex(index);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Err("open " + path + ": " + std::strerror(errno));
  if (curFd_ >= 0) ::close(curFd_);
  curFd_ = fd;
  curIndex_ = index;
  buf_.clear();
  bufPos_ = 0;
  return {};
}

GroupReader::ReadResult GroupReader::Read(std::span<char> out) {
  if (out.empty()) return {0, platform::Error("given empty slice")};
  ScopedLock lock(mtx_);
  if (curFd_ < 0) {
    if (auto r = openFile(curIndex_); !r) return {0, r.error()};
  }
  size_t n = 0;
  while (n < out.size()) {
    if (bufPos_ == buf_.size()) {
      buf_.resize(4096);
      ssize_t got;
      do {
        got = ::read(curFd_, buf_.data(), buf_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        buf_.clear();
        bufPos_ = 0;
        return {n, platform::Error(std::string("read: ") + std::strerror(errno))};
      }
      buf_.resize(static_cast<size_t>(got));
      bufPos_ = 0;
      if (got == 0) {
        // End of this file: go on with the next one (past the head: end of the group).
        if (auto r = openFile(curIndex_ + 1); !r) return {n, r.error()};
        continue;
      }
    }
    size_t take = std::min(out.size() - n, buf_.size() - bufPos_);
    std::memcpy(out.data() + n, buf_.data() + bufPos_, take);
    bufPos_ += take;
    n += take;
  }
  return {n, std::nullopt};
}

platform::Result<void> GroupReader::SetIndex(int index) {
  ScopedLock lock(mtx_);
  return openFile(index);
}

int GroupReader::CurIndex() {
  ScopedLock lock(mtx_);
  return curIndex_;
}

platform::Result<void> GroupReader::Close() {
  ScopedLock lock(mtx_);
  if (curFd_ < 0) return {};
  int rc = ::close(curFd_);
  curFd_ = -1;
  curIndex_ = 0;
  buf_.clear();
  bufPos_ = 0;
  if (rc != 0) return platform::Err(std::string("close: ") + std::strerror(errno));
  return {};
}

}  // namespace engine::libs::autofile
