// Block parts and part sets. A block's length-prefixed encoding is cut into parts of at most
// BlockPartSizeBytes; a Merkle tree over the parts gives the part-set hash, and every part
// carries its proof, so a receiver that knows (total, hash) checks each part alone, in any
// order, from any peer.
//
// A PartSet is shared between the threads that receive parts and those that read the set:
// AddPart, GetPart, BitArray, StringShort and MarshalJSON take the set's mutex; Total and Hash
// are fixed at creation; Count and IsComplete read an atomic counter without the mutex (a
// reader may see the count from just before a concurrent addition).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/libs/bits/bit_array.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "platform/amino/fields.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::types {

inline constexpr int64_t kBlockPartSizeBytes = 65536;

struct Part {
  int64_t Index = 0;
  libs::bytes::HexBytes Bytes;
  crypto::merkle::SimpleProof Proof;

  // Index not negative, at most kBlockPartSizeBytes bytes, a well-formed proof.
  platform::Result<void> ValidateBasic() const;
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Part", a::Field(1, "index", &Part::Index),
                     a::Field(2, "bytes", &Part::Bytes), a::Field(3, "proof", &Part::Proof));
  }
};

using PartPtr = std::shared_ptr<const Part>;

// Error values of AddPart, compared by identity of their texts.
const platform::Error& ErrPartSetUnexpectedIndex();
const platform::Error& ErrPartSetInvalidProof();

// Reads the bytes of a complete set's parts one after the other as one stream.
class PartSetReader {
 public:
  explicit PartSetReader(std::vector<PartPtr> parts);
  struct ReadResult {
    size_t n = 0;
    bool eof = false;  // the parts ran out before the buffer was filled
  };
  ReadResult Read(std::span<uint8_t> buf);

 private:
  std::vector<PartPtr> parts_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

class PartSet {
 public:
  // A complete set cut from `data` (not empty) in parts of `partSize` (> 0) bytes.
  static std::shared_ptr<PartSet> NewFromData(platform::ByteView data, int64_t partSize);
  // An empty set expecting `total` parts under the root `hash`.
  static std::shared_ptr<PartSet> NewFromHeader(int64_t total, platform::ByteView hash);

  int64_t Total() const { return total_; }
  const platform::Bytes& Hash() const { return hash_; }
  bool HashesTo(platform::ByteView hash) const;
  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  bool IsComplete() const { return Count() == total_; }
  // A copy of the held-parts bit array (null for a set of 0 parts).
  libs::bits::BitArrayPtr BitArray() const;

  // (true, ok) when the part was new and proven; (false, ok) when the index is already held;
  // (false, ErrPartSetUnexpectedIndex) for an index not below Total; (false,
  // ErrPartSetInvalidProof) when the proof does not lead to Hash. A refused part changes
  // nothing. The caller has run Part::ValidateBasic, so the index is not negative.
  platform::Result<bool> AddPart(PartPtr part);
  // The part held at index (0..Total-1), or null.
  PartPtr GetPart(int64_t index) const;
  // A reader over all parts; raises platform::Panic on an incomplete set.
  PartSetReader GetReader() const;
  // "(count of total)".
  std::string StringShort() const;
  // {"count/total":"c/t","parts_bit_array":"x_..."}
  std::string MarshalJSON() const;

 private:
  PartSet(int64_t total, platform::Bytes hash);

  const int64_t total_;
  const platform::Bytes hash_;
  mutable platform::concurrency::Mutex mu_;
  std::vector<PartPtr> parts_ GUARDED_BY(mu_);
  libs::bits::BitArrayPtr partsBitArray_ GUARDED_BY(mu_);
  std::atomic<int64_t> count_{0};
};

// Null-tolerant forms.
std::string PartSetStringShort(const PartSet* ps);
std::string PartSetMarshalJSON(const PartSet* ps);

}  // namespace engine::types
