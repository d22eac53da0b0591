#include "ipfs/bitswap/message/pb/message.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/proto/wire.h"

namespace ipfs::bitswap::message::pb {

namespace wire = platform::proto;
using platform::Error;

const Error& ErrInvalidLengthMessage() { return wire::ErrInvalidLength(); }
const Error& ErrIntOverflowMessage() { return wire::ErrIntOverflow(); }
const Error& ErrUnexpectedEndOfGroupMessage() { return wire::ErrUnexpectedEndOfGroup(); }

namespace {

// Field keys: (number << 3) | wire type.
constexpr uint8_t kKey1Bytes = 0x0A;  // 1, length-delimited
constexpr uint8_t kKey2Bytes = 0x12;
constexpr uint8_t kKey3Bytes = 0x1A;
constexpr uint8_t kKey4Bytes = 0x22;
constexpr uint8_t kKey5Bytes = 0x2A;
constexpr uint8_t kKey2Varint = 0x10;
constexpr uint8_t kKey3Varint = 0x18;

// A length-delimited field of n content bytes.
size_t SizeLD(size_t n) { return 1 + wire::SizeVarint(n) + n; }

// The priority goes out sign-extended to 64 bits, as proto3 int32 does.
uint64_t PriorityBits(int32_t p) { return static_cast<uint64_t>(static_cast<int64_t>(p)); }

// Backwards writers: each puts its bytes right before buf[i] and returns the new start.
size_t PutBytes(uint8_t* buf, size_t i, const uint8_t* data, size_t n) {
  i -= n;
  if (n) std::memcpy(buf + i, data, n);
  return i;
}
size_t PutLDHeader(uint8_t* buf, size_t i, uint8_t key, size_t n) {
  i = wire::EncodeVarint(buf, i, n);
  buf[--i] = key;
  return i;
}
size_t PutLD(uint8_t* buf, size_t i, uint8_t key, const uint8_t* data, size_t n) {
  i = PutBytes(buf, i, data, n);
  return PutLDHeader(buf, i, key, n);
}
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One field's body once its key is read: kUnknown sends it to the skip routine.
enum class Handled { kDone, kUnknown };

// Reads the length of a length-delimited field at in[i] and checks the span it names; sets
// [i, end) to the content.
Result<size_t> ReadLength(ByteView in, size_t& i) {
  auto v = wire::ReadVarint(in, i);
  if (!v) return std::unexpected(v.error());
  const int64_t length = static_cast<int64_t>(*v);
  if (length < 0) return std::unexpected(ErrInvalidLengthMessage());
  const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(i) + static_cast<uint64_t>(length));
  if (end < 0) return std::unexpected(ErrInvalidLengthMessage());
  if (static_cast<uint64_t>(end) > in.size()) return std::unexpected(wire::ErrUnexpectedEOF());
  return static_cast<size_t>(end);
}

Result<uint64_t> ReadVarintField(ByteView in, size_t& i) { return wire::ReadVarint(in, i); }

Error WrongWireType(int wt, std::string_view field) {
  return Error(fmt::format("proto: wrong wireType = {} for field {}", wt, field));
}

// The loop every record's decoder shares: keys, the record's own checks, unknown fields.
template <class F>
Result<void> DecodeLoop(ByteView in, std::string_view record, F&& field) {
  const size_t l = in.size();
  size_t i = 0;
  while (i < l) {
    const size_t pre = i;
    auto key = wire::ReadVarint(in, i);
    if (!key) return std::unexpected(key.error());
    const int32_t number = static_cast<int32_t>(*key >> 3);
    const int wt = static_cast<int>(*key & 7);
    if (wt == 4) {
      return std::unexpected(Error(fmt::format("proto: {}: wiretype end group for non-group", record)));
    }
    if (number <= 0) {
      return std::unexpected(
          Error(fmt::format("proto: {}: illegal tag {} (wire type {})", record, number, *key)));
    }
    auto h = field(number, wt, in, i);
    if (!h) return std::unexpected(h.error());
    if (*h == Handled::kUnknown) {
      i = pre;
      auto skip = wire::SkipField(in.subspan(i));
      if (!skip) return std::unexpected(skip.error());
      if (static_cast<uint64_t>(i) + *skip > l) return std::unexpected(wire::ErrUnexpectedEOF());
      i += *skip;
    }
  }
  if (i > l) return std::unexpected(wire::ErrUnexpectedEOF());
  return {};
}

// Decodes a length-delimited field into `out` (a copy of its bytes).
Result<Handled> TakeBytes(ByteView in, size_t& i, Bytes& out) {
  auto end = ReadLength(in, i);
  if (!end) return std::unexpected(end.error());
  out.assign(in.begin() + static_cast<ptrdiff_t>(i), in.begin() + static_cast<ptrdiff_t>(*end));
  i = *end;
  return Handled::kDone;
}

// Where a decode may keep block bytes instead of copying them: blocks of at least `min`
// bytes (and at least one) become slices of `buf`, which the input views lie inside.
struct Sharing {
  const platform::SharedBytes* buf = nullptr;
  size_t min = 0;
};

// Decodes a block's length-delimited bytes into `out`: a slice of the shared input where
// `share` allows it, else a copy.
Result<Handled> TakeBlockBytes(ByteView in, size_t& i, BlockBytes& out, const Sharing& share) {
  auto end = ReadLength(in, i);
  if (!end) return std::unexpected(end.error());
  const ByteView field = in.subspan(i, *end - i);
  if (share.buf && !field.empty() && field.size() >= share.min) {
    out = BlockBytes::Shared(share.buf->SliceOf(field));
  } else {
    out.Owned().assign(field.begin(), field.end());
  }
  i = *end;
  return Handled::kDone;
}

Result<void> UnmarshalBlock(Message_Block& b, ByteView in, const Sharing& share) {
  return DecodeLoop(in, "Block", [&b, &share](int32_t number, int wt, ByteView in, size_t& i) -> Result<Handled> {
    switch (number) {
      case 1:
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Prefix"));
        return TakeBytes(in, i, b.Prefix);
      case 2:
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Data"));
        return TakeBlockBytes(in, i, b.Data, share);
      default:
        return Handled::kUnknown;
    }
  });
}

Result<void> UnmarshalMessage(Message& m, ByteView in, const Sharing& share) {
  return DecodeLoop(in, "Message", [&m, &share](int32_t number, int wt, ByteView in, size_t& i) -> Result<Handled> {
    switch (number) {
      case 1: {
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Wantlist"));
        auto end = ReadLength(in, i);
        if (!end) return std::unexpected(end.error());
        // A second want list merges into the first.
        if (auto r = m.Wantlist.Unmarshal(in.subspan(i, *end - i)); !r) return std::unexpected(r.error());
        i = *end;
        return Handled::kDone;
      }
      case 2:
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Blocks"));
        m.Blocks.emplace_back();
        return TakeBlockBytes(in, i, m.Blocks.back(), share);
      case 3: {
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Payload"));
        auto end = ReadLength(in, i);
        if (!end) return std::unexpected(end.error());
        m.Payload.emplace_back();
        if (auto r = UnmarshalBlock(m.Payload.back(), in.subspan(i, *end - i), share); !r) {
          return std::unexpected(r.error());
        }
        i = *end;
        return Handled::kDone;
      }
      case 4:
      case 5: {
        if (wt != 2) return std::unexpected(WrongWireType(wt, number == 4 ? "Walletlist" : "Walletsign"));
        auto end = ReadLength(in, i);
        if (!end) return std::unexpected(end.error());
        std::string& to = number == 4 ? m.Walletlist : m.Walletsign;
        to.assign(reinterpret_cast<const char*>(in.data()) + i, *end - i);
        i = *end;
        return Handled::kDone;
      }
      default:
        return Handled::kUnknown;
    }
  });
}

}  // namespace

