#include "platform/ipld/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/gotext/strconv.h"

namespace platform::ipld {
namespace {

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  Result<CborValue> Value(int depth) {
    if (depth > kMaxCborDepth) return Err("cbor: nesting too deep");
    if (pos_ >= in_.size()) return Err("cbor: unexpected end of input");
    uint8_t head = in_[pos_++];
    int major = head >> 5;
    uint8_t info = head & 0x1f;
    if (major == 7) return Simple(info);
    if (info == 31) return Err("cbor: indefinite-length items are not allowed in dag-cbor");
    auto arg = Argument(info);
    if (!arg) return std::unexpected(arg.error());
    CborValue v;
    switch (major) {
      case 0:
        v.kind = CborValue::Kind::kUint;
        v.uint = *arg;
        return v;
      case 1:
        v.kind = CborValue::Kind::kNegInt;
        v.uint = *arg;
        return v;
      case 2:
      case 3: {
        if (*arg > Remaining()) return Err("cbor: unexpected end of input");
        ByteView b = in_.subspan(pos_, *arg);
        pos_ += *arg;
        if (major == 2) {
          v.kind = CborValue::Kind::kBytes;
          v.bytes.assign(b.begin(), b.end());
        } else {
          v.kind = CborValue::Kind::kText;
          v.text.assign(reinterpret_cast<const char*>(b.data()), b.size());
        }
        return v;
      }
      case 4: {
        if (*arg > Remaining()) return Err("cbor: unexpected end of input");
        v.kind = CborValue::Kind::kArray;
        // The count only bounds the items; room grows as they are read, since nested arrays
        // may each declare nearly the whole input and a value is far larger than its byte.
        v.items.reserve(std::min<uint64_t>(*arg, 16));
        for (uint64_t i = 0; i < *arg; ++i) {
          auto item = Value(depth + 1);
          if (!item) return item;
          v.items.push_back(std::move(*item));
        }
        return v;
      }
      case 5: {
        if (*arg > Remaining() / 2) return Err("cbor: unexpected end of input");
        v.kind = CborValue::Kind::kMap;
        std::set<std::string> seen;
        for (uint64_t i = 0; i < *arg; ++i) {
          auto key = Value(depth + 1);
          if (!key) return key;
          if (key->kind != CborValue::Kind::kText) return Err("cbor: map keys must be strings");
          if (!seen.insert(key->text).second) {
            // The key comes from outside and need not be UTF-8: quote it with escapes.
            return Err("cbor: repeated map key " + gotext::Quote(key->text));
          }
          auto item = Value(depth + 1);
          if (!item) return item;
          v.keys.push_back(std::move(key->text));
          v.items.push_back(std::move(*item));
        }
        return v;
      }
      case 6: {
        if (*arg != 42) return Err(fmt::format("cbor: tag {} is not allowed in dag-cbor", *arg));
        auto inner = Value(depth + 1);
        if (!inner) return inner;
        if (inner->kind != CborValue::Kind::kBytes || inner->bytes.empty() ||
            inner->bytes[0] != 0) {
          return Err("cbor: a link must be a byte string starting with 0x00");
        }
        auto c = cid::Cast(ByteView(inner->bytes).subspan(1));
        if (!c) return Err("cbor: invalid link: " + c.error().Text());
        v.kind = CborValue::Kind::kLink;
        v.link = std::move(*c);
        return v;
      }
    }
    return Err("cbor: unknown major type");
  }

  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  size_t Remaining() const { return in_.size() - pos_; }

  Result<uint64_t> Argument(uint8_t info) {
    if (info < 24) return info;
    if (info > 27) return Err("cbor: reserved additional information");
    size_t n = size_t{1} << (info - 24);
    if (n > Remaining()) return Err("cbor: unexpected end of input");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | in_[pos_++];
    return v;
  }

  Result<CborValue> Simple(uint8_t info) {
    CborValue v;
    switch (info) {
      case 20:
      case 21:
        v.kind = CborValue::Kind::kBool;
        v.boolean = info == 21;
        return v;
      case 22:
        v.kind = CborValue::Kind::kNull;
        return v;
      case 23:
        v.kind = CborValue::Kind::kUndefined;
        return v;
      case 25:
      case 26:
      case 27: {
        auto bits = Argument(info);
        if (!bits) return std::unexpected(bits.error());
        v.kind = CborValue::Kind::kFloat;
        if (info == 25) {
          v.number = Half(static_cast<uint16_t>(*bits));
        } else if (info == 26) {
          uint32_t b = static_cast<uint32_t>(*bits);
          float f;
          std::memcpy(&f, &b, sizeof f);
          v.number = f;
        } else {
          std::memcpy(&v.number, &*bits, sizeof v.number);
        }
        return v;
      }
      default:
        return Err(fmt::format("cbor: simple value {} is not allowed in dag-cbor", info));
    }
  }

