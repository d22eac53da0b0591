#include "platform/datastore/flatfs.h"
#include "platform/datastore/retry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/concurrency/executor.h"

namespace platform::datastore {
namespace {

constexpr std::string_view kShardPrefix = "/repo/flatfs/shard/";
constexpr std::string_view kExtension = ".data";
constexpr std::string_view kTempDir = ".temp";
constexpr std::string_view kReadme =
    "This is a repository of IPLD objects. Each IPLD object is in a single file,\n"
    "named <base32 encoding of cid>.data. Files are placed in up to 2 levels of\n"
    "directories, chosen by the shard function recorded in the SHARDING file\n"
    "beside this one. Do not rename, edit or move the files by hand.\n";

// Path errors carry the system's error number, so a wrapper can tell a passing shortage of
// file descriptors from a lasting failure.
Error Errno(std::string_view what, const std::string& path, int err) {
  return PathError(what, path, err);
}

// When process `pid` started, in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// nothing when that cannot be read (no such process, or no /proc). With the pid it names one
// process for good: a pid is handed out again, but never to two processes started at once.
std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(n));
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  s.remove_prefix(close + 1);
  for (int field = 2; field < 22; ++field) {
    size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = s.find(' ', start);
    if (field == 21) {
      std::string_view v = s.substr(start, end == std::string_view::npos ? s.size() - start
                                                                          : end - start);
      uint64_t t = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
      if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
      return t;
    }
    if (end == std::string_view::npos) return std::nullopt;
    s.remove_prefix(end);
  }
  return std::nullopt;
}

// This process's start time (0 when unknown), read once per process: a child made by fork has
// a start time of its own.
uint64_t OwnStartTime() {
  static std::atomic<pid_t> cachedPid{0};
  static std::atomic<uint64_t> cachedStart{0};
  pid_t me = ::getpid();
  if (cachedPid.load(std::memory_order_acquire) == me) {
    return cachedStart.load(std::memory_order_relaxed);
  }
  uint64_t start = ProcessStartTime(me).value_or(0);
  cachedStart.store(start, std::memory_order_relaxed);
  cachedPid.store(me, std::memory_order_release);
  return start;
}

bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '+' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// An open file descriptor, closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result (a failed close can hide a failed write).
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<void> FsyncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Errno("open", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(Errno("fsync", path, errno));
  return {};
}

// Opens `path` for reading and gives its size; a missing file is ErrNotFound.
Result<std::pair<Fd, size_t>> OpenForRead(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrNotFound());
    return std::unexpected(Errno("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Errno("stat", path, errno));
  return std::pair<Fd, size_t>(std::move(fd), static_cast<size_t>(st.st_size));
}

// Reads up to `size` bytes of `fd` into `out`; the count read. The files of the store are
// written elsewhere and renamed into place, never changed after, so the size seen at open is the
// whole file: one read fills the buffer and no further read has to look for the end.
Result<size_t> ReadInto(const Fd& fd, const std::string& path, uint8_t* out, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::read(fd.get(), out + have, size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read", path, errno));
    }
    if (n == 0) break;  // the file shrank: what is there is all of it
    have += static_cast<size_t>(n);
  }
  return have;
}

Result<Bytes> ReadWhole(const std::string& path) {
  auto f = OpenForRead(path);
  if (!f) return std::unexpected(f.error());
  Bytes out(f->second);
  auto n = ReadInto(f->first, path, out.data(), out.size());
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// ReadWhole into a buffer that is not zero-filled first and that readers of the block share.
Result<SharedBytes> ReadShared(const std::string& path) {
  auto f = OpenForRead(path);
  if (!f) return std::unexpected(f.error());
  SharedBytes::Builder out(f->second);
  auto n = ReadInto(f->first, path, out.Writable(), out.Capacity());
  if (!n) return std::unexpected(n.error());
  return std::move(out).Finish(*n);
}

// Reads from the start of `fd` into the `nv` pieces of `v` (their lengths add up to `total`),
// asking the kernel never to wait for the disk: ErrNotCached for the first read that would (or
// a file system that cannot say), else the bytes read, fewer when the file shrank. `v` is used
// up as it fills.
Result<size_t> ReadNoWait(int fd, iovec* v, size_t nv, size_t total, const std::string& path) {
  size_t have = 0;
  size_t first = 0;  // the first piece not yet full
  while (have < total) {
    ssize_t n = ::preadv2(fd, v + first, static_cast<int>(nv - first), static_cast<off_t>(have), RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EOPNOTSUPP) return std::unexpected(ErrNotCached());
      return std::unexpected(Errno("read", path, errno));
    }
    if (n == 0) break;  // the file shrank: what is there is all of it
    have += static_cast<size_t>(n);
    // Past the pieces filled, and into the one this read ended in.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t take = std::min(left, v[first].iov_len);
      v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + take;
      v[first].iov_len -= take;
      left -= take;
      if (v[first].iov_len == 0) ++first;
    }
  }
  return have;
}