// ---- Message_Wantlist_Entry ----

size_t Message_Wantlist_Entry::Size() const {
  size_t n = 0;
  if (!Block.empty()) n += SizeLD(Block.size());
  if (Priority != 0) n += 1 + wire::SizeVarint(PriorityBits(Priority));
  if (Cancel) n += 2;
  return n;
}

size_t Message_Wantlist_Entry::MarshalToSizedBuffer(uint8_t* buf, size_t len) const {
  size_t i = len;
  if (Cancel) {
    buf[--i] = 1;
    buf[--i] = kKey3Varint;
  }
  if (Priority != 0) {
    i = wire::EncodeVarint(buf, i, PriorityBits(Priority));
    buf[--i] = kKey2Varint;
  }
  if (!Block.empty()) i = PutLD(buf, i, kKey1Bytes, Block.data(), Block.size());
  return len - i;
}

Result<void> Message_Wantlist_Entry::Unmarshal(ByteView in) {
  return DecodeLoop(in, "Entry", [this](int32_t number, int wt, ByteView in, size_t& i) -> Result<Handled> {
    switch (number) {
      case 1:
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Block"));
        return TakeBytes(in, i, Block);
      case 2: {
        if (wt != 0) return std::unexpected(WrongWireType(wt, "Priority"));
        auto v = ReadVarintField(in, i);
        if (!v) return std::unexpected(v.error());
        // Only the low 32 bits count, as a signed value.
        Priority = static_cast<int32_t>(static_cast<uint32_t>(*v));
        return Handled::kDone;
      }
      case 3: {
        if (wt != 0) return std::unexpected(WrongWireType(wt, "Cancel"));
        auto v = ReadVarintField(in, i);
        if (!v) return std::unexpected(v.error());
        Cancel = *v != 0;
        return Handled::kDone;
      }
      default:
        return Handled::kUnknown;
    }
  });
}

