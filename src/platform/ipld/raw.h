// Raw nodes: a block of bytes without links, named by a CID of the raw codec.
#pragma once

#include <memory>

#include "platform/ipld/node.h"

namespace platform::ipld {

class RawNode final : public Node {
 public:
  // A raw node named by the version-1 raw CID with SHA2-256.
  explicit RawNode(Bytes data);
  // A raw node named with the given settings, the codec set to raw (version 0 settings become
  // version 1, which is the only version a raw CID has). Hashing errors are returned.
  static Result<std::shared_ptr<RawNode>> WithPrefix(Bytes data, const cid::Prefix& p);
  // A raw node of a block, keeping its CID.
  static std::shared_ptr<RawNode> FromBlock(const Block& b);

  cid::Cid Cid() const override { return block_.Cid(); }
  Bytes RawData() const override;
  ByteView Data() const { return block_.RawData(); }
  // The bytes as the block's shared buffer.
  const SharedBytes& SharedData() const { return block_.SharedData(); }
  std::vector<Link> Links() const override { return {}; }
  Result<ResolvedLink> ResolveLink(const std::vector<std::string>& path) const override;
  std::vector<std::string> Tree(const std::string& path, int depth) const override { return {}; }
  Result<uint64_t> Size() const override { return block_.Size(); }
  Result<NodeStat> Stat() const override;
  std::shared_ptr<Node> Copy() const override { return std::make_shared<RawNode>(*this); }
  // The block's bytes and CID (shared, no copy); a file position the block came with is not
  // handed on, as a node made from bytes has none.
  Block AsBlock() const override { return Block::WithCid(block_.SharedData(), block_.Cid()); }

 private:
  RawNode() = default;
  Block block_;
};

}  // namespace platform::ipld
