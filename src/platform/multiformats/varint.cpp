#include "platform/multiformats/varint.h"

#include "platform/encoding/varint.h"

namespace platform::multiformats {

Result<uint64_t> ReadUvarint(ByteView in, size_t& pos) {
  uint64_t v = 0;
  size_t i = pos;
  for (unsigned shift = 0;; shift += 7) {
    if (i >= in.size()) return Err("varint: unexpected end of input");
    if (i - pos >= kMaxVarintLen) return Err("varints larger than uint63 not supported");
    uint8_t b = in[i++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      // A last byte of zero after the first adds nothing: a longer form of a shorter varint.
      // Nine groups of seven bits hold at most 63 bits, so the value always fits.
      if (b == 0 && i - pos > 1) return Err("varint not minimally encoded");
      pos = i;
      return v;
    }
  }
}

void AppendUvarint(Bytes& out, uint64_t v) { encoding::PutUvarint(out, v); }

}  // namespace platform::multiformats
