// Block identifiers: the part-set header (number of parts and merkle root of a block's parts)
// and the block id (block hash plus part-set header). Both are plain values, copied and never
// shared; the zero block id stands for "no block". `ValidateHash` is the size rule of every hash
// field: empty or exactly 32 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/libs/bytes/hex_bytes.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::types {

// The first 6 bytes of b, zero-padded, in upper-case hexadecimal (12 digits): the short form in
// which records print hashes, addresses and signatures.
std::string Fingerprint(platform::ByteView b);

// Success for an empty hash or one of exactly 32 bytes, else
// "expected size to be 32 bytes, got N bytes".
platform::Result<void> ValidateHash(platform::ByteView h);

struct PartSetHeader {
  int64_t Total = 0;
  libs::bytes::HexBytes Hash;

  static constexpr auto AminoFields() {
    return platform::amino::Fields("types.PartSetHeader",
                                   platform::amino::Field(1, "total", &PartSetHeader::Total),
                                   platform::amino::Field(2, "hash", &PartSetHeader::Hash));
  }

  // "total:FINGERPRINT", the fingerprint being the first 6 bytes of the hash, zero-padded.
  std::string String() const;
  bool IsZero() const { return Total == 0 && Hash.empty(); }
  bool Equals(const PartSetHeader& o) const { return Total == o.Total && Hash == o.Hash; }
  // "negative Total", or the hash's size error wrapped as "Wrong Hash: ...".
  platform::Result<void> ValidateBasic() const;
};

struct BlockID {
  libs::bytes::HexBytes Hash;
  PartSetHeader PartsHeader;

  static constexpr auto AminoFields() {
    return platform::amino::Fields("types.BlockID",
                                   platform::amino::Field(1, "hash", &BlockID::Hash),
                                   platform::amino::Field(2, "parts", &BlockID::PartsHeader));
  }

  bool Equals(const BlockID& o) const {
    return Hash == o.Hash && PartsHeader.Equals(o.PartsHeader);
  }
  // The raw hash bytes followed by the bare Amino encoding of the part-set header; the key of
  // per-block tallies.
  std::string Key() const;
  // "wrong Hash", or the part-set header's error wrapped as "wrong PartsHeader: ...". An empty
  // hash is allowed.
  platform::Result<void> ValidateBasic() const;
  bool IsZero() const { return Hash.empty() && PartsHeader.IsZero(); }
  // A 32-byte hash and a part-set header with a positive total and a 32-byte hash.
  bool IsComplete() const;
  // "HASH:total:FINGERPRINT" in upper-case hexadecimal.
  std::string String() const;
};

}  // namespace engine::types
