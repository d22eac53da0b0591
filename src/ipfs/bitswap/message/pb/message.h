// The block exchange's wire record, "bitswap.message.pb.Message" (proto3), with its size,
// encoder and decoder written out per record. Besides the standard want list, raw blocks
// (protocol 1.0.0) and prefixed blocks (1.1.0), every message carries two texts: field 4
// `walletlist`, the sender's wallet account address, and field 5 `walletsign`, the address the
// sender had when it built the message followed by "sign". Neither is signed or checked by
// anyone; peers that do not know them skip them as unknown fields.
//
// Encoding: field 1 (the want list) is always written, also when empty (0A 00); the other
// fields only when they hold something, except list elements, each of which is written even
// when empty. A priority is sign-extended to 64 bits before its varint, so -1 takes ten bytes.
// Fields are written in ascending number, list elements in list order.
//
// Decoding copies every byte and text field out of the input, so the caller may reuse the
// buffer as soon as Unmarshal returns; UnmarshalShared instead keeps each large block's bytes
// as a slice of the shared input. A block's bytes (fields 2 and 3.2) are a BlockBytes: a
// buffer of the record's own, or bytes shared with an in-memory block or a received buffer,
// so building a record from blocks copies nothing and encoding copies each block once, into
// the frame. Unknown fields are skipped and dropped. A decode error
// leaves the record partly filled; callers drop it. Records are plain values without locks.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ipld/block.h"
#include "platform/shared_bytes.h"

namespace ipfs::bitswap::message::pb {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

// "proto: negative length found during unmarshaling", "proto: integer overflow",
// "proto: unexpected end of group"; compare with Error::Is.
const platform::Error& ErrInvalidLengthMessage();
const platform::Error& ErrIntOverflowMessage();
const platform::Error& ErrUnexpectedEndOfGroupMessage();

// A block's bytes inside a record: owned by the record, or shared with an in-memory block or
// a received buffer (which stays alive as long as this value). Compares by content.
class BlockBytes {
 public:
  BlockBytes() = default;
  // Owned bytes (implicit: records are built from byte buffers as well).
  BlockBytes(Bytes owned) : owned_(std::move(owned)) {}  // NOLINT(google-explicit-constructor)
  // The bytes of `b`, shared, not copied.
  static BlockBytes Of(const platform::ipld::Block& b) { return Shared(b.SharedData()); }
  // Bytes shared with their owner, not copied.
  static BlockBytes Shared(platform::SharedBytes bytes) {
    BlockBytes out;
    out.bytes_ = std::move(bytes);
    out.shared_ = true;
    return out;
  }

  ByteView View() const { return shared_ ? bytes_.View() : ByteView(owned_); }
  // Whether the bytes are shared rather than the record's own.
  bool IsShared() const { return shared_; }
  const uint8_t* data() const { return View().data(); }
  size_t size() const { return View().size(); }
  bool empty() const { return size() == 0; }
  // The buffer a decoder fills: whatever was held is dropped first.
  Bytes& Owned() {
    if (shared_) {
      bytes_ = {};
      shared_ = false;
    }
    return owned_;
  }
  // The bytes as a buffer of their own: the owned buffer moved out, or a copy of shared ones.
  Bytes Take() && {
    if (shared_) {
      ByteView v = bytes_.View();
      return Bytes(v.begin(), v.end());
    }
    return std::move(owned_);
  }
  // The bytes as a shared buffer, copying nothing: the shared bytes as they are, or the owned
  // buffer moved into one.
  platform::SharedBytes Share() && {
    if (shared_) return std::move(bytes_);
    return platform::SharedBytes(std::move(owned_));
  }

  friend bool operator==(const BlockBytes& a, const BlockBytes& b) {
    const ByteView x = a.View(), y = b.View();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  Bytes owned_;
  platform::SharedBytes bytes_;
  bool shared_ = false;
};

// The operations every record has. MarshalTo and MarshalToSizedBuffer need room for Size()
// bytes: the first encodes into the front of `buf`, the second so that the encoding ends at
// buf + len. Both return the count written. Unmarshal merges into what the record holds.
#define IPFS_BITSWAP_PB_RECORD(T)                                      \
  size_t Size() const;                                                 \
  Bytes Marshal() const;                                               \
  size_t MarshalTo(uint8_t* buf) const;                                \
  size_t MarshalToSizedBuffer(uint8_t* buf, size_t len) const;         \
  Result<void> Unmarshal(ByteView in);                                 \
  void Reset() { *this = T{}; }                                        \
  friend bool operator==(const T&, const T&) = default;

struct Message_Wantlist_Entry {
  Bytes Block;             // 1: the wanted block's CID, binary form
  int32_t Priority = 0;    // 2: larger is served first
  bool Cancel = false;     // 3: the sender no longer wants the block

  IPFS_BITSWAP_PB_RECORD(Message_Wantlist_Entry)
  const Bytes& GetBlock() const { return Block; }
  int32_t GetPriority() const { return Priority; }
  bool GetCancel() const { return Cancel; }
};

struct Message_Wantlist {
  std::vector<Message_Wantlist_Entry> Entries;  // 1
  bool Full = false;                            // 2: replaces what the receiver holds

  IPFS_BITSWAP_PB_RECORD(Message_Wantlist)
  const std::vector<Message_Wantlist_Entry>& GetEntries() const { return Entries; }
  bool GetFull() const { return Full; }
};

struct Message_Block {
  Bytes Prefix;  // 1: CID version, codec, hash function, digest length (four varints)
  BlockBytes Data;  // 2: the block's bytes

  IPFS_BITSWAP_PB_RECORD(Message_Block)
  const Bytes& GetPrefix() const { return Prefix; }
  const BlockBytes& GetData() const { return Data; }
};

// In-memory order as the record is declared; wire order is by field number.
struct Message {
  std::string Walletlist;              // 4
  std::string Walletsign;              // 5
  Message_Wantlist Wantlist;           // 1, always written
  std::vector<BlockBytes> Blocks;      // 2: raw blocks (1.0.0 and the unversioned protocol)
  std::vector<Message_Block> Payload;  // 3: prefixed blocks (1.1.0)

  IPFS_BITSWAP_PB_RECORD(Message)
  // As Unmarshal, except that a block (field 2 or 3.2) of at least `minShared` bytes (and at
  // least one) is kept as a slice of `in`, which it then holds alive, instead of copied.
  Result<void> UnmarshalShared(const platform::SharedBytes& in, size_t minShared);
  const std::string& GetWalletlist() const { return Walletlist; }
  const std::string& GetWalletsign() const { return Walletsign; }
  const Message_Wantlist& GetWantlist() const { return Wantlist; }
  const std::vector<BlockBytes>& GetBlocks() const { return Blocks; }
  const std::vector<Message_Block>& GetPayload() const { return Payload; }
};

#undef IPFS_BITSWAP_PB_RECORD

}  // namespace ipfs::bitswap::message::pb