// ---- Message_Wantlist ----

size_t Message_Wantlist::Size() const {
  size_t n = 0;
  for (const auto& e : Entries) n += SizeLD(e.Size());
  if (Full) n += 2;
  return n;
}

size_t Message_Wantlist::MarshalToSizedBuffer(uint8_t* buf, size_t len) const {
  size_t i = len;
  if (Full) {
    buf[--i] = 1;
    buf[--i] = kKey2Varint;
  }
  for (size_t k = Entries.size(); k-- > 0;) {
    const size_t n = Entries[k].MarshalToSizedBuffer(buf, i);
    i = PutLDHeader(buf, i - n, kKey1Bytes, n);
  }
  return len - i;
}

Result<void> Message_Wantlist::Unmarshal(ByteView in) {
  return DecodeLoop(in, "Wantlist", [this](int32_t number, int wt, ByteView in, size_t& i) -> Result<Handled> {
    switch (number) {
      case 1: {
        if (wt != 2) return std::unexpected(WrongWireType(wt, "Entries"));
        auto end = ReadLength(in, i);
        if (!end) return std::unexpected(end.error());
        Entries.emplace_back();
        if (auto r = Entries.back().Unmarshal(in.subspan(i, *end - i)); !r) return std::unexpected(r.error());
        i = *end;
        return Handled::kDone;
      }
      case 2: {
        if (wt != 0) return std::unexpected(WrongWireType(wt, "Full"));
        auto v = ReadVarintField(in, i);
        if (!v) return std::unexpected(v.error());
        Full = *v != 0;
        return Handled::kDone;
      }
      default:
        return Handled::kUnknown;
    }
  });
}

// ---- Message_Block ----

size_t Message_Block::Size() const {
  size_t n = 0;
  if (!Prefix.empty()) n += SizeLD(Prefix.size());
  if (!Data.empty()) n += SizeLD(Data.size());
  return n;
}

size_t Message_Block::MarshalToSizedBuffer(uint8_t* buf, size_t len) const {
  size_t i = len;
  if (!Data.empty()) i = PutLD(buf, i, kKey2Bytes, Data.data(), Data.size());
  if (!Prefix.empty()) i = PutLD(buf, i, kKey1Bytes, Prefix.data(), Prefix.size());
  return len - i;
}

Result<void> Message_Block::Unmarshal(ByteView in) { return UnmarshalBlock(*this, in, Sharing{}); }

// ---- Message ----

size_t Message::Size() const {
  size_t n = SizeLD(Wantlist.Size());
  for (const auto& b : Blocks) n += SizeLD(b.size());
  for (const auto& p : Payload) n += SizeLD(p.Size());
  if (!Walletlist.empty()) n += SizeLD(Walletlist.size());
  if (!Walletsign.empty()) n += SizeLD(Walletsign.size());
  return n;
}

size_t Message::MarshalToSizedBuffer(uint8_t* buf, size_t len) const {
  size_t i = len;
  if (!Walletsign.empty()) i = PutLD(buf, i, kKey5Bytes, Data(Walletsign), Walletsign.size());
  if (!Walletlist.empty()) i = PutLD(buf, i, kKey4Bytes, Data(Walletlist), Walletlist.size());
  for (size_t k = Payload.size(); k-- > 0;) {
    const size_t n = Payload[k].MarshalToSizedBuffer(buf, i);
    i = PutLDHeader(buf, i - n, kKey3Bytes, n);
  }
  for (size_t k = Blocks.size(); k-- > 0;) i = PutLD(buf, i, kKey2Bytes, Blocks[k].data(), Blocks[k].size());
  const size_t n = Wantlist.MarshalToSizedBuffer(buf, i);
  i = PutLDHeader(buf, i - n, kKey1Bytes, n);
  return len - i;
}

Result<void> Message::Unmarshal(ByteView in) { return UnmarshalMessage(*this, in, Sharing{}); }

Result<void> Message::UnmarshalShared(const platform::SharedBytes& in, size_t minShared) {
  return UnmarshalMessage(*this, in.View(), Sharing{&in, minShared});
}

// ---- the forms shared by all four records ----

#define IPFS_BITSWAP_PB_COMMON(T)                                   \
  Bytes T::Marshal() const {                                        \
    Bytes out(Size());                                              \
    MarshalToSizedBuffer(out.data(), out.size());                   \
    return out;                                                     \
  }                                                                 \
  size_t T::MarshalTo(uint8_t* buf) const { return MarshalToSizedBuffer(buf, Size()); }

IPFS_BITSWAP_PB_COMMON(Message_Wantlist_Entry)
IPFS_BITSWAP_PB_COMMON(Message_Wantlist)
IPFS_BITSWAP_PB_COMMON(Message_Block)
IPFS_BITSWAP_PB_COMMON(Message)
#undef IPFS_BITSWAP_PB_COMMON

}  // namespace ipfs::bitswap::message::pb
