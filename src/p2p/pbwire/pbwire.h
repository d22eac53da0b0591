// Hand-written protobuf records of the small peer protocols (through, AutoNAT, circuit relay):
// enumeration tables, field sizes, a writer and a field walker that keeps unknown fields whole,
// with the texts the protocol's reference decoder gives for bad input.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/proto/wire.h"

namespace p2p::pbwire {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;
namespace proto = platform::proto;

template <class Table>
inline std::string_view NameIn(const Table& t, int32_t v) {
  for (const auto& [n, name] : t)
    if (n == v) return name;
  return {};
}

// The name of `v` in `t`, or its number written out when it has none.
template <class Table>
inline std::string NameOr(const Table& t, int32_t v) {
  auto name = NameIn(t, v);
  return name.empty() ? std::to_string(v) : std::string(name);
}

template <class Table>
inline Result<int32_t> ParseIn(const Table& t, std::string_view text, std::string_view enumName) {
  std::string_view s = text;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  for (const auto& [n, name] : t)
    if (name == s) return n;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  return Err(fmt::format("unrecognized enum value {} for {}", text, enumName));
}

inline size_t LenField(size_t n) { return 1 + proto::SizeVarint(n) + n; }
inline size_t VarintField(int32_t v) {
  // Negative enumeration values travel sign-extended in ten bytes, as int32 fields do.
  return 1 + proto::SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

struct Out {
  Bytes& b;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    b.push_back(uint8_t(v));
  }
  void Raw(ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
  void Len(int number, ByteView v) {
    b.push_back(uint8_t(number << 3 | 2));
    Varint(v.size());
    Raw(v);
  }
  void Enum(int number, int32_t v) {
    b.push_back(uint8_t(number << 3));
    Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
};

inline Result<size_t> ReadLength(ByteView in, size_t& pos) {
  auto len = proto::ReadVarint(in, pos);
  if (!len) return std::unexpected(len.error());
  if (static_cast<int64_t>(*len) < 0 || *len > static_cast<uint64_t>(INT64_MAX) - pos)
    return std::unexpected(proto::ErrInvalidLength());
  size_t end = pos + static_cast<size_t>(*len);
  if (end > in.size()) return std::unexpected(proto::ErrUnexpectedEOF());
  return end;
}

// Walks the fields of a record: `known` handles the record's own numbers and answers whether it
// did; every other field is kept whole in `unknown`.
template <class F>
inline Result<void> Decode(ByteView in, const char* record, Bytes& unknown, F&& known) {
  size_t p = 0;
  while (p < in.size()) {
    const size_t start = p;
    auto key = proto::ReadVarint(in, p);
    if (!key) return std::unexpected(key.error());
    const int wire = static_cast<int>(*key & 7);
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    if (wire == 4) return Err(fmt::format("proto: {}: wiretype end group for non-group", record));
    if (number <= 0) return Err(fmt::format("proto: {}: illegal tag {} (wire type {})", record, number, *key));
    auto handled = known(number, wire, in, p);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) continue;
    auto n = proto::SkipField(in.subspan(start));
    if (!n) return std::unexpected(n.error());
    if (*n > in.size() - start) return std::unexpected(proto::ErrUnexpectedEOF());
    unknown.insert(unknown.end(), in.begin() + long(start), in.begin() + long(start + *n));
    p = start + *n;
  }
  return {};
}

inline Result<ByteView> LenValue(ByteView in, size_t& p, int wire, const char* field) {
  if (wire != 2) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
  auto end = ReadLength(in, p);
  if (!end) return std::unexpected(end.error());
  ByteView v = in.subspan(p, *end - p);
  p = *end;
  return v;
}

inline Result<int32_t> EnumValue(ByteView in, size_t& p, int wire, const char* field) {
  if (wire != 0) return Err(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
  auto v = proto::ReadVarint(in, p);
  if (!v) return std::unexpected(v.error());
  return static_cast<int32_t>(*v);
}


}  // namespace p2p::pbwire
