#include "platform/chunker/chunker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/concurrency/claimed_job.h"
#include "platform/concurrency/executor.h"
#include "platform/gotext/strconv.h"

namespace platform::chunker {
namespace {

// Reads until `buf` is full or the stream ends; returns the bytes read.
Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = r.Read(buf.subspan(have));
    if (!n) return n;
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

class SizeSplitter final : public Splitter {
 public:
  SizeSplitter(std::shared_ptr<Reader> r, size_t size) : r_(std::move(r)), size_(size) {}

  Result<std::optional<Bytes>> NextBytes() override {
    if (done_) return std::optional<Bytes>();
    Bytes chunk(size_);
    auto n = ReadFull(*r_, chunk);
    if (!n) {
      done_ = true;
      return std::unexpected(n.error());
    }
    if (*n < size_) done_ = true;
    if (*n == 0) return std::optional<Bytes>();
    chunk.resize(*n);
    return std::optional<Bytes>(std::move(chunk));
  }
  Reader& GetReader() override { return *r_; }

 private:
  std::shared_ptr<Reader> r_;
  size_t size_;
  bool done_ = false;
};

// Starts `fn` on the blocking pool unless the pool's queue is full, and says whether it did.
// The splitter's jobs are ones the caller runs itself when no pool thread has, so a full queue
// only means the caller does the work: it never waits for room.
bool TryPostBlocking(std::function<void()> fn) {
  auto& pool = concurrency::ExecutorPool::Blocking();
  concurrency::AsyncSemaphore* sem = pool.Admission();
  if (sem && !sem->TryAcquire()) return false;
  boost::asio::post(pool.Executor(), [fn = std::move(fn), sem] {
    struct Release {
      concurrency::AsyncSemaphore* sem;
      ~Release() {
        if (sem) sem->Release();
      }
    } release{sem};
    fn();
  });
  return true;
}

// Buffered reading for the buzhash splitter: it looks at the bytes in place and takes as many
// as it decides to.
class ByteSource {
 public:
  explicit ByteSource(std::shared_ptr<Reader> r) : r_(std::move(r)), buf_(65536) {}
  // The bytes read and not yet taken; empty at the end of the stream.
  Result<ByteView> Peek() {
    if (pos_ == len_ && !eof_) {
      auto n = r_->Read(buf_);
      if (!n) return std::unexpected(n.error());
      pos_ = 0;
      len_ = *n;
      if (*n == 0) eof_ = true;
    }
    return ByteView(buf_.data() + pos_, len_ - pos_);
  }
  void Consume(size_t n) { pos_ += n; }
  Reader& reader() { return *r_; }

 private:
  std::shared_ptr<Reader> r_;
  Bytes buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A rolling hash over a window of the last bytes, and a cut rule on it. A hash gives its state
// type and three steps: Warm (a byte enters, none leaves: the first window of a chunk), Roll (a
// byte enters, the byte a window before it leaves) and Cut. Once a chunk holds a window's worth
// of bytes, the state depends on the last window of bytes only, since Roll takes out exactly
// what the leaving byte put in. Two things follow:
//  - a cut is only considered from `min` bytes on, so the bytes before min - window cannot move
//    it: they are copied unhashed;
//  - the state at any position can be rebuilt from the window of bytes before it, so a long run
//    is hashed as two halves side by side (the second warmed on the window before it), which
//    keeps two independent chains of table look-ups in flight instead of one. The second half's
//    cut counts only when the first half did not cut.
template <class Hash>
class RollingSplitter final : public Splitter {
 public:
  RollingSplitter(std::shared_ptr<Reader> r, size_t min, size_t max, Hash h)
      : src_(std::move(r)), min_(min), max_(max), h_(std::move(h)) {}

