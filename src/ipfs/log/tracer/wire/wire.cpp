#include "ipfs/log/tracer/wire/wire.h"

#include <fmt/format.h>

#include "platform/gotext/strconv.h"
#include "platform/proto/wire.h"

namespace ipfs::log::tracer::wire {

namespace proto = platform::proto;
using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

namespace {

void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutFixed64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

size_t EntrySize(const std::string& k, const std::string& v) {
  return 1 + proto::SizeVarint(k.size()) + k.size() + 1 + proto::SizeVarint(v.size()) + v.size();
}

Error WrongWireType(int wire, const char* field) {
  return Error(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
}

// Reads a length-delimited text at in[pos] that must end by `limit`.
Result<std::string> ReadText(ByteView in, size_t& pos, size_t limit) {
  auto len = proto::ReadVarint(in.first(limit), pos);
  if (!len) return std::unexpected(len.error());
  if (static_cast<int64_t>(*len) < 0) return std::unexpected(proto::ErrInvalidLength());
  if (*len > limit - pos) return std::unexpected(proto::ErrUnexpectedEOF());
  std::string s(reinterpret_cast<const char*>(in.data() + pos), *len);
  pos += *len;
  return s;
}

}  // namespace

size_t TracerState::Size() const {
  size_t n = 0;
  if (TraceId != 0) n += 9;
  if (SpanId != 0) n += 9;
  if (Sampled) n += 2;
  for (const auto& [k, v] : BaggageItems) {
    size_t e = EntrySize(k, v);
    n += 1 + proto::SizeVarint(e) + e;
  }
  return n;
}

Bytes TracerState::Marshal() const {
  Bytes out;
  out.reserve(Size());
  if (TraceId != 0) {
    out.push_back(0x09);
    PutFixed64(out, TraceId);
  }
  if (SpanId != 0) {
    out.push_back(0x11);
    PutFixed64(out, SpanId);
  }
  if (Sampled) {
    out.push_back(0x18);
    out.push_back(0x01);
  }
  for (const auto& [k, v] : BaggageItems) {
    out.push_back(0x22);
    PutVarint(out, EntrySize(k, v));
    out.push_back(0x0a);
    PutVarint(out, k.size());
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0x12);
    PutVarint(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Result<void> TracerState::Unmarshal(ByteView in) {
  Reset();
  const size_t l = in.size();
  size_t pos = 0;
  while (pos < l) {
    const size_t pre = pos;
    auto tag = proto::ReadVarint(in, pos);
    if (!tag) return std::unexpected(tag.error());
    const int32_t field = static_cast<int32_t>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    if (wire == 4) return platform::Err("proto: TracerState: wiretype end group for non-group");
    if (field <= 0) {
      return platform::Err(fmt::format("proto: TracerState: illegal tag {} (wire type {})", field, wire));
    }
    switch (field) {
      case 1:
      case 2: {
        if (wire != 1) return std::unexpected(WrongWireType(wire, field == 1 ? "TraceId" : "SpanId"));
        if (l - pos < 8) return std::unexpected(proto::ErrUnexpectedEOF());
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[pos + i]) << (8 * i);
        pos += 8;
        (field == 1 ? TraceId : SpanId) = v;
        break;
      }
      case 3: {
        if (wire != 0) return std::unexpected(WrongWireType(wire, "Sampled"));
        auto v = proto::ReadVarint(in, pos);
        if (!v) return std::unexpected(v.error());
        Sampled = *v != 0;
        break;
      }
      case 4: {
        if (wire != 2) return std::unexpected(WrongWireType(wire, "BaggageItems"));
        auto len = proto::ReadVarint(in, pos);
        if (!len) return std::unexpected(len.error());
        if (static_cast<int64_t>(*len) < 0) return std::unexpected(proto::ErrInvalidLength());
        if (*len > l - pos) return std::unexpected(proto::ErrUnexpectedEOF());
        const size_t end = pos + *len;
        std::string key, value;
        while (pos < end) {
          const size_t entry_pre = pos;
          auto etag = proto::ReadVarint(in.first(end), pos);
          if (!etag) return std::unexpected(etag.error());
          const uint64_t efield = *etag >> 3;
          if (efield == 1 || efield == 2) {
            // The entry's own fields are texts; another wire type is skipped like an unknown
            // field would be.
            if ((*etag & 7) == 2) {
              auto s = ReadText(in, pos, end);
              if (!s) return std::unexpected(s.error());
              (efield == 1 ? key : value) = std::move(*s);
              continue;
            }
          }
          pos = entry_pre;
          auto skip = proto::SkipField(in.subspan(pos, end - pos));
          if (!skip) return std::unexpected(skip.error());
          if (*skip > end - pos) return std::unexpected(proto::ErrUnexpectedEOF());
          pos += *skip;
        }
        BaggageItems[std::move(key)] = std::move(value);
        break;
      }
      default: {
        pos = pre;
        auto skip = proto::SkipField(in.subspan(pos));
        if (!skip) return std::unexpected(skip.error());
        if (*skip > l - pos) return std::unexpected(proto::ErrUnexpectedEOF());
        pos += *skip;
        break;
      }
    }
  }
  return {};
}

std::string TracerState::String() const {
  std::string out;
  auto sep = [&] {
    if (!out.empty()) out += ' ';
  };
  if (TraceId != 0) out += fmt::format("trace_id:{}", TraceId);
  if (SpanId != 0) {
    sep();
    out += fmt::format("span_id:{}", SpanId);
  }
  if (Sampled) {
    sep();
    out += "sampled:true";
  }
  for (const auto& [k, v] : BaggageItems) {
    sep();
    out += "baggage_items:<key:" + platform::gotext::Quote(k) + " value:" +
           platform::gotext::Quote(v) + " >";
  }
  return out;
}

}  // namespace ipfs::log::tracer::wire
