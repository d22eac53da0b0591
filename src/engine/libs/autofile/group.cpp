#include "engine/libs/autofile/group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/concurrency/select.h"

namespace engine::libs::autofile {

namespace fs = std::filesystem;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

const platform::Error& ErrEOF() {
  static const auto* e = new platform::Error("EOF");
  return *e;
}

GroupOption GroupCheckDuration(std::chrono::milliseconds d) {
  return [d](Group& g) { g.groupCheckDuration_ = d; };
}
GroupOption GroupHeadSizeLimit(int64_t limit) {
  return [limit](Group& g) {
    ScopedLock lock(g.mtx_);
    g.headSizeLimit_ = limit;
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
}

platform::Result<void> Group::OnStart() {
  ticker_ = std::make_unique<platform::concurrency::Ticker>(groupCheckDuration_);
  ticks_ = platform::concurrency::Thread("group-ticks", [this] { processTicks(); });
  return {};
}

void Group::OnStop() {
  if (ticker_) ticker_->Stop();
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

int64_t Group::HeadSizeLimit() {
  ScopedLock lock(mtx_);
  return headSizeLimit_;
}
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

void Group::rotateLocked() {
  if (auto r = flushLocked(); !r) throw platform::Panic(r.error().Text());
  if (auto r = head_->Sync(); !r) throw platform::Panic(r.error().Text());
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
}

platform::Result<void> Group::AppendToHead(std::string_view data) {
  if (auto r = head_->Write(data); !r) return std::unexpected(r.error());
  const int64_t limit = HeadSizeLimit();
  if (limit == 0) return {};
  auto size = head_->Size();
  if (!size || *size < limit) return {};
  try {
    ScopedLock lock(mtx_);
    // Another writer may have rotated meanwhile: only a head still over the limit turns.
    auto again = head_->Size();
    if (again && *again >= limit) rotateLocked();
  } catch (const std::exception& e) {
    // The checking thread tries again at its next tick.
    return platform::Err(e.what());
  }
  return {};
}

GroupInfo Group::ReadGroupInfo() {
  ScopedLock lock(mtx_);
  return readGroupInfo();
}

GroupInfo Group::readGroupInfo() const {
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
    bool quit = false;
    Select().Recv(ticker_->C(), [] {}).Recv(Quit(), [&] { quit = true; }).Run();
    if (quit) {
      doneProcessTicks_.Close();
      return;
    }
    // Each check runs whether or not the other failed: pruning goes on while the head's size
    // cannot be read, and the other way round.
    std::string err;
    for (void (Group::*check)() : {&Group::checkHeadSizeLimit, &Group::checkTotalSizeLimit}) {
      try {
        (this->*check)();
      } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
      }
    }
    if (err.empty()) {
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
  if (*size >= limit) RotateFile();
}

void Group::checkTotalSizeLimit() {
  int64_t limit = TotalSizeLimit();
  if (limit == 0) return;
  GroupInfo info = readGroupInfo();
  int64_t total = info.TotalSize;
  for (int i = 0; i < 4; ++i) {
    int index = info.MinIndex + i;
    if (total < limit) return;
    if (index == info.MaxIndex) {
      Logger()->Error("Group's head may grow without bound", {"head", headPath_});
      return;
    }
    std::string path = filePathForIndex(index);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      Logger()->Error("Failed to fetch info for file", {"file", path});
      continue;
    }
    if (::remove(path.c_str()) != 0) {
      Logger()->Error("Failed to remove path", {"path", path});
      return;
    }
    total -= st.st_size;
  }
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