// ReadShared of bytes the page cache holds: every read is asked not to wait for the disk, and
// the first that would (or a file system that cannot say) gives ErrNotCached. The first read
// that finds part of the file missing returns the part it has; the next one, for the rest,
// is then refused.
Result<SharedBytes> ReadSharedCached(const std::string& path) {
  auto f = OpenForRead(path);
  if (!f) return std::unexpected(f.error());
  SharedBytes::Builder out(f->second);
  iovec v{out.Writable(), out.Capacity()};
  auto have = ReadNoWait(f->first.get(), &v, 1, out.Capacity(), path);
  if (!have) return std::unexpected(have.error());
  return std::move(out).Finish(*have);
}

constexpr size_t kMaxPieces = 8;

// Whether every page of the first `size` bytes of `fd` is in the page cache, as the kernel's
// page-cache statistics of the file say (cachestat, Linux 6.5 and later). Where the kernel cannot
// say, the file counts as not cached and its bytes are read as before. (Mapping the file to ask
// mincore would do on any kernel, but every unmapping interrupts each core that runs one of the
// process's threads, which at thousands of blocks a second costs more than it saves.)
#ifdef __NR_cachestat
constexpr long kCachestat = __NR_cachestat;
#else
constexpr long kCachestat = 451;  // the same number on every architecture
#endif

bool AllCached(int fd, size_t size) {
  if (size == 0) return true;
  struct {
    uint64_t off, len;
  } range{0, size};
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } st{};
  if (::syscall(kCachestat, fd, &range, &st, 0) != 0) return false;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return st.nr_cache >= (size + page - 1) / page;
}

// ReadSharedCached straight into the caller's pieces (at most kMaxPieces), in one vector read
// for all of them. A file whose size is not the pieces' total is not read: its size is the
// answer. (A short read cannot stand in for the size: asked not to wait, the kernel also stops
// short where the page cache lacks the next page.) A file that shrank while read answers with
// the length it had.
Result<uint64_t> ReadCachedInto(const std::string& path, Pieces into) {
  auto f = OpenForRead(path);
  if (!f) return std::unexpected(f.error());
  size_t total = 0;
  for (auto p : into) total += p.size();
  if (f->second != total) return static_cast<uint64_t>(f->second);
  iovec v[kMaxPieces];
  size_t nv = 0;
  for (auto p : into) {
    if (!p.empty()) v[nv++] = iovec{p.data(), p.size()};
  }
  auto have = ReadNoWait(f->first.get(), v, nv, total, path);
  if (!have) return std::unexpected(have.error());
  return static_cast<uint64_t>(*have);
}

