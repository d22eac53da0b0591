#include "ipfs/bitswap/message/message.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/proto/wire.h"

namespace ipfs::bitswap::message {

using platform::concurrency::BufferPool;
using platform::Error;

// ---- frames ----

// The longest unsigned varint of a 64-bit length.
constexpr size_t kMaxVarint = 10;

Frame::Frame(const pb::Message& record) {
  const size_t n = record.Size();
  buf_ = BufferPool::Shared().Get(n + kMaxVarint);
  const size_t prefix = platform::proto::SizeVarint(n);
  platform::proto::EncodeVarint(buf_.data(), prefix, n);
  record.MarshalToSizedBuffer(buf_.data() + prefix, n);
  len_ = prefix + n;
}

Frame::Frame(Frame&& other) noexcept : buf_(std::move(other.buf_)), len_(other.len_) { other.len_ = 0; }

Frame::~Frame() {
  if (buf_.capacity()) BufferPool::Shared().Put(std::move(buf_));
}

namespace {
Result<void> write(Writer& w, const pb::Message& record) {
  Frame f(record);
  return w.Write(f.View());
}
}  // namespace

// ---- building ----

MessagePtr NewMsgWithWallet(bool full, const std::string& address) {
  MessagePtr m(new BitSwapMessage(full));
  m->walletlist_ = address;
  m->walletsign_ = address + "sign";
  return m;
}

MessagePtr New(bool full) { return NewMsgWithWallet(full, ipfs::cmd::wallet::Wallet()); }

std::vector<Entry> BitSwapMessage::Wantlist() const { return entries_; }

std::vector<Block> BitSwapMessage::Blocks() const {
  std::vector<Block> out;
  out.reserve(blocks_.size());
  for (const auto& [c, b] : blocks_) out.push_back(b);
  return out;
}

Entry& BitSwapMessage::entryFor(const Cid& c) {
  if (!indexed_) {
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.insert(i);
    indexed_ = true;
  }
  Entry e;
  e.Cid = c;
  entries_.push_back(std::move(e));
  auto [it, added] = index_.insert(entries_.size() - 1);
  if (added) return entries_.back();
  entries_.pop_back();
  return entries_[*it];
}

void BitSwapMessage::dedupeEntries() {
  if (entries_.size() < 2) return;
  // Equal CIDs next to each other, in the order they came; the last of each run stays, as
  // the last of them was the one filed when each entry replaced the one before.
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](size_t a, size_t b) { return entries_[a].Cid.ToBytes() < entries_[b].Cid.ToBytes(); });
  std::vector<bool> dropped(entries_.size(), false);
  bool any = false;
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    if (entries_[order[k]].Cid == entries_[order[k + 1]].Cid) dropped[order[k]] = any = true;
  }
  if (!any) return;
  size_t to = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (dropped[i]) continue;
    if (to != i) entries_[to] = std::move(entries_[i]);
    ++to;
  }
  entries_.resize(to);
}

void BitSwapMessage::AddEntry(const Cid& c, int64_t priority) {
  Entry& e = entryFor(c);
  e.Priority = priority;
  e.Cancel = false;
}

void BitSwapMessage::Cancel(const Cid& c) {
  Entry& e = entryFor(c);
  e.Priority = 0;
  e.Cancel = true;
}

void BitSwapMessage::AddBlock(const Block& b) { blocks_.insert_or_assign(b.Cid(), b); }

// ---- encoding ----

namespace {
pb::Message ProtoCommon(bool full, const std::vector<Entry>& wants, const std::string& list,
                        const std::string& sign) {
  pb::Message pbm;
  pbm.Wantlist.Entries.reserve(wants.size());
  for (const Entry& e : wants) {
    pb::Message_Wantlist_Entry pe;
    pe.Block = e.Cid.ToBytes();
    // Priorities beyond 32 bits go out as their low 32 bits.
    pe.Priority = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(e.Priority)));
    pe.Cancel = e.Cancel;
    pbm.Wantlist.Entries.push_back(std::move(pe));
  }
  pbm.Wantlist.Full = full;
  pbm.Walletlist = list;
  pbm.Walletsign = sign;
  return pbm;
}
}  // namespace

pb::Message BitSwapMessage::ToProtoV0() const {
  pb::Message pbm = ProtoCommon(full_, entries_, walletlist_, walletsign_);
  pbm.Blocks.reserve(blocks_.size());
  for (const auto& [c, b] : blocks_) pbm.Blocks.push_back(pb::BlockBytes::Of(b));
  return pbm;
}

pb::Message BitSwapMessage::ToProtoV1() const {
  pb::Message pbm = ProtoCommon(full_, entries_, walletlist_, walletsign_);
  pbm.Payload.reserve(blocks_.size());
  for (const auto& [c, b] : blocks_) {
    pb::Message_Block pb;
    pb.Prefix = c.GetPrefix().ToBytes();
    pb.Data = pb::BlockBytes::Of(b);
    pbm.Payload.push_back(std::move(pb));
  }
  return pbm;
}

