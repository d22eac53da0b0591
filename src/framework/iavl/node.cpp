#include "framework/iavl/node.h"

#include "platform/crypto/hash.h"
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

platform::Result<Bytes> ReadBytes(ByteView& in) {
  size_t used = 0;
  auto n = platform::encoding::Uvarint(in, &used);
  if (!n) return platform::Err(n.error());
  in = in.subspan(used);
  if (*n > in.size()) return platform::Err("node: byte string longer than its node");
  Bytes out(in.begin(), in.begin() + static_cast<ptrdiff_t>(*n));
  in = in.subspan(*n);
  return out;
}

}  // namespace

Bytes Node::ComputeHash() const {
  Bytes buf;
  buf.reserve(64 + key.size() + 80);
  PutHeader(buf, *this);
  if (IsLeaf()) {
    PutBytes(buf, key);
    auto vh = platform::crypto::Sha256(value);
    PutBytes(buf, vh);
  } else {
    PutBytes(buf, left_hash);
    PutBytes(buf, right_hash);
  }
  auto h = platform::crypto::Sha256(buf);
  return Bytes(h.begin(), h.end());
}

Bytes Node::Encode() const {
  Bytes buf;
  PutHeader(buf, *this);
  PutBytes(buf, key);
  if (IsLeaf()) {
    PutBytes(buf, value);
  } else {
    PutBytes(buf, left_hash);
    PutBytes(buf, right_hash);
  }
  return buf;
}

platform::Result<std::shared_ptr<Node>> Node::Decode(ByteView data, ByteView hash) {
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
  n->key = std::move(*key);
  if (n->IsLeaf()) {
    auto value = ReadBytes(data);
    if (!value) return platform::Err(value.error());
    n->value = std::move(*value);
  } else {
    auto l = ReadBytes(data);
    if (!l) return platform::Err(l.error());
    auto r = ReadBytes(data);
    if (!r) return platform::Err(r.error());
    n->left_hash = std::move(*l);
    n->right_hash = std::move(*r);
  }
  if (!data.empty()) return platform::Err("node: trailing bytes");
  n->hash = Bytes(hash.begin(), hash.end());
  n->persisted = true;
  return n;
}

}  // namespace framework::iavl
