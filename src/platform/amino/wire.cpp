#include "platform/amino/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/encoding/varint.h"

namespace platform::amino {

std::string_view Typ3Name(Typ3 t) {
  switch (t) {
    case Typ3::kVarint: return "(U)Varint";
    case Typ3::k8Byte: return "8Byte";
    case Typ3::kByteLength: return "ByteLength";
    case Typ3::k4Byte: return "4Byte";
  }
  return "<invalid>";
}

void PutKey(Bytes& out, uint32_t fieldNum, Typ3 typ) {
  PutUvarint(out, (static_cast<uint64_t>(fieldNum) << 3) | static_cast<uint64_t>(typ));
}

void PutUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutFixed64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutFixed32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutByteSlice(Bytes& out, ByteView b) {
  PutUvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

size_t BeginLength(Bytes& out) {
  out.push_back(0);
  return out.size();
}

void EndLength(Bytes& out, size_t mark) {
  const size_t len = out.size() - mark;
  if (len < 0x80) {
    out[mark - 1] = static_cast<uint8_t>(len);
    return;
  }
  uint8_t buf[encoding::kMaxVarintLen64];
  size_t n = 0;
  for (uint64_t v = len; ; v >>= 7) {
    if (v < 0x80) {
      buf[n++] = static_cast<uint8_t>(v);
      break;
    }
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(mark), buf + 1, buf + n);
  out[mark - 1] = buf[0];
}

Result<void> CheckTime(int64_t seconds, int64_t nanos) {
  if (seconds < kMinTimeSeconds || seconds >= kMaxTimeSeconds) {
    return Err(fmt::format("invalid time: seconds have to be >= {} and < {}, got: {}",
                           kMinTimeSeconds, kMaxTimeSeconds, seconds));
  }
  if (nanos < 0 || nanos > 999999999) {
    return Err(fmt::format("invalid time: nanoseconds have to be >= 0 and <= {}, got: {}",
                           999999999, nanos));
  }
  return {};
}

Result<void> PutTimeBody(Bytes& out, int64_t seconds, int32_t nanos) {
  if (auto r = CheckTime(seconds, nanos); !r) return r;
  if (seconds != 0) {
    PutKey(out, 1, Typ3::kVarint);
    PutInt(out, seconds);
  }
  if (nanos != 0) {
    PutKey(out, 2, Typ3::kVarint);
    PutInt(out, nanos);
  }
  return {};
}

Result<uint64_t> Reader::UvarintSlow() {
  if (Empty()) return Err("EOF decoding uvarint");
  // A well-formed varint of up to ten bytes is read here; anything else is left to the
  // decoder below, which names the fault.
  uint64_t x = 0;
  const size_t end = std::min(data_.size(), pos_ + encoding::kMaxVarintLen64);
  for (size_t i = pos_, shift = 0; i < end; ++i, shift += 7) {
    const uint8_t b = data_[i];
    if (b < 0x80) {
      if (i - pos_ == encoding::kMaxVarintLen64 - 1 && b > 1) break;
      pos_ = i + 1;
      return x | uint64_t{b} << shift;
    }
    x |= uint64_t{b & 0x7fu} << shift;
  }
  size_t n = 0;
  auto v = encoding::Uvarint(Rest(), &n);
  if (!v) return Err("EOF decoding uvarint: " + v.error().Text());
  pos_ += n;
  return *v;
}

Result<uint64_t> Reader::Fixed64() {
  if (Remaining() < 8) return Err("EOF decoding fixed64");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
  pos_ += 8;
  return v;
}

Result<uint32_t> Reader::Fixed32() {
  if (Remaining() < 4) return Err("EOF decoding fixed32");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
  pos_ += 4;
  return v;
}

Result<ByteView> Reader::ByteSlice() {
  auto len = Uvarint();
  if (!len) return std::unexpected(len.error());
  if (*len > Remaining()) {
    return Err(fmt::format("insufficient bytes decoding byte slice of length {}", *len));
  }
  ByteView v = data_.subspan(pos_, static_cast<size_t>(*len));
  pos_ += static_cast<size_t>(*len);
  return v;
}

Result<std::pair<uint32_t, Typ3>> Reader::KeySlow() {
  auto k = Uvarint();
  if (!k) return std::unexpected(k.error());
  const uint64_t num = *k >> 3;
  const uint8_t typ = static_cast<uint8_t>(*k & 7);
  if (num == 0 || num > (1u << 29) - 1) return Err(fmt::format("invalid field number {}", num));
  if (typ != 0 && typ != 1 && typ != 2 && typ != 5) {
    return Err(fmt::format("invalid wire type {} for field {}", typ, num));
  }
  return std::pair{static_cast<uint32_t>(num), static_cast<Typ3>(typ)};
}

Result<void> Reader::Skip(Typ3 t) {
  switch (t) {
    case Typ3::kVarint:
      if (auto v = Uvarint(); !v) return std::unexpected(v.error());
      return {};
    case Typ3::k8Byte:
      if (auto v = Fixed64(); !v) return std::unexpected(v.error());
      return {};
    case Typ3::k4Byte:
      if (auto v = Fixed32(); !v) return std::unexpected(v.error());
      return {};
    case Typ3::kByteLength:
      if (auto v = ByteSlice(); !v) return std::unexpected(v.error());
      return {};
  }
  return Err("invalid wire type");
}

Result<std::pair<int64_t, int32_t>> ReadTimeBody(ByteView body) {
  Reader r(body);
  int64_t sec = 0;
  int64_t nsec = 0;
  uint32_t last = 0;
  while (!r.Empty()) {
    auto key = r.Key();
    if (!key) return std::unexpected(key.error());
    auto [num, typ] = *key;
    if (num <= last) return Err(fmt::format("invalid time: field {} out of order", num));
    last = num;
    if (num == 1 || num == 2) {
      if (typ != Typ3::kVarint) {
        return Err(fmt::format("invalid time: expected field type {} for # {}, got {}",
                               Typ3Name(Typ3::kVarint), num, Typ3Name(typ)));
      }
      auto v = r.Uvarint();
      if (!v) return std::unexpected(v.error());
      if (num == 1) {
        sec = static_cast<int64_t>(*v);
      } else {
        nsec = static_cast<int64_t>(*v);
      }
    } else if (auto s = r.Skip(typ); !s) {
      return std::unexpected(s.error());
    }
  }
  if (auto c = CheckTime(sec, nsec); !c) return std::unexpected(c.error());
  return std::pair{sec, static_cast<int32_t>(nsec)};
}

}  // namespace platform::amino
