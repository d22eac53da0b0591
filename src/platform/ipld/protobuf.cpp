#include "platform/ipld/protobuf.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/multiformats/multicodec.h"
#include "platform/encoding/varint.h"
#include "platform/proto/wire.h"

namespace platform::ipld {
namespace {

namespace mf = platform::multiformats;

void PutField(Bytes& out, uint8_t key, ByteView value) {
  out.push_back(key);
  encoding::PutUvarint(out, value.size());
  Append(out, value);
}

// One field of a message: its number, wire type, and for length-delimited fields the value.
struct Field {
  uint64_t number = 0;
  int wire = 0;
  uint64_t varint = 0;
  ByteView bytes;
};

// Reads the field at in[pos]; fields of other wire types than varint and length-delimited are
// skipped whole (the message then has nothing of them).
Result<Field> NextField(ByteView in, size_t& pos) {
  size_t start = pos;
  auto key = proto::ReadVarint(in, pos);
  if (!key) return std::unexpected(key.error());
  Field f;
  f.number = *key >> 3;
  f.wire = static_cast<int>(*key & 7);
  if (f.number == 0) return Err("illegal tag 0");
  if (f.wire == 0) {
    auto v = proto::ReadVarint(in, pos);
    if (!v) return std::unexpected(v.error());
    f.varint = *v;
  } else if (f.wire == 2) {
    auto len = proto::ReadVarint(in, pos);
    if (!len) return std::unexpected(len.error());
    if (*len > in.size() - pos) return std::unexpected(proto::ErrUnexpectedEOF());
    f.bytes = in.subspan(pos, *len);
    pos += *len;
  } else {
    auto n = proto::SkipField(in.subspan(start));
    if (!n) return std::unexpected(n.error());
    if (*n > in.size() - start) return std::unexpected(proto::ErrUnexpectedEOF());
    pos = start + *n;
  }
  return f;
}

Result<Link> DecodeLink(ByteView in, size_t index) {
  Link l;
  bool hasHash = false;
  ByteView hash;
  for (size_t pos = 0; pos < in.size();) {
    auto f = NextField(in, pos);
    if (!f) return std::unexpected(f.error());
    if (f->number == 1 && f->wire == 2) {
      hash = f->bytes;
      hasHash = true;
    } else if (f->number == 2 && f->wire == 2) {
      l.Name.assign(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size());
    } else if (f->number == 3 && f->wire == 0) {
      l.Size = f->varint;
    } else if (f->number <= 3) {
      return Err(fmt::format("wrong wire type {} for field {}", f->wire, f->number));
    }
  }
  auto c = hasHash ? cid::Cast(hash) : std::unexpected(Error("cid too short"));
  if (!c) {
    return Err(fmt::format("link hash #{} is not a valid cid. {}", index, c.error().Text()));
  }
  l.Cid = std::move(*c);
  return l;
}

}  // namespace

Bytes EncodeDagPB(const std::vector<Link>& links, const std::optional<Bytes>& data) {
  return EncodeDagPB(links, data ? ByteView(*data) : ByteView());
}

Bytes EncodeDagPB(const std::vector<Link>& links, ByteView data) {
  Bytes out;
  Bytes link;
  for (const Link& l : links) {
    link.clear();
    if (l.Cid.Defined()) PutField(link, 0x0a, l.Cid.ToBytes());
    PutField(link, 0x12, AsBytes(l.Name));
    link.push_back(0x18);
    encoding::PutUvarint(link, l.Size);
    PutField(out, 0x12, link);
  }
  if (!data.empty()) PutField(out, 0x0a, data);
  return out;
}

std::shared_ptr<ProtoNode> ProtoNode::WithData(Bytes data) {
  auto n = std::make_shared<ProtoNode>();
  n->SetData(std::move(data));
  return n;
}

Result<void> ProtoNode::DecodeShared(const SharedBytes& encoded) {
  ByteView in = encoded.View();
  for (size_t pos = 0; pos < in.size();) {
    auto f = NextField(in, pos);
    if (!f) return Err("unmarshal failed. " + f.error().Text());
    if (f->number == 1 && f->wire == 2) {
      data_ = encoded.SliceOf(f->bytes);
    } else if (f->number == 2 && f->wire == 2) {
      auto l = DecodeLink(f->bytes, links_.size());
      if (!l) {
        if (l.error().Message().starts_with("link hash #")) return std::unexpected(l.error());
        return Err("unmarshal failed. " + l.error().Text());
      }
      links_.push_back(std::move(*l));
    } else if (f->number <= 2) {
      return Err(fmt::format("unmarshal failed. wrong wire type {} for field {}", f->wire,
                             f->number));
    }
  }
  encoded_ = encoded;
  return {};
}

Result<std::shared_ptr<ProtoNode>> ProtoNode::Decode(ByteView encoded) {
  // The node owns what it decodes: one copy of the input, which the byte field slices.
  auto n = std::make_shared<ProtoNode>();
  if (auto r = n->DecodeShared(SharedBytes::Copy(encoded)); !r) return std::unexpected(r.error());
  return n;
}

Result<std::shared_ptr<ProtoNode>> ProtoNode::FromBlock(const Block& b) {
  if (b.Cid().Codec() != mf::kCodecDagProtobuf) return std::unexpected(ErrNotProtobuf());
  auto n = std::make_shared<ProtoNode>();
  if (auto r = n->DecodeShared(b.SharedData()); !r) return std::unexpected(r.error());
  cid::Prefix p = b.Cid().GetPrefix();
  // A truncated digest length is a valid setting of its own; keep what the CID says.
  n->prefix_ = p;
  n->cid_ = b.Cid();
  return n;
}

cid::Cid ProtoNode::Cid() const {
  if (cid_.Defined() && encoded_) return cid_;
  // SetCidBuilder only accepts settings whose hash can be computed, so Sum cannot fail here.
  cid_ = prefix_.Sum(EncodeProtobuf()).value();
  return cid_;
}

void ProtoNode::SortLinks() const {
  if (encoded_) return;  // unchanged since decoded or encoded: the order is the bytes' order
  std::stable_sort(links_.begin(), links_.end(),
                   [](const Link& a, const Link& b) { return a.Name < b.Name; });
}

std::vector<Link> ProtoNode::Links() const {
  SortLinks();
  return links_;
}

const SharedBytes& ProtoNode::EncodeProtobuf() const {
  if (!encoded_) {
    SortLinks();
    encoded_ = SharedBytes(EncodeDagPB(links_, Data()));
    cid_ = cid::Cid();
  }
  return *encoded_;
}

Bytes ProtoNode::RawData() const { return EncodeProtobuf().ToBytes(); }

Block ProtoNode::AsBlock() const {
  const SharedBytes& enc = EncodeProtobuf();
  return Block::WithCid(enc, Cid());
}

Result<ResolvedLink> ProtoNode::ResolveLink(const std::vector<std::string>& path) const {
  if (path.empty()) return Err("end of path, no more links to resolve");
  auto l = GetNodeLink(path[0]);
  if (!l) return std::unexpected(l.error());
  return ResolvedLink{std::move(*l), std::vector<std::string>(path.begin() + 1, path.end())};
}

std::vector<std::string> ProtoNode::Tree(const std::string& path, int depth) const {
  // Only the links' names are paths inside a dag-pb node, one level deep.
  if (!path.empty() || depth == 0) return {};
  SortLinks();
  std::vector<std::string> out;
  for (const Link& l : links_) out.push_back(l.Name);
  return out;
}

Result<uint64_t> ProtoNode::Size() const {
  uint64_t s = EncodeProtobuf().size();
  for (const Link& l : links_) s += l.Size;
  return s;
}

Result<NodeStat> ProtoNode::Stat() const {
  const SharedBytes& enc = EncodeProtobuf();
  auto size = Size();
  if (!size) return std::unexpected(size.error());
  NodeStat st;
  st.Hash = Cid().String();
  st.NumLinks = static_cast<int64_t>(links_.size());
  st.BlockSize = static_cast<int64_t>(enc.size());
  st.DataSize = static_cast<int64_t>(Data().size());
  st.LinksSize = st.BlockSize - st.DataSize;
  st.CumulativeSize = static_cast<int64_t>(*size);
  return st;
}

std::shared_ptr<ProtoNode> ProtoNode::CopyProto() const { return std::make_shared<ProtoNode>(*this); }

void ProtoNode::SetData(Bytes data) {
  data_ = SharedBytes(std::move(data));
  Dirty();
}

void ProtoNode::SetLinks(std::vector<Link> links) {
  links_ = std::move(links);
  Dirty();
}

Result<void> ProtoNode::AddNodeLink(std::string name, const Node& child) {
  auto l = MakeLink(child, std::move(name));
  if (!l) return std::unexpected(l.error());
  AddRawLink(std::move(*l));
  return {};
}

void ProtoNode::AddRawLink(Link link) {
  links_.push_back(std::move(link));
  Dirty();
}

Result<void> ProtoNode::RemoveNodeLink(std::string_view name) {
  auto it = std::remove_if(links_.begin(), links_.end(),
                           [&](const Link& l) { return l.Name == name; });
  if (it == links_.end()) return std::unexpected(ErrLinkNotFound());
  links_.erase(it, links_.end());
  Dirty();
  return {};
}

Result<Link> ProtoNode::GetNodeLink(std::string_view name) const {
  for (const Link& l : links_) {
    if (l.Name == name) return l;
  }
  return std::unexpected(ErrLinkNotFound());
}

Result<std::shared_ptr<ProtoNode>> ProtoNode::UpdateNodeLink(std::string_view name,
                                                             const Node& child) const {
  auto n = CopyProto();
  (void)n->RemoveNodeLink(name);  // absent is fine: the link is added
  if (auto r = n->AddNodeLink(std::string(name), child); !r) return std::unexpected(r.error());
  return n;
}

Result<void> ProtoNode::SetCidBuilder(const cid::Prefix& p) {
  cid::Prefix q = p.WithCodec(mf::kCodecDagProtobuf);
  // Probed without inlining, which would take the empty input without looking at the hash.
  cid::Prefix plain = q;
  plain.InlineLimit = -1;
  if (auto probe = plain.Sum({}); !probe) return std::unexpected(probe.error());
  prefix_ = q;
  cid_ = cid::Cid();
  return {};
}

}  // namespace platform::ipld
