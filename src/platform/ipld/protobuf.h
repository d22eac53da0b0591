// dag-pb nodes: a byte field and an ordered list of named links, encoded as the PBNode protobuf
// message. The canonical encoding writes every link (field 2: PBLink with Hash, Name and Tsize,
// Name and Tsize always present, so empty names are kept; Hash left out for the undefined CID)
// ordered by name in byte order, links of equal name in the order they were added, then the
// byte field (field 1) when it is not empty. That order is the opposite of ascending field
// numbers and fixes every CID of the format, which is why the codec is written out here rather
// than derived from a field table.
//
// A node that is encoded afresh sorts its own link list that way, so Links() agrees with the
// bytes: a directory built entry by entry lists its entries by name once it has been encoded.
// A decoded node keeps the bytes it came from: its encoding, CID and link order stay exactly
// those of the block until the node is changed; a change forgets them and the next call
// re-encodes. A node decoded from a block shares the block's buffer rather than copying it: its
// encoding is the block's bytes and its byte field a slice of them. Shared buffers are never
// written to, so copies of a node stay independent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipld/node.h"

namespace platform::ipld {

class ProtoNode final : public Node {
 public:
  // An empty node with the default CID settings (version 0, SHA2-256).
  ProtoNode() = default;
  // A node holding `data`.
  static std::shared_ptr<ProtoNode> WithData(Bytes data);

  // Decodes a dag-pb block. Errors: "unmarshal failed. %s" for a malformed message and
  // "link hash #%d is not a valid cid. %s" for a link whose hash does not parse.
  static Result<std::shared_ptr<ProtoNode>> Decode(ByteView encoded);
  // Decodes a block and takes its CID (the block's prefix becomes the node's CID settings).
  // Same errors as Decode.
  static Result<std::shared_ptr<ProtoNode>> FromBlock(const Block& b);

  // Node
  cid::Cid Cid() const override;
  Bytes RawData() const override;
  // The links; after a change, in the order the next encoding writes them.
  std::vector<Link> Links() const override;
  Result<ResolvedLink> ResolveLink(const std::vector<std::string>& path) const override;
  std::vector<std::string> Tree(const std::string& path, int depth) const override;
  Result<uint64_t> Size() const override;
  Result<NodeStat> Stat() const override;
  std::shared_ptr<Node> Copy() const override { return CopyProto(); }
  std::shared_ptr<ProtoNode> CopyProto() const;
  // The encoding as a block, sharing the node's encoded bytes.
  Block AsBlock() const override;

  // The byte field (empty when none is held). An empty byte field is not written.
  ByteView Data() const { return data_ ? data_->View() : ByteView(); }
  // The byte field as a shared buffer (a slice of the block for a decoded node).
  SharedBytes SharedData() const { return data_ ? *data_ : SharedBytes(); }
  bool HasData() const { return data_.has_value(); }
  void SetData(Bytes data);
  void SetLinks(std::vector<Link> links);

  // Adds a link named `name` to `child` (its CID and cumulative size).
  Result<void> AddNodeLink(std::string name, const Node& child);
  // Adds a link as given; it takes its place by name at the next encoding.
  void AddRawLink(Link link);
  // Removes every link named `name`; ErrLinkNotFound when there is none.
  Result<void> RemoveNodeLink(std::string_view name);
  // The first link named `name`, or ErrLinkNotFound.
  Result<Link> GetNodeLink(std::string_view name) const;
  // A copy of this node whose links named `name` are replaced by one link to `child` (added
  // when there was none).
  Result<std::shared_ptr<ProtoNode>> UpdateNodeLink(std::string_view name,
                                                    const Node& child) const;

  // The CID settings of this node; the codec is always dag-pb.
  const cid::Prefix& CidBuilder() const { return prefix_; }
  // Changes the CID settings (codec forced to dag-pb). Settings whose hash cannot be computed,
  // or a version 0 with another hash than SHA2-256 of 32 bytes, are refused and change nothing.
  Result<void> SetCidBuilder(const cid::Prefix& p);

  // The canonical encoding (the cached bytes of a decoded node while it is unchanged).
  const SharedBytes& EncodeProtobuf() const;

 private:
  void Dirty() {
    encoded_.reset();
    cid_ = cid::Cid();
  }
  // Puts the links in encoding order when they changed since the last encoding.
  void SortLinks() const;
  // Decodes `encoded` into this node, keeping slices of it.
  Result<void> DecodeShared(const SharedBytes& encoded);

  // Mutable: a fresh encoding sorts them in place, as it fixes the order they are written in.
  mutable std::vector<Link> links_;
  std::optional<SharedBytes> data_;
  cid::Prefix prefix_ = cid::V0Prefix();
  mutable std::optional<SharedBytes> encoded_;
  mutable cid::Cid cid_;
};

// The dag-pb encoding of links, in the order given (a ProtoNode sorts them first), and data.
Bytes EncodeDagPB(const std::vector<Link>& links, const std::optional<Bytes>& data);
Bytes EncodeDagPB(const std::vector<Link>& links, ByteView data);

}  // namespace platform::ipld
