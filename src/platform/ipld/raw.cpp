#include "platform/ipld/raw.h"

#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace platform::ipld {

namespace mf = platform::multiformats;

RawNode::RawNode(Bytes data) {
  auto c = cid::V1Prefix(mf::kCodecRaw, mf::kSha2_256).Sum(data).value();
  block_ = Block::WithCid(std::move(data), std::move(c));
}

Result<std::shared_ptr<RawNode>> RawNode::WithPrefix(Bytes data, const cid::Prefix& p) {
  cid::Prefix q = p.WithCodec(mf::kCodecRaw);
  if (q.Version == 0) q = cid::Prefix{1, mf::kCodecRaw, q.MhType, q.MhLength, q.InlineLimit};
  auto c = q.Sum(data);
  if (!c) return std::unexpected(c.error());
  std::shared_ptr<RawNode> n(new RawNode());
  n->block_ = Block::WithCid(std::move(data), std::move(*c));
  return n;
}

std::shared_ptr<RawNode> RawNode::FromBlock(const Block& b) {
  std::shared_ptr<RawNode> n(new RawNode());
  n->block_ = b;
  return n;
}

Bytes RawNode::RawData() const {
  ByteView d = block_.RawData();
  return Bytes(d.begin(), d.end());
}

Result<ResolvedLink> RawNode::ResolveLink(const std::vector<std::string>& path) const {
  return Err("tried to resolve through object that had no links");
}

Result<NodeStat> RawNode::Stat() const {
  NodeStat st;
  st.Hash = Cid().String();
  st.BlockSize = static_cast<int64_t>(block_.Size());
  st.DataSize = st.BlockSize;
  st.CumulativeSize = st.BlockSize;
  return st;
}

}  // namespace platform::ipld