// Writes `data` to a new file at `path` (which must not exist) and returns it still open.
Result<Fd> WriteOpen(const std::string& path, ByteView data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(Errno("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// Writes `data` to a new file at `path` (which must not exist), synced when asked.
Result<void> WriteNew(const std::string& path, ByteView data, bool sync) {
  auto fd = WriteOpen(path, data);
  if (!fd) return std::unexpected(fd.error());
  if (sync && ::fsync(fd->get()) != 0) return std::unexpected(Errno("fsync", path, errno));
  if (fd->Close() != 0) return std::unexpected(Errno("close", path, errno));
  return {};
}

// The writing of one temporary file of a large synced batch, on the blocking pool: the file is
// written, synced and closed. The pool syncs several files at once, and the file system commits
// their syncs together; one after another, each sync would wait for a journal commit of its
// own, which made the syncs most of a large add's time. Whoever claims the write first does
// it: a pool thread, or the batch when it must wait for the file before any pool thread has
// started on it (so a batch never waits on a busy pool).
class TempWrite {
 public:
  TempWrite(std::string path, SharedBytes data) : path_(std::move(path)), data_(std::move(data)) {}

  void Run() {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    std::optional<Error> err;
    auto fd = WriteOpen(path_, data_.View());
    if (!fd) {
      err = fd.error();
    } else if (::fdatasync(fd->get()) != 0) {
      err = Errno("fsync", path_, errno);
    } else if (fd->Close() != 0) {
      err = Errno("close", path_, errno);
    }
    data_ = SharedBytes();
    Finish(std::move(err));
  }
  // Drops a write no one has started; the file is then never made.
  void Cancel() {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) Finish(std::nullopt);
  }
  // Waits for the write (doing it when no one has started it); its failure, if any.
  std::optional<Error> Wait() {
    Run();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
    return err_;
  }

 private:
  void Finish(std::optional<Error> err) {
    {
      std::lock_guard l(mu_);
      err_ = std::move(err);
      done_ = true;
    }
    cv_.notify_all();
  }

  const std::string path_;
  SharedBytes data_;  // read by whoever claimed the write
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;            // guarded by mu_
  std::optional<Error> err_;     // guarded by mu_
};

class FlatfsBatch final : public Batch {
 public:
  explicit FlatfsBatch(FlatfsDatastore& fs) : fs_(fs) {}
  // Temporary files of a batch dropped without a commit, or of a failed one, go with it.
  ~FlatfsBatch() override { RemoveTemps(); }
  Result<void> Put(const Key& k, ByteView value) override { return PutValue(k, value, nullptr); }
  // A block's shared bytes stay unchanged, so a file the pool writes reads them in place.
  Result<void> PutShared(const Key& k, const SharedBytes& value) override {
    return PutValue(k, value.View(), &value);
  }
  Result<void> PutValue(const Key& k, ByteView value, const SharedBytes* shared) {
    if (done_) return std::unexpected(ErrBatchCommitted());
    if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrInvalidKey());
    if (!fs_.Syncing()) {
      ops_.push_back({k, Bytes(value.begin(), value.end()), false, {}});
      return {};
    }
    if (failed_) return std::unexpected(*failed_);
    auto r = WriteTemp(k, value, shared);
    // A write or sync that failed may have lost bytes of earlier puts too (a later sync can
    // report success for pages whose writing failed): the batch cannot commit any more.
    if (!r) failed_ = r.error();
    return r;
  }
  Result<void> Delete(const Key& k) override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    if (!FlatfsKeyIsValid(k)) return {};  // names no block file, as Delete treats it
    ops_.push_back({k, {}, true, {}});
    return {};
  }
  Result<void> Commit() override {
    if (done_) return std::unexpected(ErrBatchCommitted());
    done_ = true;
    if (!fs_.Syncing()) return CommitUnsynced();
    if (failed_) {
      RemoveTemps();
      return std::unexpected(*failed_);
    }
    auto r = CommitSynced();
    if (!r) RemoveTemps();
    return r;
  }

 private:
  struct Op {
    Key key;
    Bytes value;       // without sync: the bytes to write at Commit
    bool del;
    std::string temp;  // with sync: the written temporary file, until it is renamed
  };

  // Without sync each operation is applied at Commit as the store's own calls apply it.
  Result<void> CommitUnsynced() {
    for (const Op& op : ops_) {
      auto r = op.del ? fs_.Delete(op.key) : fs_.WriteFile(op.key.String().substr(1), op.value, false);
      if (!r) return r;
    }
    return {};
  }

  // With sync the batch is made durable as a whole. Each put is written at once to a temporary
  // file and its writing out to disk started; Commit syncs each file, renames all into place in
  // the batch's order (deletes among them), and at last syncs the touched folders. A crash
  // before the renames leaves only temporary files, which the next open removes; a crash during
  // them leaves the blocks renamed so far, each whole since its bytes were synced before its
  // rename.
  //
  // Every sync names the files and folders of the batch: a sync of the whole file system would
  // also wait for whatever other programs have written to it, which on a busy disk is most of
  // the time it takes. The first few files are written here and their writing out to disk
  // started, so their syncs at Commit mostly find them written. Past them the blocking pool
  // writes and syncs the files, several at once (TempWrite), so that their syncs share journal
  // commits while the batch goes on. The pool reads a block's shared bytes in place
  // (PutShared); bytes only lent for the call (Put) are copied first, which costs a small part
  // of one write. At most kHeldFiles files written here stay open; past them the oldest is
  // synced and closed at once.
  Result<void> WriteTemp(const Key& k, ByteView value, const SharedBytes* shared) {
    std::string name = k.String().substr(1);
    auto made = fs_.MakeShardDir(name);
    if (!made) return std::unexpected(made.error());
    newShard_ = newShard_ || *made;
    std::string temp = fs_.TempPath();
    if (puts_ + 1 >= kPoolFrom) {
      // Waiting for the oldest write bounds the bytes copied and not yet written.
      while (writing_.size() >= kWritesInFlight) {
        if (auto r = TakeOldestWrite(); !r) return r;
      }
      auto job = std::make_shared<TempWrite>(temp, shared ? *shared : SharedBytes::Copy(value));
      ops_.push_back({k, {}, false, std::move(temp)});
      ++puts_;
      writing_.emplace_back(ops_.size() - 1, job);
      concurrency::PostBlocking([job] { job->Run(); });
      return {};
    }
    auto fd = WriteOpen(temp, value);
    if (!fd) {
      ::unlink(temp.c_str());
      return std::unexpected(fd.error());
    }
    (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    ops_.push_back({k, {}, false, std::move(temp)});
    ++puts_;
    return Hold(ops_.size() - 1, std::move(*fd));
  }

  // Waits for the oldest file the pool writes (and syncs).
  Result<void> TakeOldestWrite() {
    auto job = std::move(writing_.front().second);
    writing_.pop_front();
    if (auto e = job->Wait()) return std::unexpected(*e);
    return {};
  }

  // Holds a written file for its sync, syncing the oldest held one when too many are open.
  Result<void> Hold(size_t op, Fd fd) {
    unsynced_.emplace_back(op, std::move(fd));
    if (unsynced_.size() <= kHeldFiles) return {};
    auto r = SyncFile(unsynced_.front());
    unsynced_.pop_front();
    return r;
  }

  Result<void> SyncFile(std::pair<size_t, Fd>& f) {
    if (::fdatasync(f.second.get()) != 0) {
      return std::unexpected(Errno("fsync", ops_[f.first].temp, errno));
    }
    if (f.second.Close() != 0) return std::unexpected(Errno("close", ops_[f.first].temp, errno));
    return {};
  }

  // Waits for every file the pool writes for this batch and syncs every written file.
  Result<void> SyncWritten() {
    while (!writing_.empty()) {
      if (auto r = TakeOldestWrite(); !r) return r;
    }
    for (auto& f : unsynced_) {
      if (auto r = SyncFile(f); !r) return r;
    }
    unsynced_.clear();
    return {};
  }

  void RemoveTemps() {
    // A write not started is dropped; one under way ends before its file is removed.
    // A written file is closed here rather than whenever the pool lets go of its job.
    for (auto& [i, job] : writing_) job->Cancel();
    for (auto& [i, job] : writing_) (void)job->Wait();
    writing_.clear();
    unsynced_.clear();
    for (Op& op : ops_) {
      if (!op.temp.empty()) ::unlink(op.temp.c_str());
      op.temp.clear();
    }
  }

  Result<void> CommitSynced() {
    if (auto r = SyncWritten(); !r) return r;
    std::set<std::string> dirs;  // touched shard folders
    for (Op& op : ops_) {
      std::string final = fs_.FilePathOf(op.key.String().substr(1));
      if (op.del) {
        if (::unlink(final.c_str()) != 0) {
          if (errno == ENOENT || errno == ENOTDIR) continue;
          return std::unexpected(Errno("remove", final, errno));
        }
      } else {
        if (::rename(op.temp.c_str(), final.c_str()) != 0) {
          return std::unexpected(Errno("rename", op.temp, errno));
        }
        op.temp.clear();
      }
      dirs.insert(final.substr(0, final.rfind('/')));
    }
    // The renames are durable once their folders are. The first of these syncs commits the
    // file system's journal with all of the renames in it; the others then find their folder
    // committed and return at once.
    for (const std::string& d : dirs) {
      if (auto r = FsyncPath(d); !r) return r;
    }
    // A new shard folder is durable only once its parent's entry is.
    if (newShard_) return FsyncPath(fs_.Dir());
    return {};
  }

  // From this many files on, the pool writes them.
  static constexpr size_t kPoolFrom = 8;
  // Files of a large batch being written by the pool at once.
  static constexpr size_t kWritesInFlight = 16;
  // Written files held open for their syncs at Commit.
  static constexpr size_t kHeldFiles = 128;

  FlatfsDatastore& fs_;
  std::vector<Op> ops_;
  size_t puts_ = 0;  // files written
  // Written files held open for their syncs: op index, file, oldest first.
  std::deque<std::pair<size_t, Fd>> unsynced_;
  // Files given to the pool, oldest first: op index, write.
  std::deque<std::pair<size_t, std::shared_ptr<TempWrite>>> writing_;
  bool newShard_ = false;
  bool done_ = false;
  std::optional<Error> failed_;  // the failure of an earlier put, which the commit reports
};

}  // namespace

