#include "platform/encoding/der.h"

namespace platform::encoding {

void AppendDerTLV(Bytes& out, uint8_t tag, ByteView value) {
  out.push_back(tag);
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t len[sizeof(size_t)];
    size_t k = 0;
    for (size_t x = n; x; x >>= 8) len[k++] = static_cast<uint8_t>(x);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  Append(out, value);
}

Result<ByteView> ReadDerTLV(ByteView& in, uint8_t tag) {
  if (in.size() < 2) return Err("asn1: syntax error: data truncated");
  if (in[0] != tag) return Err("asn1: structure error: tags don't match");
  size_t len = in[1], hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4) return Err("asn1: syntax error: indefinite length found (not DER)");
    if (in.size() < 2 + n) return Err("asn1: syntax error: data truncated");
    if (in[2] == 0) return Err("asn1: structure error: superfluous leading zeros in length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return Err("asn1: structure error: non-minimal length");
    hdr = 2 + n;
  }
  if (in.size() - hdr < len) return Err("asn1: syntax error: data truncated");
  ByteView v = in.subspan(hdr, len);
  in = in.subspan(hdr + len);
  return v;
}

}  // namespace platform::encoding