  Result<std::optional<Bytes>> NextBytes() override {
    if (done_) return std::optional<Bytes>();
    constexpr size_t W = Hash::kWindow;
    Bytes chunk;
    typename Hash::State st{};
    size_t hashStart = min_ > W ? min_ - W : 0;
    if (max_ > 0) hashStart = std::min(hashStart, max_ - 1);
    size_t hashed = 0;  // bytes of the chunk rolled into `st` so far, from hashStart on
    for (;;) {
      auto avail = src_.Peek();
      if (!avail) {
        done_ = true;
        return std::unexpected(avail.error());
      }
      const ByteView in = *avail;
      if (in.empty()) {
        done_ = true;
        if (chunk.empty()) return std::optional<Bytes>();
        return std::optional<Bytes>(std::move(chunk));
      }
      const size_t before = chunk.size();
      const size_t room = max_ > before ? max_ - before : 1;
      const size_t take = std::min(in.size(), room);
      chunk.insert(chunk.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
      size_t cut = 0;  // the chunk size to cut at, 0 for none yet
      if (chunk.size() > hashStart) {
        cut = scan(chunk, std::max(before, hashStart), hashed, st);
      }
      if (cut == 0 && chunk.size() >= max_) cut = chunk.size();
      if (cut != 0) {
        chunk.resize(cut);
        src_.Consume(cut - before);
        return std::optional<Bytes>(std::move(chunk));
      }
      src_.Consume(take);
    }
  }
  Reader& GetReader() override { return src_.reader(); }

 private:
  // Rolls the chunk's bytes [from, end) into `st` and returns the first chunk size at which a
  // cut is allowed (size >= min and the hash says so), or 0.
  size_t scan(const Bytes& chunk, size_t from, size_t& hashed, typename Hash::State& st) const {
    constexpr size_t W = Hash::kWindow;
    const size_t end = chunk.size();
    const uint8_t* c = chunk.data();
    // The members as locals: the undefined-behaviour checks test the dynamic type of `this` (a
    // class with virtual functions) at every member access, which in the loops below cost more
    // than the hashing.
    const Hash& h = h_;
    const size_t min = min_;
    size_t i = from;
    // The first window of the chunk's hashed part: nothing leaves yet.
    for (; i < end && hashed < W; ++i, ++hashed) {
      st = h.Warm(st, c[i]);
      if (i + 1 >= min && (Hash::kCutsWhileWarming || hashed + 1 >= W) && h.Cut(st)) {
        return i + 1;
      }
    }
    // Two halves of kHalf bytes side by side while there is room for both; every position
    // here is at least `min` (hashing starts a window before it). (Four lanes measured no
    // faster than two.)
    constexpr size_t kHalf = 4096;
    while (i >= min && end - i >= 2 * kHalf) {
      typename Hash::State a = st, b{};
      const size_t mid = i + kHalf;
      for (size_t k = mid - W; k < mid; ++k) b = h.Warm(b, c[k]);
      size_t cutA = 0, cutB = 0;
      for (size_t k = 0; k < kHalf; ++k) {
        a = h.Roll(a, c[i + k], c[i + k - W]);
        b = h.Roll(b, c[mid + k], c[mid + k - W]);
        if (cutA == 0 && h.Cut(a)) cutA = i + k + 1;
        if (cutB == 0 && h.Cut(b)) cutB = mid + k + 1;
      }
      if (cutA != 0) return cutA;
      if (cutB != 0) return cutB;
      st = b;
      i += 2 * kHalf;
      hashed += 2 * kHalf;
    }
    for (; i < end; ++i, ++hashed) {
      st = h.Roll(st, c[i], c[i - W]);
      if (i + 1 >= min && h.Cut(st)) return i + 1;
    }
    return 0;
  }

  ByteSource src_;
  size_t min_, max_;
  Hash h_;
  bool done_ = false;
};

// The Rabin splitter. Where a chunk ends depends only on the bytes from its start, so the cut
// points of bytes read ahead can be found before the caller asks for their chunks, and the
// state at any position can be rebuilt from the window of bytes before it (see RollingSplitter
// above), which lets the hash run several lanes side by side (RabinHash::Lanes).
//
// The splitter reads the stream in regions of kRegion bytes (or two chunks of the largest
// size), into two buffers in turn, and finds the cut points of one region as a job on the
// blocking pool while the caller works on the chunks of the region before (hashing them,
// typically), so the scan and the caller's work overlap. The job only reads its region's
// buffer, which nothing writes while it runs; the reader is only called on the caller's thread,
// from NextBytes. If no pool thread has started the job by the time the caller needs its cut
// points, the caller runs it itself (it never waits on a busy pool); the destructor ends or
// waits for the job, so none outlives the splitter. (Buzhash keeps to RollingSplitter: its
// scan is cheap next to the caller's work, and the copies through the larger buffers measured
// slower than the scan they would hide.)
template <class Hash>
class ReadAheadSplitter final : public Splitter {
 public:
  ReadAheadSplitter(std::shared_ptr<Reader> r, size_t min, size_t max, Hash h)
      : r_(std::move(r)),
        min_(min),
        // A largest size of 0 cut every byte on its own before, as 1 does.
        max_(std::max<size_t>(max, 1)),
        region_(std::max(kRegion, 2 * max_)),
        h_(std::move(h)) {}
  ~ReadAheadSplitter() override {
    if (ahead_) {
      ahead_->job.Cancel(0);
      ahead_->job.Wait();
    }
  }