std::string ShardFunc::String() const {
  std::string_view name = kind == Kind::kPrefix   ? "prefix"
                          : kind == Kind::kSuffix ? "suffix"
                                                  : "next-to-last";
  return fmt::format("{}v1/{}/{}", kShardPrefix, name, param);
}

std::string ShardFunc::Shard(std::string_view name) const {
  size_t n = static_cast<size_t>(param);
  if (kind == Kind::kPrefix) {
    std::string s(name.substr(0, n));
    s.resize(n, '_');
    return s;
  }
  size_t need = kind == Kind::kSuffix ? n : n + 1;
  std::string s = name.size() < need ? std::string(need - name.size(), '_') + std::string(name)
                                     : std::string(name);
  return kind == Kind::kSuffix ? s.substr(s.size() - n) : s.substr(s.size() - n - 1, n);
}

Result<ShardFunc> ParseShardFunc(std::string_view s) {
  std::string_view str = s;
  while (!str.empty() && (str.back() == '\n' || str.back() == ' ' || str.back() == '\r')) {
    str.remove_suffix(1);
  }
  if (!str.starts_with(kShardPrefix)) {
    return Err(fmt::format("invalid or no prefix in shard identifier: {}", s));
  }
  std::string_view rest = str.substr(kShardPrefix.size());
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = rest.find('/', i);
    parts.push_back(rest.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() != 3) return Err(fmt::format("invalid shard identifier: {}", s));
  if (parts[0] != "v1") return Err(fmt::format("expected 'v1' for version string got: {}", parts[0]));
  ShardFunc f;
  if (parts[1] == "prefix") {
    f.kind = ShardFunc::Kind::kPrefix;
  } else if (parts[1] == "suffix") {
    f.kind = ShardFunc::Kind::kSuffix;
  } else if (parts[1] == "next-to-last") {
    f.kind = ShardFunc::Kind::kNextToLast;
  } else {
    return Err(fmt::format("expected 'prefix', 'suffix' or 'next-to-last' got: {}", parts[1]));
  }
  int v = 0;
  auto [p, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), v);
  // A folder name longer than a block name would put every block in one folder of its own.
  if (ec != std::errc() || p != parts[2].data() + parts[2].size() || v < 1 || v > 64) {
    return Err(fmt::format("invalid parameter: {}", parts[2]));
  }
  f.param = v;
  return f;
}

