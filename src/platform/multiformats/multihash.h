// Multihashes: a digest prefixed by the varint code of its hash function and the varint length
// of the digest. This is the byte form every content identifier carries. The table of hash
// function names and codes, the default digest lengths, hashing into a multihash and decoding a
// multihash are here. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::multiformats {

// Hash function codes.
inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha1 = 0x11;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr uint64_t kSha2_512 = 0x13;
inline constexpr uint64_t kSha3_512 = 0x14;
inline constexpr uint64_t kSha3_384 = 0x15;
inline constexpr uint64_t kSha3_256 = 0x16;
inline constexpr uint64_t kSha3_224 = 0x17;
inline constexpr uint64_t kShake128 = 0x18;
inline constexpr uint64_t kShake256 = 0x19;
inline constexpr uint64_t kKeccak224 = 0x1a;
inline constexpr uint64_t kKeccak256 = 0x1b;
inline constexpr uint64_t kKeccak384 = 0x1c;
inline constexpr uint64_t kKeccak512 = 0x1d;
inline constexpr uint64_t kMurmur3_128 = 0x22;
inline constexpr uint64_t kDblSha2_256 = 0x56;
inline constexpr uint64_t kMd5 = 0xd5;
inline constexpr uint64_t kX11 = 0x1100;
// BLAKE2b-8 .. BLAKE2b-512 and BLAKE2s-8 .. BLAKE2s-256: one code per digest byte length.
inline constexpr uint64_t kBlake2bMin = 0xb201;
inline constexpr uint64_t kBlake2bMax = 0xb240;
inline constexpr uint64_t kBlake2sMin = 0xb241;
inline constexpr uint64_t kBlake2sMax = 0xb260;
inline constexpr uint64_t kBlake2b256 = 0xb220;

// The parts of a multihash.
struct DecodedMultihash {
  uint64_t code = 0;
  std::string_view name;  // empty for a code outside the table
  int length = 0;         // of the digest
  Bytes digest;
};

// The name of a code ("sha2-256", "blake2b-256"), or empty when the code has none.
std::string_view MultihashName(uint64_t code);
// The code of a name of the table ("sha3" is another name of sha3-512), or none.
std::optional<uint64_t> MultihashCode(std::string_view name);
// Every (name, code) pair of the table, in ascending code order, "sha3" beside "sha3-512".
const std::vector<std::pair<std::string, uint64_t>>& MultihashTable();
// The digest length a hash function gives when no length is asked, or -1 when it has none
// (identity: the input's length; codes outside the table).
int DefaultLength(uint64_t code);

// Writes code, length and digest.
Bytes EncodeMultihash(ByteView digest, uint64_t code);

// Decodes a whole multihash; bytes after the digest are an error. Errors:
// "multihash too short. must be >= 2 bytes", the varint errors, "multihash length
// inconsistent: declared %d, have %d" when the declared digest length is not what follows.
Result<DecodedMultihash> DecodeMultihash(ByteView mh);

// Reads one multihash starting at in[pos] (more bytes may follow it) and returns its length in
// bytes; the same errors as DecodeMultihash, "multihash digest runs past the end of the input"
// when the digest does not fit.
Result<size_t> ReadMultihash(ByteView in, size_t pos);

// Hashes `data` with the function `code` into a multihash whose digest is `length` bytes: -1
// means the function's default length; a shorter length truncates the digest. Errors: "unknown
// multihash code %d", "hash function %s cannot be computed here" (murmur3 and x11), "requested length was too large for digest",
// "invalid digest length %d", and for identity "the length of the identity hash (%d) must be
// equal to the length of the data (%d)".
Result<Bytes> Sum(ByteView data, uint64_t code, int length = -1);

}  // namespace platform::multiformats
