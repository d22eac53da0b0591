// Block identifiers: the part-set header (number of parts and Merkle root of a block's parts)
// and the block id (block hash plus part-set header), with the hash size rule. Values; any
// thread may use its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "engine/libs/bytes/hex_bytes.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::types {

using libs::bytes::HexBytes;

// Success for an empty hash or one of 32 bytes; else "expected size to be 32 bytes, got N bytes".
platform::Result<void> ValidateHash(platform::ByteView h);

struct PartSetHeader {
  int64_t Total = 0;
  HexBytes Hash;

  // "total:FINGERPRINT" (the first 6 bytes of the hash, zero-padded).
  std::string String() const;
  bool IsZero() const { return Total == 0 && Hash.empty(); }
  bool Equals(const PartSetHeader& o) const { return Total == o.Total && Hash == o.Hash; }
  platform::Result<void> ValidateBasic() const;
  // The bare Amino encoding: field 1 total, field 2 hash.
  void AppendTo(platform::Bytes& out) const;
};

struct BlockID {
  HexBytes Hash;
  PartSetHeader PartsHeader;

  bool Equals(const BlockID& o) const { return Hash == o.Hash && PartsHeader.Equals(o.PartsHeader); }
  // The tally key: the hash bytes followed by the bare encoding of the part-set header.
  std::string Key() const;
  platform::Result<void> ValidateBasic() const;
  bool IsZero() const { return Hash.empty() && PartsHeader.IsZero(); }
  bool IsComplete() const {
    return Hash.size() == 32 && PartsHeader.Total > 0 && PartsHeader.Hash.size() == 32;
  }
  // "HASH:total:FINGERPRINT".
  std::string String() const;
  // The bare Amino encoding: field 1 hash, field 2 the part-set header.
  void AppendTo(platform::Bytes& out) const;
};

// The first 6 bytes of b, zero-padded, in upper-case hexadecimal (12 digits).
std::string Fingerprint(platform::ByteView b);

}  // namespace engine::types