  Result<std::optional<Bytes>> NextBytes() override {
    if (done_) return std::optional<Bytes>();
    if (next_ == cuts_.size()) {
      // Out of cut points: those of the region ahead, or of a region read now.
      Collect();
      if (next_ == cuts_.size()) {
        // Nothing decided: the end of the stream, or a read error before the next cut.
        done_ = true;
        if (err_) return std::unexpected(*err_);
        return std::optional<Bytes>();
      }
      StartAhead();
    }
    const size_t n = cuts_[next_++];
    const uint8_t* at = buf_[cur_].get() + pos_;
    pos_ += n;
    return std::optional<Bytes>(Bytes(at, at + n));
  }
  Reader& GetReader() override { return *r_; }

  // What follows a region's bytes: more bytes, the end of the stream, or a read error.
  enum class Next { kMore, kEnd, kError };

  // Cuts the bytes [0, len) into chunks from the first byte on, appending their sizes to
  // `cuts`, and returns how many bytes they hold. At the end of the stream the last bytes are a
  // chunk too. Before more bytes, the bytes after the last chunk (fewer than the largest
  // size, as that chunk may end past `len`) are left undecided without scanning them: the next
  // region scans them again from that chunk's start. Before a read error they are scanned
  // for the chunks that end before it.
  size_t Cuts(const uint8_t* data, size_t len, Next next, std::vector<size_t>& cuts) const {
    size_t at = 0;
    while (at < len && (next != Next::kMore || len - at >= max_)) {
      const size_t avail = std::min(len - at, max_);
      size_t n = FindCut(data + at, avail);
      if (n == 0) {
        if (avail < max_ && next != Next::kEnd) break;
        n = avail;  // no cut up to the largest size, or the stream's end
      }
      cuts.push_back(n);
      at += n;
    }
    return at;
  }

 private:
  static constexpr size_t kRegion = size_t{2} << 20;
  // A region smaller than this at the end of the stream is scanned by the caller when it needs
  // it: handing it over would cost more than it saves.
  static constexpr size_t kMinAhead = 64 << 10;
  // What a buffer holds before the stream shows it needs a region's worth.
  static constexpr size_t kFirstBuffer = 64 << 10;

  // The cut points of the region in the other buffer, found on the blocking pool or by the
  // caller.
  struct Ahead {
    const ReadAheadSplitter* s = nullptr;
    const uint8_t* data = nullptr;
    size_t len = 0;
    Next next = Next::kEnd;
    std::vector<size_t> cuts;
    concurrency::ClaimedJob<size_t> job;
    void Run() {
      job.Run([this] { return s->Cuts(data, len, next, cuts); });
    }
  };

  bool AtEnd() const { return eof_ || err_.has_value(); }

  // Takes the cut points of the region ahead (found here now if no pool thread has started on
  // them) and makes its buffer the current one.
  void Collect() {
    if (!ahead_) ahead_ = ReadAhead();
    cuts_.clear();
    next_ = 0;
    ahead_->Run();
    decided_ = ahead_->job.Wait();
    cuts_.swap(ahead_->cuts);
    ahead_.reset();
    cur_ ^= 1;
    pos_ = 0;
  }

  // Reads the next region and starts the job that finds its cut points.
  void StartAhead() {
    ahead_ = ReadAhead();
    if (ahead_->len == 0 || (ahead_->len < kMinAhead && AtEnd())) return;
    TryPostBlocking([a = ahead_] { a->Run(); });
  }

