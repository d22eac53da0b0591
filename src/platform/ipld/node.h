// The node interface of the DAG: a block decoded by its codec into named links to other blocks.
// dag-pb nodes (protobuf.h), raw nodes (raw.h) and dag-cbor nodes (cbor.h) implement it, and the
// block decoder registry (decoder.h) turns blocks into nodes by the codec of their CID.
//
// Nodes are not synchronised: one thread at a time uses a node (a dag-pb node caches its
// encoding and CID). Copy gives an independent node for another thread or for editing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/cid/cid.h"
#include "platform/error.h"
#include "platform/ipld/block.h"

namespace platform::ipld {

// A named link to another node, with the cumulative size of what it points to.
struct Link {
  std::string Name;
  uint64_t Size = 0;
  cid::Cid Cid;

  friend bool operator==(const Link&, const Link&) = default;
};

// Figures about a node, as the object commands show them.
struct NodeStat {
  std::string Hash;
  int64_t NumLinks = 0;
  int64_t BlockSize = 0;
  int64_t LinksSize = 0;
  int64_t DataSize = 0;
  int64_t CumulativeSize = 0;

  friend bool operator==(const NodeStat&, const NodeStat&) = default;
};

// The link found by a path, and the names of the path after it.
struct ResolvedLink {
  Link link;
  std::vector<std::string> rest;
};

// Error values shared by the node kinds; compare with Error::Is.
const Error& ErrNotProtobuf();   // "expected protobuf dag node"
const Error& ErrLinkNotFound();  // "no link by that name"
const Error& ErrNotFound();      // "merkledag: not found"

class Node {
 public:
  virtual ~Node() = default;

  virtual cid::Cid Cid() const = 0;
  // The encoded block.
  virtual Bytes RawData() const = 0;
  virtual std::vector<Link> Links() const = 0;
  // Follows `path` from this node to the first link on it.
  virtual Result<ResolvedLink> ResolveLink(const std::vector<std::string>& path) const = 0;
  // The paths inside this node below `path`, at most `depth` levels deep (-1: all).
  virtual std::vector<std::string> Tree(const std::string& path, int depth) const = 0;
  // The cumulative size: this block and everything it links to, as the links record it.
  virtual Result<uint64_t> Size() const = 0;
  virtual Result<NodeStat> Stat() const = 0;
  virtual std::shared_ptr<Node> Copy() const = 0;
  virtual std::string String() const { return Cid().String(); }

  // The node as a block. Nodes that know where their bytes lie in a file hand that position on
  // with the block (see Block::Pos).
  virtual Block AsBlock() const { return Block::WithCid(RawData(), Cid()); }
};

// Makes a link to `n` named `name`: its CID and cumulative size.
Result<Link> MakeLink(const Node& n, std::string name = "");

}  // namespace platform::ipld
