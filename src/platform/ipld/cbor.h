// dag-cbor nodes (codec 0x71): CBOR documents whose links are CIDs under tag 42. Only decoding
// is needed here: blocks of this codec that the node receives or stores are read, their links
// followed and their paths listed. The decoder takes the strict dag-cbor subset: definite
// lengths only, tag 42 only (a byte string holding 0x00 and a binary CID), text map keys without
// repeats, and nesting at most kMaxCborDepth deep. Counts are checked against the bytes that
// remain, so a declared size never allocates more than the input can fill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ipld/node.h"

namespace platform::ipld {

inline constexpr int kMaxCborDepth = 256;

struct CborValue {
  enum class Kind { kUint, kNegInt, kBytes, kText, kArray, kMap, kLink, kBool, kNull, kUndefined,
                    kFloat };
  Kind kind = Kind::kNull;
  uint64_t uint = 0;  // kUint: the value; kNegInt: the value is -1 - uint
  double number = 0;  // kFloat
  bool boolean = false;
  std::string text;   // kText
  Bytes bytes;        // kBytes
  std::vector<CborValue> items;  // kArray; kMap: the values, in document order
  std::vector<std::string> keys;  // kMap: the keys, one per value
  cid::Cid link;      // kLink
};

// Decodes one whole CBOR document of the dag-cbor subset; bytes after it are an error.
Result<CborValue> DecodeCbor(ByteView in);

class CborNode final : public Node {
 public:
  // Decodes a dag-cbor block, keeping its CID.
  static Result<std::shared_ptr<CborNode>> FromBlock(const Block& b);

  const CborValue& Value() const { return *root_; }

  cid::Cid Cid() const override { return block_.Cid(); }
  Bytes RawData() const override;
  std::vector<Link> Links() const override;
  Result<ResolvedLink> ResolveLink(const std::vector<std::string>& path) const override;
  std::vector<std::string> Tree(const std::string& path, int depth) const override;
  Result<uint64_t> Size() const override { return block_.Size(); }
  Result<NodeStat> Stat() const override;
  std::shared_ptr<Node> Copy() const override { return std::make_shared<CborNode>(*this); }

 private:
  Block block_;
  std::shared_ptr<const CborValue> root_;  // immutable, shared by copies
};

}  // namespace platform::ipld