  // Fills the other buffer with the current one's undecided bytes (fewer than the largest
  // size), then the stream's next bytes, up to a region's worth or the stream's end or failure
  // (the error waits in err_ until the chunks before it are taken). Never called while a job
  // reads that buffer.
  std::shared_ptr<Ahead> ReadAhead() {
    const int other = cur_ ^ 1;
    size_t len = len_[cur_] - decided_;
    auto a = std::make_shared<Ahead>();
    a->s = this;
    if (len == 0 && AtEnd()) {
      len_[other] = 0;
      return a;  // nothing more: a small stream needs one buffer only
    }
    // A buffer starts small and takes a region's worth once the stream goes on past it, so
    // that a short stream (most files) costs no region-sized allocation. (A small buffer only
    // ever gets back fewer bytes than it held, but its room is checked all the same.)
    if (!buf_[other] || cap_[other] < len) {
      cap_[other] = std::min(region_, std::max(kFirstBuffer, len));
      buf_[other].reset(new uint8_t[cap_[other]]);
    }
    uint8_t* to = buf_[other].get();
    if (len != 0) std::memcpy(to, buf_[cur_].get() + decided_, len);
    while (!AtEnd() && len < region_) {
      if (len == cap_[other]) {
        std::unique_ptr<uint8_t[]> grown(new uint8_t[region_]);
        std::memcpy(grown.get(), to, len);
        buf_[other] = std::move(grown);
        cap_[other] = region_;
        to = buf_[other].get();
      }
      auto n = r_->Read(std::span<uint8_t>(to + len, cap_[other] - len));
      if (!n) {
        err_ = n.error();
      } else if (*n == 0) {
        eof_ = true;
      } else {
        len += *n;
      }
    }
    len_[other] = len;
    a->data = to;
    a->len = len;
    a->next = eof_ ? Next::kEnd : err_ ? Next::kError : Next::kMore;
    return a;
  }

  // The first chunk size at which a cut is allowed in the chunk's bytes [0, end) (size >= min
  // and the hash says so), or 0.
  size_t FindCut(const uint8_t* c, size_t end) const {
    constexpr size_t W = Hash::kWindow;
    // The members as locals, as in RollingSplitter::scan.
    const Hash& h = h_;
    const size_t min = min_;
    const size_t hashStart = std::min(min > W ? min - W : 0, max_ - 1);
    if (end <= hashStart) return 0;
    typename Hash::State st{};
    size_t i = hashStart;
    // The first window of the chunk's hashed part: nothing leaves yet.
    for (size_t hashed = 0; i < end && hashed < W; ++i, ++hashed) {
      st = h.Warm(st, c[i]);
      if (i + 1 >= min && (Hash::kCutsWhileWarming || hashed + 1 >= W) && h.Cut(st)) {
        return i + 1;
      }
    }
    // Every position from here on is at least `min` (hashing starts a window before it).
    if (i >= min) {
      const size_t cut = h.Lanes(c, i, end, st);
      if (cut != 0) return cut;
    }
    for (; i < end; ++i) {
      st = h.Roll(st, c[i], c[i - W]);
      if (i + 1 >= min && h.Cut(st)) return i + 1;
    }
    return 0;
  }

  const std::shared_ptr<Reader> r_;
  const size_t min_, max_;
  const size_t region_;  // bytes a region holds, and a buffer once it has grown
  const Hash h_;
  // Two buffers of the stream's bytes in turn. The current one holds the chunks cuts_ from
  // next_ on, from pos_ to decided_, then undecided bytes up to len_[cur_]; the other one the
  // region that ahead_ (if any) finds the cut points of. The undecided bytes are carried over
  // to the front of the next region.
  std::unique_ptr<uint8_t[]> buf_[2];
  size_t cap_[2] = {0, 0};  // bytes each buffer holds: kFirstBuffer at first, then region_
  size_t len_[2] = {0, 0};
  int cur_ = 0;
  size_t pos_ = 0, decided_ = 0;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
  std::shared_ptr<Ahead> ahead_;
  bool eof_ = false;
  std::optional<Error> err_;  // the read error that follows the bytes read
  bool done_ = false;
};

// Rabin fingerprints: the window's bytes read as a polynomial over GF(2), reduced modulo an
// irreducible polynomial of degree 53; a chunk ends where the fingerprint modulo the average
// size is avg - 1.
//
// Everything here is linear over GF(2): appending a byte to fp ^ x gives the same as appending
// it to fp, xored with x appended with a zero byte. So the leaving byte's term is applied after
// the append (out2_ holds it already shifted by one byte), and the one look-up that depends on
// the state (mod_[fp >> 45]) comes last: the chain from one state to the next is a shift, that
// load and one xor; the input and leaving bytes' terms are ready by then.
class RabinHash {
 public:
  static constexpr uint64_t kPoly = 0x3DA3358B4DC173ull;
  static constexpr int kDeg = 53;
  static constexpr size_t kWindow = 64;
  // A window of zero bytes has fingerprint 0, so a cut may be considered before it is full.
  static constexpr bool kCutsWhileWarming = true;
  using State = uint64_t;

