#include "platform/encoding/varint.h"

namespace platform::encoding {

void PutUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutVarint(Bytes& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  PutUvarint(out, u);
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t VarintSize(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  return UvarintSize(u);
}

Result<uint64_t> Uvarint(ByteView in, size_t* consumed) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < kMaxVarintLen64; ++i) {
    if (i == in.size()) return Err(i == 0 ? "EOF" : "unexpected EOF");
    uint8_t b = in[i];
    if (b < 0x80) {
      if (i == kMaxVarintLen64 - 1 && b > 1) break;
      if (consumed) *consumed = i + 1;
      return x | uint64_t{b} << shift;
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return Err("binary: varint overflows a 64-bit integer");
}

Result<int64_t> Varint(ByteView in, size_t* consumed) {
  auto u = Uvarint(in, consumed);
  if (!u) return Err(u.error());
  int64_t x = static_cast<int64_t>(*u >> 1);
  if (*u & 1) x = ~x;
  return x;
}

}  // namespace platform::encoding