const Error& ErrInvalidKey() {
  static const auto* e = new Error("key not supported by flatfs");
  return *e;
}

bool FlatfsKeyIsValid(const Key& k) {
  const std::string& s = k.String();
  return s.size() > 1 && s[0] == '/' && ValidName(std::string_view(s).substr(1));
}

Result<std::shared_ptr<FlatfsDatastore>> FlatfsDatastore::CreateOrOpen(const std::string& dir,
                                                                       const ShardFunc& fun,
                                                                       bool sync) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  std::string sharding = dir + "/SHARDING";
  auto existing = ReadWhole(sharding);
  if (existing) {
    auto have = ParseShardFunc(AsStringView(*existing));
    if (!have) return std::unexpected(have.error());
    if (!(*have == fun)) {
      return Err(fmt::format("specified shard func '{}' does not match repo shard func '{}'",
                             fun.String(), have->String()));
    }
  } else if (!existing.error().Is(ErrNotFound())) {
    return std::unexpected(existing.error());
  } else {
    // A creation cut short leaves only files of its own (the README, the temporary files of
    // both, the temporary folder): such a folder is still empty and the creation starts over.
    // Anything else is someone's data and is not taken over.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n != "_README" && n != "._README.tmp" && n != ".SHARDING.tmp" &&
          n != std::string(kTempDir)) {
        return Err("SHARDING file not found in datastore");
      }
    }
    if (ec) return Err(fmt::format("read {}: {}", dir, ec.message()));
    // SHARDING goes last: its presence is what says the creation finished.
    for (auto [name, text] : {std::pair<std::string, std::string>{"_README", std::string(kReadme)},
                              {"SHARDING", fun.String() + "\n"}}) {
      std::string tmp = dir + "/." + name + ".tmp";
      ::unlink(tmp.c_str());
      if (auto r = WriteNew(tmp, AsBytes(text), true); !r) return std::unexpected(r.error());
      if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        return std::unexpected(Errno("rename", tmp, errno));
      }
    }
    if (auto r = FsyncPath(dir); !r) return std::unexpected(r.error());
  }
  std::shared_ptr<FlatfsDatastore> store(new FlatfsDatastore(dir, fun, sync));
  if (auto r = store->RemoveStaleTemps(); !r) return std::unexpected(r.error());
  return store;
}