  explicit RabinHash(uint64_t avg) : avg_(avg), mask_((avg & (avg - 1)) == 0 ? avg - 1 : 0) {
    std::memcpy(mod_, Shared().mod.data(), sizeof mod_);
    std::memcpy(out2_, Shared().out2.data(), sizeof out2_);
  }
  State Warm(State fp, uint8_t in) const { return Append(fp, in); }
  State Roll(State fp, uint8_t in, uint8_t out) const {
    uint64_t rest = (fp << 8) ^ in ^ out2_[out];
    // The compiler would reassociate the xors and put the state's look-up in the middle of
    // them, a cycle more on the chain; an empty asm makes `rest` a value it cannot look into.
    asm("" : "+r"(rest));
    return rest ^ mod_[fp >> (kDeg - 8)];
  }
  // A power-of-two average (the default) takes the remainder by a mask instead of a division.
  bool Cut(State fp) const { return mask_ ? (fp & mask_) == mask_ : fp % avg_ == avg_ - 1; }

  // Rolls whole groups of kLanes lanes of kLane bytes from `i`, while they fit before `end`:
  // `i` has a full window behind it and every position from it on may cut. Advances `i` and
  // `st` past the groups rolled and returns the first chunk size that cuts, or 0 (then `i` is
  // less than a group before `end`). Four chains measured fastest (two are bound by the chain,
  // more by the look-ups); a lane length off a multiple of 4096 keeps the lanes' loads from
  // aliasing each other in the load-store queue.
  size_t Lanes(const uint8_t* c, size_t& i, size_t end, State& st) const {
    // Tested before LanesOf sets up its block buffer, which short chunks never need (in the
    // sanitizer builds every call marks and clears the buffer's 8 KiB).
    if (end - i < kLanes * kLane) return 0;
    if (mask_ != 0 && mask_ <= UINT32_MAX) return LanesOf<uint32_t>(c, i, end, st);
    return LanesOf<uint64_t>(c, i, end, st);
  }

 private:
  static constexpr int kLanes = 4;
  static constexpr size_t kLane = 3584;
  static constexpr size_t kBlock = 256;
  static_assert(kLane % kBlock == 0 && kLane >= kWindow);

  // The lanes' states are written to a block buffer and tested for cuts a block at a time,
  // which keeps the compare and its branch out of the chains. With a mask of at most 32 bits
  // the low half of the state decides, and the test runs over 32-bit words.
  template <class Key>
  size_t LanesOf(const uint8_t* c, size_t& i, size_t end, State& st) const {
    alignas(64) Key keys[kLanes][kBlock];
    while (end - i >= kLanes * kLane) {
      // Where each lane's next block starts; the bytes that leave are a window before, at
      // negative offsets (every lane starts at least a window into the chunk).
      const uint8_t* p[kLanes];
      State s[kLanes];
      for (int j = 0; j < kLanes; ++j) {
        p[j] = c + i + j * kLane;
        s[j] = 0;
      }
      s[0] = st;
      for (size_t k = 0; k < kWindow; ++k) {
#pragma GCC unroll 8
        for (int j = 1; j < kLanes; ++j) s[j] = Append(s[j], p[j][Back(k)]);
      }
      size_t cut[kLanes] = {};
      for (size_t blk = 0; blk < kLane; blk += kBlock) {
        for (size_t k = 0; k < kBlock; ++k) {
          // Unrolled, so that the lanes' states and pointers live in registers.
#pragma GCC unroll 8
          for (int j = 0; j < kLanes; ++j) {
            s[j] = Roll(s[j], p[j][k], p[j][Back(k)]);
            keys[j][k] = static_cast<Key>(s[j]);
          }
        }
        for (int j = 0; j < kLanes; ++j) {
          if (cut[j] == 0) {
            const size_t k = FirstCut(keys[j]);
            if (k < kBlock) cut[j] = static_cast<size_t>(p[j] - c) + k + 1;
          }
          p[j] += kBlock;
        }
        if (cut[0] != 0) return cut[0];
      }
      for (int j = 1; j < kLanes; ++j) {
        if (cut[j] != 0) return cut[j];
      }
      st = s[kLanes - 1];
      i += kLanes * kLane;
    }
    return 0;
  }

