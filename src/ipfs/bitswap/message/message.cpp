#include "ipfs/bitswap/message/message.h"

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

std::vector<Entry> BitSwapMessage::Wantlist() const {
  std::vector<Entry> out;
  out.reserve(wantlist_.size());
  for (const auto& [c, e] : wantlist_) out.push_back(e);
  return out;
}

std::vector<Block> BitSwapMessage::Blocks() const {
  std::vector<Block> out;
  out.reserve(blocks_.size());
  for (const auto& [c, b] : blocks_) out.push_back(b);
  return out;
}

void BitSwapMessage::AddEntry(const Cid& c, int64_t priority) {
  Entry& e = wantlist_[c];
  e.Cid = c;
  e.Priority = priority;
  e.Cancel = false;
}

void BitSwapMessage::Cancel(const Cid& c) {
  Entry e;
  e.Cid = c;
  e.Priority = 0;
  e.Cancel = true;
  wantlist_.insert_or_assign(c, std::move(e));
}

void BitSwapMessage::AddBlock(const Block& b) { blocks_.insert_or_assign(b.Cid(), b); }

// ---- encoding ----

namespace {
pb::Message ProtoCommon(bool full, const std::unordered_map<Cid, Entry>& wants, const std::string& list,
                        const std::string& sign) {
  pb::Message pbm;
  pbm.Wantlist.Entries.reserve(wants.size());
  for (const auto& [c, e] : wants) {
    pb::Message_Wantlist_Entry pe;
    pe.Block = c.ToBytes();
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
  pb::Message pbm = ProtoCommon(full_, wantlist_, walletlist_, walletsign_);
  pbm.Blocks.reserve(blocks_.size());
  for (const auto& [c, b] : blocks_) pbm.Blocks.push_back(pb::BlockBytes::Of(b));
  return pbm;
}

pb::Message BitSwapMessage::ToProtoV1() const {
  pb::Message pbm = ProtoCommon(full_, wantlist_, walletlist_, walletsign_);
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
  for (const auto& [c, e] : wantlist_) {
    wants.emplace_back(ipfs::log::Metadata{
        {"Cid", ipfs::log::MetaValue(c.String())},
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
  for (const auto& e : record.Wantlist.Entries) {
    auto c = platform::cid::Cast(e.Block);
    if (!c) {
      return std::unexpected(Error(fmt::format("incorrectly formatted cid in wantlist: {}", c.error().Text())));
    }
    Entry& to = m->wantlist_[*c];
    to.Cid = *c;
    to.Priority = e.Priority;
    to.Cancel = e.Cancel;
  }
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
