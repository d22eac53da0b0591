// Writes the Amino binary form of the engine records that are hashed or signed, field by field
// over the wire layer: zero values left out, nested records length-prefixed and left out when
// their encoding is empty, times as {seconds, nanoseconds}. A value the encoding cannot carry
// (a time outside years 1 to 9999) raises platform::ErrorPanic: the records that reach these
// writers have been decoded or built by the engine and always encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/types/block_id.h"
#include "platform/amino/wire.h"
#include "platform/bytes.h"
#include "platform/gotext/time.h"

namespace engine::types {

class FieldWriter {
 public:
  explicit FieldWriter(platform::Bytes& out) : out_(out) {}

  // A varint field (signed values as their 64-bit two's complement); left out when 0.
  void Int(uint32_t num, int64_t v);
  void Uint(uint32_t num, uint64_t v);
  // An 8-byte little-endian field; left out when 0.
  void Fixed64(uint32_t num, int64_t v);
  // A length-prefixed byte string or text; left out when empty.
  void ByteString(uint32_t num, platform::ByteView b);
  void Text(uint32_t num, std::string_view s) { ByteString(num, platform::AsBytes(s)); }
  // A nested record written by `body(out)`; left out when the body is empty.
  template <class Fn>
  void Record(uint32_t num, Fn&& body) {
    const size_t mark = out_.size();
    platform::amino::PutKey(out_, num, platform::amino::Typ3::kByteLength);
    const size_t len = platform::amino::BeginLength(out_);
    const size_t start = out_.size();
    body(out_);
    if (out_.size() == start) {
      out_.resize(mark);
      return;
    }
    platform::amino::EndLength(out_, len);
  }
  // A time as a nested record.
  void Time(uint32_t num, const platform::gotext::Time& t);

 private:
  platform::Bytes& out_;
};

// The body of a time record.
void AppendTimeBody(platform::Bytes& out, const platform::gotext::Time& t);
// The bare encodings of the block identifiers: {1: total, 2: hash} and {1: hash, 2: parts}.
void AppendPartSetHeader(platform::Bytes& out, const PartSetHeader& h);
void AppendBlockID(platform::Bytes& out, const BlockID& id);

// The first 6 bytes of b, zero-padded, in upper-case hexadecimal (12 digits): the short form in
// which records print hashes, addresses and signatures.
std::string Fingerprint(platform::ByteView b);

}  // namespace engine::types
