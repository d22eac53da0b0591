#include "quic/internal/utils/varint.h"

#include <fmt/format.h>

#include "platform/error.h"

namespace quic::utils {

Result<uint64_t> ReadVarInt(Reader& r) {
  auto first = r.ReadByte();
  if (!first) return Fail(first.error());
  size_t len = size_t{1} << (*first >> 6);
  uint64_t v = *first & 0x3f;
  for (size_t i = 1; i < len; ++i) {
    auto b = r.ReadByte();
    if (!b) return Fail(b.error());
    v = (v << 8) | *b;
  }
  return v;
}

void WriteVarInt(Bytes& b, uint64_t i) {
  if (i <= maxVarInt1) {
    b.push_back(static_cast<uint8_t>(i));
  } else if (i <= maxVarInt2) {
    b.push_back(static_cast<uint8_t>((i >> 8) | 0x40));
    b.push_back(static_cast<uint8_t>(i));
  } else if (i <= maxVarInt4) {
    b.push_back(static_cast<uint8_t>((i >> 24) | 0x80));
    b.push_back(static_cast<uint8_t>(i >> 16));
    b.push_back(static_cast<uint8_t>(i >> 8));
    b.push_back(static_cast<uint8_t>(i));
  } else if (i <= maxVarInt8) {
    b.push_back(static_cast<uint8_t>((i >> 56) | 0xc0));
    for (int s = 48; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(i >> s));
  } else {
    throw platform::Panic(fmt::format("{:#x} doesn't fit into 62 bits", i));
  }
}

void varIntTooLarge(uint64_t i) {
  throw platform::Panic(fmt::format("value doesn't fit into 62 bits: {}", i));
}

Result<uint64_t> bigEndian::ReadUintN(Reader& r, size_t n) const {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    auto b = r.ReadByte();
    if (!b) return Fail(b.error());
    size_t shift = 8 * (n - 1 - i);
    if (shift < 64) v |= uint64_t{*b} << shift;
  }
  return v;
}
Result<uint16_t> bigEndian::ReadUint16(Reader& r) const {
  auto v = ReadUintN(r, 2);
  if (!v) return Fail(v.error());
  return static_cast<uint16_t>(*v);
}
Result<uint32_t> bigEndian::ReadUint24(Reader& r) const {
  auto v = ReadUintN(r, 3);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}
Result<uint32_t> bigEndian::ReadUint32(Reader& r) const {
  auto v = ReadUintN(r, 4);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}
void bigEndian::WriteUint16(Bytes& b, uint16_t v) const {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void bigEndian::WriteUint24(Bytes& b, uint32_t v) const {
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void bigEndian::WriteUint32(Bytes& b, uint32_t v) const {
  b.push_back(static_cast<uint8_t>(v >> 24));
  WriteUint24(b, v);
}

}  // namespace quic::utils
