// QUIC variable-length integers (1, 2, 4 or 8 bytes, 62 value bits) and fixed-width big-endian
// integers. Pure functions; no allocation beyond the appended bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/internal/utils/reader.h"

namespace quic::utils {

inline constexpr uint64_t maxVarInt1 = 63;
inline constexpr uint64_t maxVarInt2 = 16383;
inline constexpr uint64_t maxVarInt4 = 1073741823;
inline constexpr uint64_t maxVarInt8 = 4611686018427387903;

// Accepts non-minimal encodings as they are; a short read gives the reader's end-of-data error.
Result<uint64_t> ReadVarInt(Reader& r);
// Appends the shortest encoding. A value above 2^62-1 is a programming error (raises
// platform::Panic "%#x doesn't fit into 62 bits").
void WriteVarInt(Bytes& b, uint64_t i);
// 1, 2, 4 or 8; above 2^62-1 raises "value doesn't fit into 62 bits: <value>". Inline: frame
// lengths are worked out several times per packet.
[[noreturn]] void varIntTooLarge(uint64_t i);
inline size_t VarIntLen(uint64_t i) {
  if (i <= maxVarInt1) return 1;
  if (i <= maxVarInt2) return 2;
  if (i <= maxVarInt4) return 4;
  if (i <= maxVarInt8) [[likely]] return 8;
  varIntTooLarge(i);
}

struct bigEndian {
  Result<uint16_t> ReadUint16(Reader& r) const;
  Result<uint32_t> ReadUint24(Reader& r) const;
  Result<uint32_t> ReadUint32(Reader& r) const;
  Result<uint64_t> ReadUintN(Reader& r, size_t n) const;
  void WriteUint16(Bytes& b, uint16_t v) const;
  void WriteUint24(Bytes& b, uint32_t v) const;
  void WriteUint32(Bytes& b, uint32_t v) const;
};
inline constexpr bigEndian BigEndian{};

}  // namespace quic::utils
