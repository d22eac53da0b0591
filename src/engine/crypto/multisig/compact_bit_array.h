// CompactBitArray: a bit array stored 8 bits per byte, first bit in the most significant bit
// of the first byte, with the count of bits used in the last byte (0 meaning all 8). An absent
// array is std::nullopt where records hold one. Not thread-safe: one owner at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::multisig {

class CompactBitArray {
 public:
  uint8_t ExtraBitsStored = 0;
  platform::Bytes Elems;

  int Size() const;
  bool GetIndex(int i) const;
  // Sets or clears bit i; false (and no change) when i is outside the array.
  bool SetIndex(int i, bool v);
  // Set bits among positions 0 .. index-1.
  int NumTrueBitsBefore(int index) const;
  CompactBitArray Copy() const { return *this; }
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  // "x" for a set bit, "_" for a clear one, as a JSON string.
  platform::Result<std::string> MarshalJSON() const;
  // null or a string of "x" and "_"; anything else fails and leaves the array unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view text);
  // The varint bit count followed by Elems; "null" for an empty array.
  platform::Bytes CompactMarshal() const;

  bool operator==(const CompactBitArray&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CompactBitArray",
                     a::Field(1, "extra_bits", &CompactBitArray::ExtraBitsStored),
                     a::Field(2, "bits", &CompactBitArray::Elems));
  }
};

// Absent (nullopt) when bits <= 0.
std::optional<CompactBitArray> NewCompactBitArray(int bits);

// The text forms of a possibly absent array ("nil-BitArray" / JSON null when absent).
std::string StringIndented(const std::optional<CompactBitArray>& ba, std::string_view indent);

}  // namespace engine::crypto::multisig