  // The offset of the byte a window before offset k.
  static ptrdiff_t Back(size_t k) {
    return static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(kWindow);
  }

  // The index of the first key in the block that cuts, or kBlock.
  size_t FirstCut(const uint32_t (&keys)[kBlock]) const {
    const uint32_t m = static_cast<uint32_t>(mask_);
    uint32_t any = 0;
    for (size_t k = 0; k < kBlock; ++k) any |= static_cast<uint32_t>((keys[k] & m) == m);
    if (any == 0) return kBlock;
    size_t k = 0;
    while ((keys[k] & m) != m) ++k;
    return k;
  }
  size_t FirstCut(const uint64_t (&keys)[kBlock]) const {
    size_t k = 0;
    while (k < kBlock && !Cut(keys[k])) ++k;
    return k;
  }

  static uint64_t Mod(uint64_t x) {
    for (int d = 63; d >= kDeg; --d) {
      if (x & (uint64_t{1} << d)) x ^= kPoly << (d - kDeg);
    }
    return x;
  }
  uint64_t Append(uint64_t h, uint8_t b) const { return AppendWith(mod_, h, b); }
  static uint64_t AppendWith(const uint64_t* mod, uint64_t h, uint8_t b) {
    return ((h << 8) | b) ^ mod[h >> (kDeg - 8)];
  }

  // The look-up tables depend on the polynomial only: built once (some 16,000 appends) and
  // copied into each splitter's hash, instead of built for each one.
  struct Tables {
    std::array<uint64_t, 256> mod{}, out2{};
    Tables() {
      for (uint64_t t = 0; t < 256; ++t) mod[t] = Mod(t << kDeg) ^ (t << kDeg);
      auto append = [this](uint64_t h, uint8_t b) { return AppendWith(mod.data(), h, b); };
      for (uint64_t b = 0; b < 256; ++b) {
        uint64_t h = append(0, static_cast<uint8_t>(b));
        for (size_t i = 0; i + 1 < kWindow; ++i) h = append(h, 0);
        out2[b] = append(h, 0);
      }
    }
  };
  static const Tables& Shared() {
    static const Tables t;
    return t;
  }

  uint64_t avg_;
  uint64_t mask_;
  // Plain arrays: the state's index (fp >> 45) is below 256 only because fp has 53 bits, which
  // the checked builds' bounds test on a std::array cannot know, and that test kept Roll from
  // being inlined there.
  uint64_t mod_[256], out2_[256];
};

// Buzhash: a cyclic polynomial over a 32-byte window with a fixed table of 256 random words; a
// chunk ends where the low 17 bits are zero, once the window is full.
class BuzHash {
 public:
  static constexpr size_t kWindow = 32;
  static constexpr bool kCutsWhileWarming = false;
  using State = uint32_t;

  BuzHash() {
    uint64_t s = 0x9e3779b97f4a7c15ull;  // SplitMix64: a fixed table, the same every run
    for (auto& t : table_) {
      s += 0x9e3779b97f4a7c15ull;
      uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      t = static_cast<uint32_t>(z ^ (z >> 31));
    }
  }
  State Warm(State h, uint8_t in) const { return Rotl(h, 1) ^ table_[in]; }
  // The leaving byte went in a window ago and has been turned a full 32 bits since.
  State Roll(State h, uint8_t in, uint8_t out) const {
    return Rotl(h, 1) ^ table_[in] ^ Rotl(table_[out], kWindow % 32);
  }
  bool Cut(State h) const { return (h & ((1u << 17) - 1)) == 0; }

