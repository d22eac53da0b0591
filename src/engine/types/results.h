// The part of each transaction's delivery result that a block commits to (code and data), and
// the Merkle root over a block's results that becomes the next header's last-results hash.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/libs/bytes/hex_bytes.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"

namespace engine::types {

struct ABCIResult {
  uint32_t Code = 0;
  libs::bytes::HexBytes Data;

  // The bare Amino encoding: field 1 code, field 2 data, zero values left out.
  platform::Bytes Bytes() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ABCIResult", a::Field(1, "code", &ABCIResult::Code),
                     a::Field(2, "data", &ABCIResult::Data));
  }
};

using ABCIResults = std::vector<ABCIResult>;

// Merkle root over Bytes of each result; empty for no results.
platform::Bytes ABCIResultsHash(const ABCIResults& results);

}  // namespace engine::types