Result<void> FlatfsDatastore::RemoveStaleTemps() {
  std::string temps = dir_ + "/" + std::string(kTempDir);
  if (::mkdir(temps.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(Errno("mkdir", temps, errno));
  }
  DIR* d = ::opendir(temps.c_str());
  if (!d) return std::unexpected(Errno("open", temps, errno));
  std::vector<std::string> stale;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // "<pid>-<start time>-<counter>": a file of a process that still runs may be a put in
    // progress of another store object on this folder; every other one was left by a process
    // that died. The start time tells a dead writer from a later process that got its pid (a
    // restarted container's daemon gets the same pid every time, this one included). Files of
    // the older form "<pid>-<counter>" can be judged by the pid alone.
    pid_t owner = 0;
    const char* end = n.data() + n.size();
    auto [p, perr] = std::from_chars(n.data(), end, owner);
    bool ours = perr == std::errc() && p != end && *p == '-' && owner > 0;
    if (ours) {
      uint64_t start = 0;
      std::string_view rest(p + 1, static_cast<size_t>(end - (p + 1)));
      bool withStart = rest.find('-') != std::string_view::npos;
      if (withStart) {
        auto [q, serr] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
        withStart = serr == std::errc() && *q == '-';
      }
      bool alive;
      if (withStart) {
        auto started = ProcessStartTime(owner);
        alive = started ? *started == start : ProcessRuns(owner);
      } else {
        alive = ProcessRuns(owner);
      }
      if (alive) continue;
    }
    stale.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(Errno("read", temps, err));
  for (const std::string& n : stale) {
    std::string path = temps + "/" + n;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Errno("remove", path, errno));
    }
  }
  return {};
}

FlatfsDatastore::~FlatfsDatastore() = default;

std::string FlatfsDatastore::ShardDir(const std::string& name) const {
  return dir_ + "/" + shard_.Shard(name);
}

std::string FlatfsDatastore::FilePath(const std::string& name) const {
  return ShardDir(name) + "/" + name + std::string(kExtension);
}

