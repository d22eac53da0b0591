#include "engine/libs/bits/bit_array.h"

#include <algorithm>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/gotext/strconv.h"

namespace engine::libs::bits {

namespace {

using platform::concurrency::Mutex;
using platform::concurrency::ScopedLock;

int64_t NumWords(int64_t bits) { return (bits + 63) / 64; }

// Locks two arrays' mutexes in address order; one mutex when both are the same array.
class PairLock {
 public:
  PairLock(Mutex& a, Mutex& b) NO_THREAD_SAFETY_ANALYSIS : a_(&a), b_(&b) {
    if (a_ == b_) {
      a_->lock();
    } else {
      std::lock(a_->native(), b_->native());
    }
  }
  ~PairLock() NO_THREAD_SAFETY_ANALYSIS {
    a_->unlock();
    if (b_ != a_) b_->unlock();
  }
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;

 private:
  Mutex* a_;
  Mutex* b_;
};

// A uniform index in [0, n), n > 0, from a generator seeded once from the system source.
int64_t RandomIndex(int64_t n) {
  static Mutex mu;
  static std::mt19937_64 gen GUARDED_BY(mu) = [] {
    uint64_t seed = 0;
    platform::crypto::RandomFill(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  ScopedLock lock(mu);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(gen);
}

constexpr std::string_view kJsonPattern = R"re(\A"([_x]*)"\z)re";

}  // namespace

BitArray::BitArray(int64_t bits) : bits_(bits), elems_(static_cast<size_t>(NumWords(bits))) {}

BitArrayPtr NewBitArray(int64_t bits) {
  if (bits <= 0) return nullptr;
  return std::make_shared<BitArray>(bits);
}

int64_t BitArray::Size() const {
  ScopedLock lock(mu_);
  return bits_;
}

bool BitArray::GetLocked(int64_t i) const {
  if (i >= bits_) return false;
  return (elems_[static_cast<size_t>(i / 64)] & (uint64_t{1} << (i % 64))) != 0;
}

bool BitArray::GetIndex(int64_t i) const {
  ScopedLock lock(mu_);
  return GetLocked(i);
}

bool BitArray::SetIndex(int64_t i, bool v) {
  ScopedLock lock(mu_);
  if (i >= bits_) return false;
  uint64_t& w = elems_[static_cast<size_t>(i / 64)];
  const uint64_t m = uint64_t{1} << (i % 64);
  w = v ? (w | m) : (w & ~m);
  return true;
}

BitArrayPtr BitArray::Copy() const {
  ScopedLock lock(mu_);
  auto c = std::shared_ptr<BitArray>(new BitArray());
  ScopedLock lc(c->mu_);
  c->bits_ = bits_;
  c->elems_ = elems_;
  return c;
}

BitArrayPtr BitArray::Or(const BitArray* other) const {
  if (other == nullptr) return Copy();
  PairLock lock(mu_, other->mu_);
  mu_.AssertHeld();
  other->mu_.AssertHeld();
  auto c = std::shared_ptr<BitArray>(new BitArray(std::max(bits_, other->bits_)));
  ScopedLock lc(c->mu_);
  std::copy(elems_.begin(), elems_.end(), c->elems_.begin());
  const size_t n = std::min(elems_.size(), other->elems_.size());
  for (size_t k = 0; k < n; ++k) c->elems_[k] |= other->elems_[k];
  return c;
}

BitArrayPtr BitArray::And(const BitArray* other) const {
  if (other == nullptr) return nullptr;
  PairLock lock(mu_, other->mu_);
  mu_.AssertHeld();
  other->mu_.AssertHeld();
  auto c = std::shared_ptr<BitArray>(new BitArray(std::min(bits_, other->bits_)));
  ScopedLock lc(c->mu_);
  for (size_t k = 0; k < c->elems_.size(); ++k) c->elems_[k] = elems_[k] & other->elems_[k];
  return c;
}

BitArrayPtr BitArray::Not() const {
  ScopedLock lock(mu_);
  auto c = std::shared_ptr<BitArray>(new BitArray());
  ScopedLock lc(c->mu_);
  c->bits_ = bits_;
  c->elems_.reserve(elems_.size());
  for (uint64_t w : elems_) c->elems_.push_back(~w);
  return c;
}

BitArrayPtr BitArray::Sub(const BitArray* other) const {
  if (other == nullptr) return nullptr;
  PairLock lock(mu_, other->mu_);
  mu_.AssertHeld();
  other->mu_.AssertHeld();
  auto c = std::shared_ptr<BitArray>(new BitArray());
  ScopedLock lc(c->mu_);
  c->bits_ = bits_;
  c->elems_ = elems_;
  const size_t n = std::min(elems_.size(), other->elems_.size());
  for (size_t k = 0; k < n; ++k) c->elems_[k] &= ~other->elems_[k];
  return c;
}

bool BitArray::IsEmpty() const {
  ScopedLock lock(mu_);
  return std::all_of(elems_.begin(), elems_.end(), [](uint64_t w) { return w == 0; });
}

bool BitArray::IsFull() const {
  ScopedLock lock(mu_);
  if (bits_ == 0) return true;
  for (size_t k = 0; k + 1 < elems_.size(); ++k) {
    if (elems_[k] != ~uint64_t{0}) return false;
  }
  const int64_t last_bits = ((bits_ + 63) % 64) + 1;
  const uint64_t mask = last_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << last_bits) - 1;
  return (elems_.back() & mask) == mask;
}

std::optional<int64_t> BitArray::PickRandom() const {
  std::vector<int64_t> set;
  {
    ScopedLock lock(mu_);
    for (int64_t i = 0; i < bits_; ++i) {
      if (GetLocked(i)) set.push_back(i);
    }
  }
  if (set.empty()) return std::nullopt;
  return set[static_cast<size_t>(RandomIndex(static_cast<int64_t>(set.size())))];
}

std::string BitArray::StringLocked(std::string_view indent) const {
  std::vector<std::string> lines;
  std::string line;
  for (int64_t i = 0; i < bits_; ++i) {
    line += GetLocked(i) ? 'x' : '_';
    if (i % 100 == 99) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (i % 10 == 9) line += indent;
    if (i % 50 == 49) line += indent;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return fmt::format("BA{{{}:{}}}", bits_, fmt::join(lines, indent));
}

std::string BitArray::StringIndented(std::string_view indent) const {
  ScopedLock lock(mu_);
  return StringLocked(indent);
}

std::vector<uint8_t> BitArray::Bytes() const {
  ScopedLock lock(mu_);
  std::vector<uint8_t> out;
  out.reserve(elems_.size() * 8);
  for (uint64_t w : elems_) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  out.resize(static_cast<size_t>((bits_ + 7) / 8));
  return out;
}

void BitArray::Update(const BitArray* other) {
  if (other == nullptr) return;
  PairLock lock(mu_, other->mu_);
  mu_.AssertHeld();
  other->mu_.AssertHeld();
  const size_t n = std::min(elems_.size(), other->elems_.size());
  std::copy_n(other->elems_.begin(), n, elems_.begin());
}

std::string BitArray::MarshalJSON() const {
  ScopedLock lock(mu_);
  std::string s = "\"";
  for (int64_t i = 0; i < bits_; ++i) s += GetLocked(i) ? 'x' : '_';
  s += '"';
  return s;
}

platform::Result<void> BitArray::UnmarshalJSON(std::string_view text) {
  if (text == "null") {
    ScopedLock lock(mu_);
    bits_ = 0;
    elems_.clear();
    return {};
  }
  const bool ok = text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
                  std::all_of(text.begin() + 1, text.end() - 1,
                              [](char ch) { return ch == 'x' || ch == '_'; });
  if (!ok) {
    return platform::Err(
        fmt::format("bitArray in JSON should be a string of format {} but got {}",
                    platform::gotext::Quote(kJsonPattern), text));
  }
  const std::string_view run = text.substr(1, text.size() - 2);
  const auto n = static_cast<int64_t>(run.size());
  std::vector<uint64_t> elems(static_cast<size_t>(NumWords(n)));
  for (int64_t i = 0; i < n; ++i) {
    if (run[static_cast<size_t>(i)] == 'x') elems[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64);
  }
  ScopedLock lock(mu_);
  bits_ = n;
  elems_ = std::move(elems);
  return {};
}

BitArrayRecord BitArray::ToRecord() const {
  ScopedLock lock(mu_);
  return BitArrayRecord{bits_, elems_};
}

platform::Result<BitArrayPtr> BitArray::FromRecord(const BitArrayRecord& r) {
  if (r.Bits < 0) return platform::Err(fmt::format("negative bit count {}", r.Bits));
  if (static_cast<int64_t>(r.Elems.size()) != NumWords(r.Bits)) {
    return platform::Err(fmt::format("bit array of {} bits needs {} words, got {}", r.Bits,
                                     NumWords(r.Bits), r.Elems.size()));
  }
  if (r.Bits == 0) return BitArrayPtr(nullptr);
  auto c = std::shared_ptr<BitArray>(new BitArray());
  ScopedLock lc(c->mu_);
  c->bits_ = r.Bits;
  c->elems_ = r.Elems;
  return c;
}

int64_t Size(const BitArray* a) { return a ? a->Size() : 0; }
bool GetIndex(const BitArray* a, int64_t i) { return a ? a->GetIndex(i) : false; }
bool SetIndex(BitArray* a, int64_t i, bool v) { return a ? a->SetIndex(i, v) : false; }
BitArrayPtr Copy(const BitArray* a) { return a ? a->Copy() : nullptr; }
BitArrayPtr Or(const BitArray* a, const BitArray* b) {
  if (a == nullptr) return b ? b->Copy() : nullptr;
  return a->Or(b);
}
BitArrayPtr And(const BitArray* a, const BitArray* b) { return a ? a->And(b) : nullptr; }
BitArrayPtr Not(const BitArray* a) { return a ? a->Not() : nullptr; }
BitArrayPtr Sub(const BitArray* a, const BitArray* b) { return a ? a->Sub(b) : nullptr; }
bool IsEmpty(const BitArray* a) { return a ? a->IsEmpty() : true; }
bool IsFull(const BitArray* a) { return a ? a->IsFull() : true; }
std::optional<int64_t> PickRandom(const BitArray* a) {
  return a ? a->PickRandom() : std::nullopt;
}
std::string String(const BitArray* a) { return a ? a->String() : "nil-BitArray"; }
std::string StringIndented(const BitArray* a, std::string_view indent) {
  return a ? a->StringIndented(indent) : "nil-BitArray";
}
std::string MarshalJSON(const BitArray* a) { return a ? a->MarshalJSON() : "null"; }

platform::Result<BitArrayPtr> BitArrayFromJSON(std::string_view text) {
  auto a = std::shared_ptr<BitArray>(new BitArray(0));
  if (auto r = a->UnmarshalJSON(text); !r) return std::unexpected(r.error());
  return a;
}

}  // namespace engine::libs::bits
