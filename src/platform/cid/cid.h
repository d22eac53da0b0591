// Content identifiers. Version 0 is a bare SHA2-256 multihash (34 bytes), written in base58btc
// ("Qm..."), and always names a dag-pb block. Version 1 is the varint version, the varint codec
// of the content and a multihash, written in any multibase (base32 "b..." by default). A `Cid`
// is an immutable value, cheap to copy and safe to share between threads; the default value is
// the undefined identifier.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/multiformats/multibase.h"

namespace platform::cid {

class Cid;

// What a CID says besides its digest: version, codec, hash function and digest length (-1: the
// function's default). A prefix also serves as the CID builder of new blocks.
struct Prefix {
  uint64_t Version = 1;
  uint64_t Codec = 0;
  uint64_t MhType = 0;
  int MhLength = -1;
  // Inlining: data of at most this many bytes gets a version-1 CID of this codec with the
  // identity hash (the CID carries the data itself) instead; negative for none. Not part of
  // the byte form: a CID's own prefix never inlines.
  int InlineLimit = -1;

  // Hashes `data` into a CID of this prefix (or inlines it, see InlineLimit). A version-0 prefix must name SHA2-256 of 32 bytes
  // or of the default length ("invalid v0 prefix") and gives a dag-pb CID whatever its codec;
  // a version other than 0 and 1 is "invalid cid version"; hashing errors come from the
  // multihash layer.
  Result<Cid> Sum(ByteView data) const;
  // The same prefix with another codec.
  Prefix WithCodec(uint64_t codec) const;
  // The four varints: version, codec, hash function, digest length.
  Bytes ToBytes() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Reads the byte form of a prefix: four varints; bytes after them are ignored, as peers that
// send a prefix before a block's data expect.
Result<Prefix> PrefixFromBytes(ByteView data);
// The default prefix of dag-pb nodes: version 0, SHA2-256.
Prefix V0Prefix();
// Version 1 with the given codec and hash function, default length.
Prefix V1Prefix(uint64_t codec, uint64_t mhType);

class Cid {
 public:
  Cid() = default;

  // A version-0 CID of a SHA2-256 multihash of 32 bytes; anything else is
  // "invalid v0 multihash".
  static Result<Cid> NewV0(ByteView multihash);
  // A version-1 CID; the multihash must decode.
  static Result<Cid> NewV1(uint64_t codec, ByteView multihash);

  bool Defined() const { return !bytes_.empty(); }
  uint64_t Version() const { return version_; }
  // The content codec (dag-pb for every version-0 CID).
  uint64_t Codec() const { return codec_; }
  // The multihash.
  ByteView Hash() const;
  // The binary form: the multihash alone for version 0.
  const Bytes& ToBytes() const { return bytes_; }
  // The binary form as a string, for use as a map key.
  std::string KeyString() const { return ToString(bytes_); }
  Prefix GetPrefix() const;

  // The standard text: base58btc for version 0, base32 with prefix "b" for version 1;
  // "b" alone for the undefined CID.
  std::string String() const;
  // The text in the given base. Version 0 has only base58btc (unprefixed); any other base is
  // "invalid base encoding".
  Result<std::string> StringOfBase(multiformats::Multibase base) const;

  // The version-1 CID of the same content (a version-1 CID is returned unchanged).
  Cid ToV1() const;
  // The version-0 CID of the same content; only dag-pb with SHA2-256 of 32 bytes has one
  // ("cid cannot be converted to version 0").
  Result<Cid> ToV0() const;

  friend bool operator==(const Cid& a, const Cid& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const Cid& a, const Cid& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  uint64_t version_ = 0;
  uint64_t codec_ = 0;
  size_t hash_offset_ = 0;
  Bytes bytes_;
};

// Parses a CID text: a 46-character text starting "Qm" is version 0 in base58btc, anything
// else a multibase text of the binary form. Errors: "cid too short", "cid text too long", the
// multibase errors, then those of Cast.
Result<Cid> Decode(std::string_view text);

// Reads a whole binary CID; bytes after it are an error. Errors: "cid too short",
// "invalid cid version number: %d", the varint and multihash errors, "trailing bytes after cid".
Result<Cid> Cast(ByteView data);

// Reads one binary CID from the front of `data` (more may follow) and sets `consumed`.
Result<Cid> ReadCid(ByteView data, size_t& consumed);

// The safety check of CIDs the node stores or reads: the hash function must be one that is
// not known to be weak (identity, SHA-1, SHA2-256, SHA2-512, double SHA2-256, SHA3-224 to
// SHA3-512, SHAKE-256, Keccak-224 to Keccak-512, BLAKE2b of 160 to 512 bits, BLAKE2s of 160 to
// 256 bits), else "potentially insecure hash functions not allowed"; and except for identity
// the digest must be at least kMinimumHashLength bytes, else "hashes must be at 20 least bytes
// long".
Result<void> ValidateCid(const Cid& c);
inline constexpr int kMinimumHashLength = 20;

// The longest CID text Decode accepts.
inline constexpr size_t kMaxCidText = 4096;

}  // namespace platform::cid

template <>
struct std::hash<platform::cid::Cid> {
  size_t operator()(const platform::cid::Cid& c) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(c.ToBytes().data()), c.ToBytes().size()));
  }
};
