#include "engine/types/field_writer.h"

#include <algorithm>

#include "platform/encoding/hex.h"
#include "platform/error.h"

namespace engine::types {

using platform::amino::Typ3;

void FieldWriter::Int(uint32_t num, int64_t v) {
  if (v == 0) return;
  platform::amino::PutKey(out_, num, Typ3::kVarint);
  platform::amino::PutInt(out_, v);
}

void FieldWriter::Uint(uint32_t num, uint64_t v) {
  if (v == 0) return;
  platform::amino::PutKey(out_, num, Typ3::kVarint);
  platform::amino::PutUvarint(out_, v);
}

void FieldWriter::Fixed64(uint32_t num, int64_t v) {
  if (v == 0) return;
  platform::amino::PutKey(out_, num, Typ3::k8Byte);
  platform::amino::PutFixed64(out_, static_cast<uint64_t>(v));
}

void FieldWriter::ByteString(uint32_t num, platform::ByteView b) {
  if (b.empty()) return;
  platform::amino::PutKey(out_, num, Typ3::kByteLength);
  platform::amino::PutByteSlice(out_, b);
}

void AppendTimeBody(platform::Bytes& out, const platform::gotext::Time& t) {
  if (auto r = platform::amino::PutTimeBody(out, t.UnixSeconds(), t.Nanosecond()); !r) {
    throw platform::ErrorPanic(r.error());
  }
}

void FieldWriter::Time(uint32_t num, const platform::gotext::Time& t) {
  Record(num, [&](platform::Bytes& out) { AppendTimeBody(out, t); });
}

void AppendPartSetHeader(platform::Bytes& out, const PartSetHeader& h) {
  FieldWriter w(out);
  w.Int(1, h.Total);
  w.ByteString(2, h.Hash);
}

void AppendBlockID(platform::Bytes& out, const BlockID& id) {
  FieldWriter w(out);
  w.ByteString(1, id.Hash);
  w.Record(2, [&](platform::Bytes& o) { AppendPartSetHeader(o, id.PartsHeader); });
}

std::string Fingerprint(platform::ByteView b) {
  platform::Bytes f(6, 0);
  std::copy_n(b.begin(), std::min<size_t>(6, b.size()), f.begin());
  return platform::encoding::HexEncodeUpper(f);
}

}  // namespace engine::types