Result<Bytes> FlatfsDatastore::Get(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  return ReadWhole(FilePath(k.String().substr(1)));
}

Result<SharedBytes> FlatfsDatastore::GetShared(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  return ReadShared(FilePath(k.String().substr(1)));
}

Result<SharedBytes> FlatfsDatastore::GetSharedCached(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  return ReadSharedCached(FilePath(k.String().substr(1)));
}

Result<uint64_t> FlatfsDatastore::GetCachedInto(const Key& k, Pieces into) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  if (into.size() > kMaxPieces) return Datastore::GetCachedInto(k, into);
  return ReadCachedInto(FilePath(k.String().substr(1)), into);
}

bool FlatfsOffersFiles() {
  // A kernel without the call says so whatever the descriptor, and a filter that forbids it
  // answers EPERM; a kernel that has it refuses this descriptor as a bad one.
  static const bool offers = ::syscall(kCachestat, -1, nullptr, nullptr, 0) != 0 && errno == EBADF;
  return offers;
}

Result<ValueFile> FlatfsDatastore::OpenCachedFile(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  auto f = OpenForRead(FilePath(k.String().substr(1)));
  if (!f) return std::unexpected(f.error());
  if (!AllCached(f->first.get(), f->second)) return std::unexpected(ErrNotCached());
  // The file is never changed once renamed into place (a new write replaces it whole), so the
  // size seen now is the value's for as long as the descriptor is open.
  return ValueFile(f->first.Release(), 0, f->second);
}

Result<bool> FlatfsDatastore::Has(const Key& k) {
  auto s = GetSize(k);
  if (s) return true;
  if (s.error().Is(ErrNotFound())) return false;
  return std::unexpected(s.error());
}