Result<void> BitSwapMessage::ToNetV0(Writer& w) const { return write(w, ToProtoV0()); }
Result<void> BitSwapMessage::ToNetV1(Writer& w) const { return write(w, ToProtoV1()); }

ipfs::log::Metadata BitSwapMessage::Loggable() const {
  std::vector<ipfs::log::MetaValue> blocks;
  for (const auto& [c, b] : blocks_) blocks.emplace_back(c.String());
  std::vector<ipfs::log::MetaValue> wants;
  for (const Entry& e : entries_) {
    wants.emplace_back(ipfs::log::Metadata{
        {"Cid", ipfs::log::MetaValue(e.Cid.String())},
        {"Priority", ipfs::log::MetaValue(e.Priority)},
        {"Cancel", ipfs::log::MetaValue(e.Cancel)},
    });
  }
  return ipfs::log::Metadata{{"blocks", ipfs::log::MetaValue(std::move(blocks))},
                             {"wants", ipfs::log::MetaValue(std::move(wants))}};
}

// ---- decoding ----

Result<MessagePtr> newMessageFromProto(const pb::Message& record) {
  pb::Message copy = record;
  return newMessageFromProto(std::move(copy));
}

Result<MessagePtr> newMessageFromProto(pb::Message&& record) {
  MessagePtr m(new BitSwapMessage(record.Wantlist.Full));
  // Appended as they come and made unique once: a received message is only read, so it gets
  // no index (the first change builds one).
  m->indexed_ = false;
  m->entries_.reserve(record.Wantlist.Entries.size());
  for (auto& e : record.Wantlist.Entries) {
    auto c = platform::cid::Cast(e.Block);
    if (!c) {
      return std::unexpected(Error(fmt::format("incorrectly formatted cid in wantlist: {}", c.error().Text())));
    }
    // The record's copy of the CID goes now, not with the record.
    platform::Bytes().swap(e.Block);
    Entry to;
    to.Cid = std::move(*c);
    to.Priority = e.Priority;
    to.Cancel = e.Cancel;
    m->entries_.push_back(std::move(to));
  }
  m->dedupeEntries();
  std::vector<pb::Message_Wantlist_Entry>().swap(record.Wantlist.Entries);
  // The decoded bytes move into the blocks: a received block is not copied again, and bytes
  // the record shares with a received buffer stay shared.
  for (auto& raw : record.Blocks) {
    auto c = platform::cid::V0Prefix().Sum(raw.View());
    if (!c) return std::unexpected(c.error());
    m->AddBlock(Block::WithCid(std::move(raw).Share(), std::move(*c)));
  }
  for (auto& p : record.Payload) {
    auto prefix = platform::cid::PrefixFromBytes(p.Prefix);
    if (!prefix) return std::unexpected(prefix.error());
    auto c = prefix->Sum(p.Data.View());
    if (!c) return std::unexpected(c.error());
    m->AddBlock(Block::WithCid(std::move(p.Data).Share(), std::move(*c)));
  }
  m->walletlist_ = std::move(record.Walletlist);
  m->walletsign_ = std::move(record.Walletsign);
  return m;
}

Result<MessagePtr> FromNet(ByteView record) {
  pb::Message pbm;
  if (auto r = pbm.Unmarshal(record); !r) return std::unexpected(r.error());
  return newMessageFromProto(std::move(pbm));
}

Result<MessagePtr> FromNetBuffer(platform::SharedBytes record) {
  pb::Message pbm;
  // At least a quarter of the allocation: a kept block pins at most four times its size.
  const size_t minShared = (record.size() + 3) / 4;
  if (auto r = pbm.UnmarshalShared(record, minShared); !r) return std::unexpected(r.error());
  return newMessageFromProto(std::move(pbm));
}

Result<MessagePtr> FromNetBuffer(Bytes record) {
  pb::Message pbm;
  const size_t minShared = (record.capacity() + 3) / 4;
  const platform::SharedBytes buf(std::move(record));
  if (auto r = pbm.UnmarshalShared(buf, minShared); !r) return std::unexpected(r.error());
  return newMessageFromProto(std::move(pbm));
}

Result<MessagePtr> FromMsgReader(MsgReader& r) {
  auto frame = r.ReadMsg();
  if (!frame) return std::unexpected(frame.error());
  pb::Message pbm;
  auto decoded = pbm.Unmarshal(*frame);
  // Decoding copied what it keeps: the buffer goes back whatever the outcome.
  r.ReleaseMsg(std::move(*frame));
  if (!decoded) return std::unexpected(decoded.error());
  return newMessageFromProto(std::move(pbm));
}

}  // namespace ipfs::bitswap::message
