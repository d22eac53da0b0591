#include "platform/chunker/chunker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Buffered reading for the content-defined splitters: they look at the bytes in place and take
// as many as they decide to.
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
  size_t scan(const Bytes& c, size_t from, size_t& hashed, typename Hash::State& st) const {
    constexpr size_t W = Hash::kWindow;
    const size_t end = c.size();
    size_t i = from;
    // The first window of the chunk's hashed part: nothing leaves yet.
    for (; i < end && hashed < W; ++i, ++hashed) {
      st = h_.Warm(st, c[i]);
      if (i + 1 >= min_ && (Hash::kCutsWhileWarming || hashed + 1 >= W) && h_.Cut(st)) {
        return i + 1;
      }
    }
    // Two halves of kHalf bytes side by side while there is room for both; every position
    // here is at least `min` (hashing starts a window before it). (Four lanes measured no
    // faster than two.)
    constexpr size_t kHalf = 4096;
    while (i >= min_ && end - i >= 2 * kHalf) {
      typename Hash::State a = st, b{};
      const size_t mid = i + kHalf;
      for (size_t k = mid - W; k < mid; ++k) b = h_.Warm(b, c[k]);
      size_t cutA = 0, cutB = 0;
      for (size_t k = 0; k < kHalf; ++k) {
        a = h_.Roll(a, c[i + k], c[i + k - W]);
        b = h_.Roll(b, c[mid + k], c[mid + k - W]);
        if (cutA == 0 && h_.Cut(a)) cutA = i + k + 1;
        if (cutB == 0 && h_.Cut(b)) cutB = mid + k + 1;
      }
      if (cutA != 0) return cutA;
      if (cutB != 0) return cutB;
      st = b;
      i += 2 * kHalf;
      hashed += 2 * kHalf;
    }
    for (; i < end; ++i, ++hashed) {
      st = h_.Roll(st, c[i], c[i - W]);
      if (i + 1 >= min_ && h_.Cut(st)) return i + 1;
    }
    return 0;
  }

  ByteSource src_;
  size_t min_, max_;
  Hash h_;
  bool done_ = false;
};

// Rabin fingerprints: the window's bytes read as a polynomial over GF(2), reduced modulo an
// irreducible polynomial of degree 53; a chunk ends where the fingerprint modulo the average
// size is avg - 1.
class RabinHash {
 public:
  static constexpr uint64_t kPoly = 0x3DA3358B4DC173ull;
  static constexpr int kDeg = 53;
  static constexpr size_t kWindow = 64;
  // A window of zero bytes has fingerprint 0, so a cut may be considered before it is full.
  static constexpr bool kCutsWhileWarming = true;
  using State = uint64_t;

  explicit RabinHash(uint64_t avg) : avg_(avg), mask_((avg & (avg - 1)) == 0 ? avg - 1 : 0) {
    for (uint64_t t = 0; t < 256; ++t) mod_[t] = Mod(t << kDeg) ^ (t << kDeg);
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t h = Append(0, static_cast<uint8_t>(b));
      for (size_t i = 0; i + 1 < kWindow; ++i) h = Append(h, 0);
      out_[b] = h;
    }
  }
  State Warm(State fp, uint8_t in) const { return Append(fp, in); }
  State Roll(State fp, uint8_t in, uint8_t out) const { return Append(fp ^ out_[out], in); }
  // A power-of-two average (the default) takes the remainder by a mask instead of a division.
  bool Cut(State fp) const { return mask_ ? (fp & mask_) == mask_ : fp % avg_ == avg_ - 1; }

 private:
  static uint64_t Mod(uint64_t x) {
    for (int d = 63; d >= kDeg; --d) {
      if (x & (uint64_t{1} << d)) x ^= kPoly << (d - kDeg);
    }
    return x;
  }
  uint64_t Append(uint64_t h, uint8_t b) const {
    return ((h << 8) | b) ^ mod_[h >> (kDeg - 8)];
  }

  uint64_t avg_;
  uint64_t mask_;
  std::array<uint64_t, 256> mod_{}, out_{};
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
  return std::make_unique<RollingSplitter<RabinHash>>(std::move(r), static_cast<size_t>(min),
                                                      static_cast<size_t>(max),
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