Result<int64_t> FlatfsDatastore::GetSize(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrNotFound());
  std::string path = FilePath(k.String().substr(1));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(ErrNotFound());
    return std::unexpected(Errno("stat", path, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<bool> FlatfsDatastore::MakeShardDir(const std::string& name) {
  std::string shardDir = ShardDir(name);
  if (::mkdir(shardDir.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return std::unexpected(Errno("mkdir", shardDir, errno));
  return false;
}

std::string FlatfsDatastore::TempPath() {
  // Temporary files live in one folder of their own, so that those of puts cut short by a crash
  // can be found and removed at the next open without walking every shard folder.
  // One counter for the whole process: store objects on the same folder share the folder.
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}/{}/{}-{}-{}", dir_, kTempDir, ::getpid(), OwnStartTime(),
                     counter.fetch_add(1, std::memory_order_relaxed));
}

Result<void> FlatfsDatastore::WriteFile(const std::string& name, ByteView value, bool syncDir) {
  std::string shardDir = ShardDir(name);
  auto made = MakeShardDir(name);
  if (!made) return std::unexpected(made.error());
  // A new folder is durable only once its parent's entry is.
  if (*made && sync_) {
    if (auto r = FsyncPath(dir_); !r) return r;
  }
  std::string tmp = TempPath();
  if (auto r = WriteNew(tmp, value, sync_); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  std::string final = shardDir + "/" + name + std::string(kExtension);
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Errno("rename", tmp, err));
  }
  if (!sync_) return NoteDirty(final);
  if (syncDir) return FsyncPath(shardDir);
  return {};
}

Result<void> FlatfsDatastore::NoteDirty(std::string path) {
  bool full;
  {
    std::lock_guard lock(dirtyMu_);
    dirty_.push_back(std::move(path));
    full = dirty_.size() >= kMaxDirty;
  }
  if (full) return SyncDirty();
  return {};
}

Result<void> FlatfsDatastore::SyncDirty() {
  std::vector<std::string> files;
  {
    std::lock_guard lock(dirtyMu_);
    files.swap(dirty_);
  }
  std::set<std::string> dirs;
  for (const std::string& f : files) {
    Fd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;  // deleted or replaced since: nothing to keep
      return std::unexpected(Errno("open", f, errno));
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(Errno("fsync", f, errno));
    dirs.insert(f.substr(0, f.rfind('/')));
  }
  dirs.insert(dir_);
  for (const std::string& d : dirs) {
    if (auto r = FsyncPath(d); !r) return r;
  }
  return {};
}

Result<void> FlatfsDatastore::SyncDir(const std::string& name) {
  if (!sync_) return {};
  return FsyncPath(ShardDir(name));
}

Result<void> FlatfsDatastore::Put(const Key& k, ByteView value) {
  if (!FlatfsKeyIsValid(k)) return std::unexpected(ErrInvalidKey());
  return WriteFile(k.String().substr(1), value, true);
}

Result<void> FlatfsDatastore::Delete(const Key& k) {
  if (!FlatfsKeyIsValid(k)) return {};
  std::string name = k.String().substr(1);
  std::string path = FilePath(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(Errno("remove", path, errno));
  }
  return SyncDir(name);
}

Result<void> FlatfsDatastore::Sync(const Key&) {
  if (sync_) return {};
  return SyncDirty();
}

Result<std::unique_ptr<Batch>> FlatfsDatastore::Batch() {
  return std::unique_ptr<datastore::Batch>(std::make_unique<FlatfsBatch>(*this));
}

Result<std::unique_ptr<Results>> FlatfsDatastore::Query(const datastore::Query& q) {
  // The walk reads one shard folder at a time, so memory follows the largest folder.
  struct Walk {
    std::string root;
    bool keysOnly;
    DIR* top = nullptr;
    DIR* shard = nullptr;
    std::string shardPath;
    ~Walk() {
      if (shard) ::closedir(shard);
      if (top) ::closedir(top);
    }
  };
  auto w = std::make_shared<Walk>();
  w->root = dir_;
  w->keysOnly = q.KeysOnly;
  w->top = ::opendir(dir_.c_str());
  if (!w->top) return std::unexpected(Errno("open", dir_, errno));
  auto source = [w]() -> Result<std::optional<Entry>> {
    for (;;) {
      if (!w->top) return std::optional<Entry>();
      if (!w->shard) {
        errno = 0;
        struct dirent* d = ::readdir(w->top);
        if (!d) {
          int err = errno;
          ::closedir(w->top);
          w->top = nullptr;
          if (err != 0) return std::unexpected(Errno("read", w->root, err));
          return std::optional<Entry>();
        }
        std::string_view n = d->d_name;
        if (n.starts_with('.') || n == "SHARDING" || n == "_README") continue;
        w->shardPath = w->root + "/" + std::string(n);
        w->shard = ::opendir(w->shardPath.c_str());
        continue;  // not a folder (or gone): skipped
      }
      errno = 0;
      struct dirent* d = ::readdir(w->shard);
      if (!d) {
        int err = errno;
        ::closedir(w->shard);
        w->shard = nullptr;
        if (err != 0) return std::unexpected(Errno("read", w->shardPath, err));
        continue;
      }
      std::string_view file = d->d_name;
      if (!file.ends_with(kExtension)) continue;
      std::string_view name = file.substr(0, file.size() - kExtension.size());
      if (!ValidName(name)) continue;
      std::string path = w->shardPath + "/" + std::string(file);
      Entry e;
      e.Key = "/" + std::string(name);
      if (w->keysOnly) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;  // removed meanwhile
        e.Size = static_cast<int64_t>(st.st_size);
      } else {
        auto v = ReadWhole(path);
        if (!v) {
          if (v.error().Is(ErrNotFound())) continue;
          return std::unexpected(v.error());
        }
        e.Size = static_cast<int64_t>(v->size());
        e.Value = std::move(*v);
      }
      return std::optional<Entry>(std::move(e));
    }
  };
  return NaiveQueryApply(q, ResultsFromFunction(std::move(source)));
}

Result<uint64_t> FlatfsDatastore::DiskUsage() {
  datastore::Query q;
  q.KeysOnly = true;
  q.ReturnsSizes = true;
  auto r = Query(q);
  if (!r) return std::unexpected(r.error());
  uint64_t total = 0;
  for (;;) {
    auto e = (*r)->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return total;
    total += static_cast<uint64_t>((*e)->Size);
  }
}

}  // namespace platform::datastore
