// BitArray: a fixed-length set of small integers (who voted, which block parts are held, what a
// peer is known to have), safe to share between threads.
//
// An array of 0 bits is represented by its absence: NewBitArray(0) is null, and the free
// functions below accept a null array with the results the engine expects of one (size 0,
// empty, full, nothing to pick). Member functions need a present array; their `other` argument
// may be null.
//
// Every operation holds the array's own mutex for its whole run. Two-array operations hold both
// mutexes, taken in a fixed order (by address) so that two arrays combined in opposite orders
// at once cannot deadlock; an array combined with itself takes its mutex once. Results of
// Copy, Or, And, Not and Sub are new arrays owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::libs::bits {

class BitArray;
using BitArrayPtr = std::shared_ptr<BitArray>;

// The binary record of an array: number of bits (field 1) and the 64-bit words (field 2).
struct BitArrayRecord {
  int64_t Bits = 0;
  std::vector<uint64_t> Elems;
};

class BitArray {
 public:
  // An array of `bits` clear bits; callers use NewBitArray, which answers null for bits <= 0.
  explicit BitArray(int64_t bits);
  BitArray(const BitArray&) = delete;
  BitArray& operator=(const BitArray&) = delete;

  int64_t Size() const;
  // Bit i; false when i >= Size. i must not be negative.
  bool GetIndex(int64_t i) const;
  // Sets or clears bit i; false (and no change) when i >= Size.
  bool SetIndex(int64_t i, bool v);
  BitArrayPtr Copy() const;
  // Union; the result has the longer length and holds b's words merged into a's first ones.
  BitArrayPtr Or(const BitArray* other) const;
  // Intersection over the shorter length; null when other is null.
  BitArrayPtr And(const BitArray* other) const;
  // Complement of every word, the unused high bits of the last word included.
  BitArrayPtr Not() const;
  // Bits in this array but not in other; null when other is null.
  BitArrayPtr Sub(const BitArray* other) const;
  bool IsEmpty() const;
  bool IsFull() const;
  // A uniformly chosen set bit, or nothing when no bit is set.
  std::optional<int64_t> PickRandom() const;
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  // (Size + 7) / 8 bytes, the words written least significant byte first.
  std::vector<uint8_t> Bytes() const;
  // Copies the first min(word counts) words of other into this array; Size unchanged.
  void Update(const BitArray* other);

  // The JSON form: a quoted run of "x" (set) and "_" (clear).
  std::string MarshalJSON() const;
  // Reads null (0 bits) or a quoted run of "x" and "_"; anything else fails with the pattern
  // message and leaves the array unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view text);

  // The binary record (Amino fields 1 and 2), and the array a decoded record stands for.
  BitArrayRecord ToRecord() const;
  static platform::Result<BitArrayPtr> FromRecord(const BitArrayRecord& r);

 private:
  BitArray() = default;
  std::string StringLocked(std::string_view indent) const REQUIRES(mu_);
  bool GetLocked(int64_t i) const REQUIRES(mu_);

  mutable platform::concurrency::Mutex mu_;
  int64_t bits_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> elems_ GUARDED_BY(mu_);
};

// An array of `bits` clear bits, or null when bits <= 0.
BitArrayPtr NewBitArray(int64_t bits);

// Null-tolerant forms of the operations.
int64_t Size(const BitArray* a);
bool GetIndex(const BitArray* a, int64_t i);
bool SetIndex(BitArray* a, int64_t i, bool v);
BitArrayPtr Copy(const BitArray* a);
// A copy of b when a is null (null when both are).
BitArrayPtr Or(const BitArray* a, const BitArray* b);
BitArrayPtr And(const BitArray* a, const BitArray* b);
BitArrayPtr Not(const BitArray* a);
BitArrayPtr Sub(const BitArray* a, const BitArray* b);
bool IsEmpty(const BitArray* a);
bool IsFull(const BitArray* a);
std::optional<int64_t> PickRandom(const BitArray* a);
// "nil-BitArray" for a null array.
std::string String(const BitArray* a);
std::string StringIndented(const BitArray* a, std::string_view indent);
// "null" for a null array.
std::string MarshalJSON(const BitArray* a);
// Reads the JSON form into a new array (a present array of 0 bits for null).
platform::Result<BitArrayPtr> BitArrayFromJSON(std::string_view text);

}  // namespace engine::libs::bits