  static double Half(uint16_t h) {
    int exp = (h >> 10) & 0x1f;
    int mant = h & 0x3ff;
    double v;
    if (exp == 0) {
      v = std::ldexp(mant, -24);
    } else if (exp != 31) {
      v = std::ldexp(mant + 1024, exp - 25);
    } else {
      v = mant == 0 ? INFINITY : NAN;
    }
    return (h & 0x8000) ? -v : v;
  }

  ByteView in_;
  size_t pos_ = 0;
};

void CollectLinks(const CborValue& v, std::vector<Link>& out) {
  if (v.kind == CborValue::Kind::kLink) {
    out.push_back(Link{"", 0, v.link});
    return;
  }
  for (const CborValue& c : v.items) CollectLinks(c, out);
}

// Every path inside the document, links not followed.
void CollectPaths(const CborValue& v, const std::string& prefix, std::vector<std::string>& out) {
  for (size_t i = 0; i < v.items.size(); ++i) {
    std::string p =
        prefix + (v.kind == CborValue::Kind::kMap ? v.keys[i] : std::to_string(i));
    out.push_back(p);
    CollectPaths(v.items[i], p + "/", out);
  }
}

}  // namespace

Result<CborValue> DecodeCbor(ByteView in) {
  Reader r(in);
  auto v = r.Value(0);
  if (!v) return v;
  if (!r.AtEnd()) return Err("cbor: trailing bytes after the document");
  return v;
}

Result<std::shared_ptr<CborNode>> CborNode::FromBlock(const Block& b) {
  auto v = DecodeCbor(b.RawData());
  if (!v) return std::unexpected(v.error());
  auto n = std::make_shared<CborNode>();
  n->block_ = b;
  n->root_ = std::make_shared<const CborValue>(std::move(*v));
  return n;
}

Bytes CborNode::RawData() const {
  ByteView d = block_.RawData();
  return Bytes(d.begin(), d.end());
}

std::vector<Link> CborNode::Links() const {
  std::vector<Link> out;
  CollectLinks(*root_, out);
  return out;
}

Result<ResolvedLink> CborNode::ResolveLink(const std::vector<std::string>& path) const {
  const CborValue* cur = root_.get();
  for (size_t i = 0; i < path.size(); ++i) {
    if (cur->kind == CborValue::Kind::kLink) {
      return ResolvedLink{Link{"", 0, cur->link},
                          std::vector<std::string>(path.begin() + static_cast<ptrdiff_t>(i),
                                                   path.end())};
    }
    const std::string& name = path[i];
    if (cur->kind == CborValue::Kind::kMap) {
      size_t k = 0;
      while (k < cur->keys.size() && cur->keys[k] != name) ++k;
      if (k == cur->keys.size()) return Err("no such link");
      cur = &cur->items[k];
    } else if (cur->kind == CborValue::Kind::kArray) {
      size_t idx = 0;
      bool digits = !name.empty() && name.size() < 19;
      for (char ch : name) digits = digits && ch >= '0' && ch <= '9';
      if (digits) idx = std::stoull(name);
      if (!digits || idx >= cur->items.size()) return Err("array index out of range");
      cur = &cur->items[idx];
    } else {
      return Err("no such link");
    }
  }
  if (cur->kind != CborValue::Kind::kLink) return Err("found non-link at given path");
  return ResolvedLink{Link{"", 0, cur->link}, {}};
}

std::vector<std::string> CborNode::Tree(const std::string& path, int depth) const {
  std::vector<std::string> all;
  CollectPaths(*root_, "", all);
  std::string prefix = path.empty() ? "" : path + "/";
  std::vector<std::string> out;
  for (const std::string& p : all) {
    if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
    std::string rel = p.substr(prefix.size());
    int levels = 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    if (depth < 0 || levels <= depth) out.push_back(rel);
  }
  return out;
}

Result<NodeStat> CborNode::Stat() const {
  NodeStat st;
  st.Hash = Cid().String();
  st.NumLinks = static_cast<int64_t>(Links().size());
  st.BlockSize = static_cast<int64_t>(block_.Size());
  st.DataSize = st.BlockSize;
  st.CumulativeSize = st.BlockSize;
  return st;
}

}  // namespace platform::ipld
