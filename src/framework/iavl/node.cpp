#include "framework/iavl/node.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "platform/encoding/varint.h"

namespace framework::iavl {
namespace {

void PutBytes(Bytes& out, ByteView b) {
  platform::encoding::PutUvarint(out, b.size());
  platform::Append(out, b);
}

void PutHeader(Bytes& out, const Node& n) {
  platform::encoding::PutVarint(out, n.height);
  platform::encoding::PutVarint(out, n.size);
  platform::encoding::PutVarint(out, n.version);
}

platform::Result<int64_t> ReadVarint(ByteView& in) {
  size_t used = 0;
  auto v = platform::encoding::Varint(in, &used);
  if (!v) return platform::Err(v.error());
  in = in.subspan(used);
  return *v;
}

platform::Result<uint64_t> ReadUvarint(ByteView& in) {
  size_t used = 0;
  auto v = platform::encoding::Uvarint(in, &used);
  if (!v) return platform::Err(v.error());
  in = in.subspan(used);
  return *v;
}

platform::Result<ByteView> ReadBytes(ByteView& in) {
  auto n = ReadUvarint(in);
  if (!n) return platform::Err(n.error());
  if (*n > in.size()) return platform::Err("node: byte string longer than its node");
  ByteView out = in.first(*n);
  in = in.subspan(*n);
  return out;
}

platform::Result<void> ReadHash(ByteView& in, NodeHash& out) {
  auto h = ReadBytes(in);
  if (!h) return platform::Err(h.error());
  if (h->size() != out.size()) return platform::Err("node: child hash of the wrong length");
  std::ranges::copy(*h, out.begin());
  return {};
}

}  // namespace

NodeHash Node::ComputeHash(Bytes& scratch) const {
  scratch.clear();
  PutHeader(scratch, *this);
  if (IsLeaf()) {
    PutBytes(scratch, key);
    PutBytes(scratch, platform::crypto::Sha256(value));
  } else {
    PutBytes(scratch, left_hash);
    PutBytes(scratch, right_hash);
  }
  return platform::crypto::Sha256(scratch);
}

void Node::EncodeTo(Bytes& out) const {
  out.clear();
  PutHeader(out, *this);
  PutBytes(out, key);
  if (IsLeaf()) {
    PutBytes(out, value);
  } else {
    PutBytes(out, left_hash);
    platform::encoding::PutVarint(out, left_version);
    platform::encoding::PutUvarint(out, left_nonce);
    PutBytes(out, right_hash);
    platform::encoding::PutVarint(out, right_version);
    platform::encoding::PutUvarint(out, right_nonce);
  }
}

platform::Result<std::shared_ptr<Node>> Node::Decode(ByteView data, ByteView hash, uint32_t nonce) {
  if (hash.size() != NodeHash().size()) return platform::Err("node: hash of the wrong length");
  auto n = std::make_shared<Node>();
  auto height = ReadVarint(data);
  if (!height) return platform::Err(height.error());
  if (*height < 0 || *height > 127) return platform::Err("node: invalid height");
  auto size = ReadVarint(data);
  if (!size) return platform::Err(size.error());
  auto version = ReadVarint(data);
  if (!version) return platform::Err(version.error());
  n->height = static_cast<int8_t>(*height);
  n->size = *size;
  n->version = *version;
  auto key = ReadBytes(data);
  if (!key) return platform::Err(key.error());
  n->key.assign(key->begin(), key->end());
  if (n->IsLeaf()) {
    auto value = ReadBytes(data);
    if (!value) return platform::Err(value.error());
    n->value.assign(value->begin(), value->end());
  } else {
    for (auto [hash_out, version_out, nonce_out] : {std::tuple{&n->left_hash, &n->left_version, &n->left_nonce},
                                                    std::tuple{&n->right_hash, &n->right_version, &n->right_nonce}}) {
      if (auto r = ReadHash(data, *hash_out); !r) return platform::Err(r.error());
      auto v = ReadVarint(data);
      if (!v) return platform::Err(v.error());
      // A child is never younger than its parent, which was saved after it.
      if (*v < 0 || *v > n->version) return platform::Err("node: invalid child version");
      *version_out = *v;
      auto child_nonce = ReadUvarint(data);
      if (!child_nonce) return platform::Err(child_nonce.error());
      if (*child_nonce > UINT32_MAX) return platform::Err("node: invalid child nonce");
      *nonce_out = static_cast<uint32_t>(*child_nonce);
    }
  }
  if (!data.empty()) return platform::Err("node: trailing bytes");
  std::ranges::copy(hash, n->hash.begin());
  n->nonce = nonce;
  n->persisted = true;
  return n;
}

}  // namespace framework::iavl