 private:
  static uint32_t Rotl(uint32_t x, unsigned r) { return r == 0 ? x : (x << r) | (x >> (32 - r)); }
  std::array<uint32_t, 256> table_{};
};

// Numbers as the configuration writes them; the error is the integer parser's.
Result<int64_t> Atoi(std::string_view s) {
  auto v = gotext::ParseInt(s, 10, 64);
  if (!v) {
    std::string t = v.error().Text();
    if (t.starts_with("strconv.ParseInt")) t.replace(0, 16, "strconv.Atoi");
    return Err(t);
  }
  return v;
}

Result<void> CheckMax(int64_t v) {
  if (v > kMaxChunkSize) {
    return Err(fmt::format("chunker parameters may not exceed the maximum chunk size of {}",
                           kMaxChunkSize));
  }
  return {};
}

Result<std::unique_ptr<Splitter>> ParseRabin(std::shared_ptr<Reader> r, std::string_view spec) {
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = spec.find('-', i);
    parts.push_back(spec.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  auto number = [](std::string_view part, std::string_view label) -> Result<int64_t> {
    size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      if (part.substr(0, colon) != label) {
        return Err(fmt::format("incorrect format: label must be {}", label));
      }
      part = part.substr(colon + 1);
    }
    return Atoi(part);
  };
  int64_t min, avg, max;
  if (parts.size() == 1) {
    avg = kDefaultBlockSize;
    min = avg / 3;
    max = avg + avg / 2;
  } else if (parts.size() == 2) {
    auto a = number(parts[1], "avg");
    if (!a) return std::unexpected(a.error());
    avg = *a;
    min = avg / 3;
    max = avg + avg / 2;
  } else if (parts.size() == 4) {
    auto mn = number(parts[1], "min");
    if (!mn) return std::unexpected(mn.error());
    auto a = number(parts[2], "avg");
    if (!a) return std::unexpected(a.error());
    auto mx = number(parts[3], "max");
    if (!mx) return std::unexpected(mx.error());
    min = *mn;
    avg = *a;
    max = *mx;
  } else {
    return Err("incorrect format (expected 'rabin-[min]-[avg]-[max]')");
  }
  if (min < 16) return Err("rabin min must be greater than 16");
  if (min >= avg) return Err("incorrect format: rabin-min must be smaller than rabin-avg");
  if (avg >= max) return Err("incorrect format: rabin-avg must be smaller than rabin-max");
  if (auto ok = CheckMax(max); !ok) return std::unexpected(ok.error());
  return NewRabinMinMax(std::move(r), min, avg, max);
}

}  // namespace

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err(std::string("read: ") + std::strerror(errno));
  }
}

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n == 0) return n;
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::unique_ptr<Splitter> NewSizeSplitter(std::shared_ptr<Reader> r, int64_t size) {
  return std::make_unique<SizeSplitter>(std::move(r), static_cast<size_t>(size));
}

std::unique_ptr<Splitter> NewRabinMinMax(std::shared_ptr<Reader> r, int64_t min, int64_t avg,
                                         int64_t max) {
  return std::make_unique<ReadAheadSplitter<RabinHash>>(
      std::move(r), static_cast<size_t>(min), static_cast<size_t>(max),
      RabinHash(static_cast<uint64_t>(avg)));
}

std::unique_ptr<Splitter> NewBuzhash(std::shared_ptr<Reader> r) {
  return std::make_unique<RollingSplitter<BuzHash>>(std::move(r), 128 << 10, 512 << 10,
                                                    BuzHash());
}

Result<std::unique_ptr<Splitter>> FromString(std::shared_ptr<Reader> r, std::string_view spec) {
  if (spec.empty() || spec == "default") return NewSizeSplitter(std::move(r), kDefaultBlockSize);
  if (spec.starts_with("size-")) {
    auto n = Atoi(spec.substr(5));
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return Err("chunker size must be greater than 0");
    if (auto ok = CheckMax(*n); !ok) return std::unexpected(ok.error());
    return NewSizeSplitter(std::move(r), *n);
  }
  if (spec == "rabin" || spec.starts_with("rabin-")) return ParseRabin(std::move(r), spec);
  if (spec == "buzhash") return NewBuzhash(std::move(r));
  return Err(fmt::format("unrecognized chunker option: {}", spec));
}

}  // namespace platform::chunker
