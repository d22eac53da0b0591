// The block exchange's in-memory message: want-list entries and blocks, each at most once per
// CID, the full flag, and the two wallet texts that every message of this system carries.
//
// Every sender builds its messages with New, which takes the current wallet address
// (ipfs/cmd/wallet) once: `walletlist` is that address and `walletsign` that address followed
// by "sign" ("sign" alone while no address is set). The network adapter replaces
// `walletlist` with the then-current address right before each write (SetWallet) and leaves
// `walletsign` as built. Neither text is checked by anyone; a receiver reads the sender's claim
// with Wallet().
//
// ToProtoV1 (protocol 1.1.0) sends each block as CID prefix and data, ToProtoV0 (1.0.0 and the
// unversioned protocol) as raw bytes only; a receiver of raw bytes files them under their
// version-0 CID. A frame on the wire is the record's length as an unsigned varint and then the
// record, at most kMaxMessageSize bytes.
//
// A message has no lock: one task fills it, then hands it over; afterwards only the writing
// task's SetWallet changes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipfs/bitswap/message/pb/message.h"
#include "ipfs/bitswap/wantlist/wantlist.h"
#include "ipfs/log/eventlog.h"
#include "platform/bytes.h"
#include "platform/cid/cid.h"
#include "platform/error.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::message {

using platform::Bytes;
using platform::ByteView;
using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;

// The largest record a reader accepts (exactly this many bytes pass); a longer announced
// length is "message too large".
inline constexpr size_t kMaxMessageSize = size_t{4} << 20;

// A want-list entry with its cancel flag.
struct Entry : wantlist::Entry {
  bool Cancel = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Where a frame goes: one call per frame.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(ByteView frame) = 0;
};

// Where frames come from: ReadMsg gives the next record's bytes (the length prefix already
// read and checked against kMaxMessageSize); ReleaseMsg takes the buffer back once decoded.
class MsgReader {
 public:
  virtual ~MsgReader() = default;
  virtual Result<Bytes> ReadMsg() = 0;
  virtual void ReleaseMsg(Bytes&& msg) = 0;
};

// One encoded frame (length prefix and record) in a buffer of the process-wide pool, which
// it gives back when destroyed.
class Frame {
 public:
  explicit Frame(const pb::Message& record);
  ~Frame();
  Frame(Frame&& other) noexcept;
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;
  ByteView View() const { return ByteView(buf_.data(), len_); }

 private:
  Bytes buf_;
  size_t len_ = 0;
};

class BitSwapMessage;
using MessagePtr = std::shared_ptr<BitSwapMessage>;

class BitSwapMessage {
 public:
  // The index refers back to the message: not copied, not moved.
  BitSwapMessage(const BitSwapMessage&) = delete;
  BitSwapMessage& operator=(const BitSwapMessage&) = delete;

  bool Full() const { return full_; }
  // No blocks and no entries (the full flag does not count).
  bool Empty() const { return entries_.empty() && blocks_.empty(); }
  // Copies of the entries, in no defined order.
  std::vector<Entry> Wantlist() const;
  // The entries themselves, in the same order, for readers that need no copy: a want list of
  // some 100,000 CIDs costs some MiB per copy. Valid while the message lives and is not changed.
  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Block> Blocks() const;
  bool HasBlocks() const { return !blocks_.empty(); }

  // Wants `c` at `priority` (an entry present, cancelled or not, becomes this want).
  void AddEntry(const Cid& c, int64_t priority);
  // Replaces any entry for `c` by a cancel of priority 0.
  void Cancel(const Cid& c);
  // Files the block under its CID (one block per CID).
  void AddBlock(const Block& b);

  const std::string& Wallet() const { return walletlist_; }
  // Replaces `walletlist` only.
  void SetWallet(std::string address) { walletlist_ = std::move(address); }
  const std::string& Walletsign() const { return walletsign_; }

  pb::Message ToProtoV0() const;
  pb::Message ToProtoV1() const;
  // Encode and write one frame.
  Result<void> ToNetV0(Writer& w) const;
  Result<void> ToNetV1(Writer& w) const;
  // {"blocks": CID texts, "wants": the entries}.
  ipfs::log::Metadata Loggable() const;

 private:
  friend MessagePtr NewMsgWithWallet(bool full, const std::string& address);
  friend Result<MessagePtr> newMessageFromProto(pb::Message&& record);
  explicit BitSwapMessage(bool full) : full_(full) {}

  // The entry of `c`, made (as a want of priority 0) when absent.
  Entry& entryFor(const Cid& c);
  // Keeps the last entry of each CID once many were appended unindexed (decoding).
  void dedupeEntries();

  // Hashes an index of entries_ by its entry's CID, so the index keeps no second copy of it.
  struct byCid {
    const BitSwapMessage* m;
    size_t operator()(size_t i) const { return std::hash<Cid>{}(m->entries_[i].Cid); }
    bool operator()(size_t a, size_t b) const { return m->entries_[a].Cid == m->entries_[b].Cid; }
  };

  bool full_ = false;
  // Each CID at most once. The index is built on the first change after decoding: a received
  // message is only read, and an index would cost more than its entries' own CIDs.
  std::vector<Entry> entries_;
  std::unordered_set<size_t, byCid, byCid> index_{0, byCid{this}, byCid{this}};
  bool indexed_ = true;
  std::unordered_map<Cid, Block> blocks_;
  std::string walletlist_;
  std::string walletsign_;
};

// A new empty message stamped with the current wallet address.
MessagePtr New(bool full);
// A new empty message with `walletlist` = address and `walletsign` = address + "sign".
MessagePtr NewMsgWithWallet(bool full, const std::string& address);
// The model of a decoded record. Errors: "incorrectly formatted cid in wantlist: %s" for an
// entry whose block bytes are not a CID; the content-addressing errors ("invalid v0 prefix",
// "invalid cid version", ...) for a payload prefix that names no usable CID.
Result<MessagePtr> newMessageFromProto(const pb::Message& record);
// The same, taking the record's buffers over instead of copying them.
Result<MessagePtr> newMessageFromProto(pb::Message&& record);
// Decodes one record (the bytes after the length prefix).
Result<MessagePtr> FromNet(ByteView record);
// The same for a record read into a buffer of its own, which the message's blocks may keep
// instead of a copy: a block of at least a quarter of the buffer's allocation (capacity) is a
// slice of it, a smaller one is copied out. So a kept block holds at most four times its own
// size alive, a message's buffer is freed with the last block that holds it, and a buffer of
// many small blocks or of wants only is never kept.
Result<MessagePtr> FromNetBuffer(Bytes record);
// As above for a buffer already shared, whose bytes are its whole allocation.
Result<MessagePtr> FromNetBuffer(platform::SharedBytes record);
// Reads one frame and decodes it; read errors come back unchanged.
Result<MessagePtr> FromMsgReader(MsgReader& r);

}  // namespace ipfs::bitswap::message
