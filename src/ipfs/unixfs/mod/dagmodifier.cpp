#include "ipfs/unixfs/mod/dagmodifier.h"

#include <algorithm>
#include <cstring>

#include "ipfs/unixfs/importer/layout.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::mod {

namespace fs = platform::unixfs;
namespace helpers = importer::helpers;
namespace mf = platform::multiformats;

const Error& ErrNotUnixfs() {
  static const auto* e = new Error("dagmodifier only supports unixfs nodes (proto or raw)");
  return *e;
}
const Error& ErrSeekFail() {
  static const auto* e = new Error("failed to seek properly");
  return *e;
}
const Error& ErrUnrecognizedWhence() {
  static const auto* e = new Error("unrecognized whence");
  return *e;
}

namespace {

// `left` zero bytes.
class zeroReader final : public platform::chunker::Reader {
 public:
  explicit zeroReader(uint64_t left) : left_(left) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    std::memset(buf.data(), 0, n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

bool IsProto(const ipld::Node& n) { return dynamic_cast<const ipld::ProtoNode*>(&n) != nullptr; }

}  // namespace

Result<std::unique_ptr<DagModifier>> DagModifier::NewDagModifier(
    const cc::Context& ctx, const std::shared_ptr<ipld::Node>& from,
    std::shared_ptr<DAGService> serv, SplitterGen spl) {
  if (!IsProto(*from) && !fs::IsRawNode(*from)) return std::unexpected(ErrNotUnixfs());
  std::unique_ptr<DagModifier> dm(new DagModifier());
  dm->curNode_ = from->Copy();
  cid::Prefix p = from->Cid().GetPrefix();
  p.Codec = mf::kCodecDagProtobuf;
  dm->Prefix = p;
  dm->RawLeaves = p.Version > 0;
  dm->dagserv_ = std::move(serv);
  dm->splitter_ = std::move(spl);
  dm->ctx_ = ctx;
  return dm;
}

DagModifier::~DagModifier() { dropReader(); }

void DagModifier::dropReader() {
  if (read_) {
    readCancel_();
    read_.reset();
  }
}

io::ReadResult DagModifier::Write(ByteView b) {
  dropReader();
  if (!wrBuf_) {
    wrBuf_.emplace();
    writeStart_ = curWrOff_;
  }
  platform::Append(*wrBuf_, b);
  curWrOff_ += b.size();
  if (wrBuf_->size() > writebufferSize) {
    if (auto r = Sync(); !r) return {b.size(), r.error()};
  }
  return {b.size(), std::nullopt};
}

io::ReadResult DagModifier::WriteAt(ByteView b, uint64_t offset) {
  if (offset == writeStart_ && wrBuf_ && b.size() >= wrBuf_->size()) {
    wrBuf_.reset();
    curWrOff_ = writeStart_;
    return Write(b);
  }
  if (offset != curWrOff_) {
    auto size = Size();
    if (!size) return {0, size.error()};
    if (offset > *size) {
      if (auto r = expandSparse(offset - *size); !r) return {0, r.error()};
    }
    if (auto r = Sync(); !r) return {0, r.error()};
    writeStart_ = curWrOff_ = offset;
  }
  return Write(b);
}

Result<uint64_t> DagModifier::Size() {
  auto s = fileSize(*curNode_);
  if (!s) return s;
  if (wrBuf_ && writeStart_ + wrBuf_->size() > *s) return writeStart_ + wrBuf_->size();
  return s;
}

Result<uint64_t> DagModifier::fileSize(const ipld::Node& n) const {
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(&n)) {
    auto f = fs::FSNodeFromBytes(pn->Data());
    if (!f) return std::unexpected(f.error());
    return f->FileSize();
  }
  if (fs::IsRawNode(n)) return static_cast<uint64_t>(n.RawData().size());
  return std::unexpected(ErrNotUnixfs());
}

Result<void> DagModifier::Sync() {
  if (!wrBuf_) return {};
  dropReader();
  // Everything below works on a new root; the modifier's state changes only once the whole
  // buffer is applied.
  const Bytes& buf = *wrBuf_;
  std::shared_ptr<ipld::Node> node = curNode_;
  auto size = fileSize(*node);
  if (!size) return std::unexpected(size.error());
  if (*size < writeStart_) {
    auto grown = zeroExtended(node, writeStart_ - *size);
    if (!grown) return std::unexpected(grown.error());
    node = *grown;
  }
  size_t used = 0;
  auto c = modifyDag(node, writeStart_, buf, used);
  if (!c) return std::unexpected(c.error());
  auto fetched = dagserv_->Get(ctx_, *c);
  if (!fetched) return std::unexpected(fetched.error());
  node = *fetched;
  if (used < buf.size()) {
    auto rest = std::make_shared<platform::chunker::BytesReader>(
        Bytes(buf.begin() + static_cast<ptrdiff_t>(used), buf.end()));
    auto appended = appendData(node, splitter_(rest));
    if (!appended) return std::unexpected(appended.error());
    if (auto r = dagserv_->Add(ctx_, **appended); !r) return r;
    node = *appended;
  }
  curNode_ = node;
  writeStart_ += buf.size();
  wrBuf_.reset();
  return {};
}

Result<cid::Cid> DagModifier::modifyDag(const std::shared_ptr<ipld::Node>& node, uint64_t offset,
                                        ByteView data, size_t& used) {
  auto links = node->Links();
  if (links.empty()) {
    if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(node)) {
      auto f = fs::FSNodeFromBytes(pn->Data());
      if (!f) return std::unexpected(f.error());
      ByteView old = f->Data();
      Bytes d(old.begin(), old.end());
      if (offset < d.size()) {
        size_t n = std::min<size_t>(d.size() - offset, data.size() - used);
        std::memcpy(d.data() + offset, data.data() + used, n);
        used += n;
      }
      f->SetData(std::move(d));
      auto rec = f->GetBytes();
      if (!rec) return std::unexpected(rec.error());
      auto nd = ipld::ProtoNode::WithData(std::move(*rec));
      if (auto r = nd->SetCidBuilder(pn->CidBuilder()); !r) return std::unexpected(r.error());
      if (auto r = dagserv_->Add(ctx_, *nd); !r) return std::unexpected(r.error());
      return nd->Cid();
    }
    if (fs::IsRawNode(*node)) {
      Bytes d = node->RawData();
      if (offset < d.size()) {
        size_t n = std::min<size_t>(d.size() - offset, data.size() - used);
        std::memcpy(d.data() + offset, data.data() + used, n);
        used += n;
      }
      auto nd = ipld::RawNode::WithPrefix(std::move(d), node->Cid().GetPrefix());
      if (!nd) return std::unexpected(nd.error());
      if (auto r = dagserv_->Add(ctx_, **nd); !r) return std::unexpected(r.error());
      return (*nd)->Cid();
    }
    return std::unexpected(ErrNotUnixfs());
  }
  auto orig = std::dynamic_pointer_cast<ipld::ProtoNode>(node);
  if (!orig) return std::unexpected(ErrNotUnixfs());
  auto pn = orig->CopyProto();
  auto f = fs::FSNodeFromBytes(pn->Data());
  if (!f) return std::unexpected(f.error());
  if (f->NumChildren() != links.size()) {
    // Without a size per link there is no telling which child holds the offset.
    return std::unexpected(io::ErrSeekNotSupported());
  }
  uint64_t cur = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    uint64_t bs = f->BlockSize(i);
    if (offset < cur + bs) {
      auto child = dagserv_->Get(ctx_, links[i].Cid);
      if (!child) return std::unexpected(child.error());
      auto c = modifyDag(*child, offset - cur, data, used);
      if (!c) return c;
      links[i].Cid = *c;
      pn->SetLinks(links);
      if (used == data.size()) break;
      offset = cur + bs;
    }
    cur += bs;
  }
  if (auto r = dagserv_->Add(ctx_, *pn); !r) return std::unexpected(r.error());
  return pn->Cid();
}

Result<std::shared_ptr<ipld::Node>> DagModifier::appendData(
    const std::shared_ptr<ipld::Node>& node, std::unique_ptr<platform::chunker::Splitter> spl) {
  std::shared_ptr<ipld::Node> base = node;
  helpers::DagBuilderParams p;
  p.Dagserv = dagserv_;
  p.Maxlinks = helpers::DefaultLinksPerBlock;
  p.CidBuilder = Prefix;
  p.RawLeaves = RawLeaves;
  auto db = helpers::DagBuilderHelper::New(p, std::move(spl));
  if (!db) return std::unexpected(db.error());
  if (!IsProto(*node)) {
    if (!fs::IsRawNode(*node)) return std::unexpected(ErrNotUnixfs());
    // A file that is a single raw block grows by becoming a File node whose first child is
    // that block; the trickle append then continues after it.
    auto wrapper = (*db)->NewFSNodeOverDag(fs::TFile);
    if (auto r = wrapper.AddChild(node, node->RawData().size(), **db); !r) {
      return std::unexpected(r.error());
    }
    auto c = wrapper.Commit();
    if (!c) return std::unexpected(c.error());
    base = *c;
  }
  auto out = importer::trickle::Append(ctx_, base, **db);
  if (!out) return std::unexpected(out.error());
  return std::shared_ptr<ipld::Node>(std::move(*out));
}

Result<std::shared_ptr<ipld::Node>> DagModifier::zeroExtended(
    const std::shared_ptr<ipld::Node>& node, uint64_t count) {
  auto spl = platform::chunker::NewSizeSplitter(std::make_shared<zeroReader>(count), zeroFillChunk);
  auto out = appendData(node, std::move(spl));
  if (!out) return out;
  if (auto r = dagserv_->Add(ctx_, **out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> DagModifier::expandSparse(uint64_t count) {
  auto out = zeroExtended(curNode_, count);
  if (!out) return std::unexpected(out.error());
  // A reader over the old root would go on giving the old bytes.
  dropReader();
  curNode_ = *out;
  return {};
}

Result<void> DagModifier::readPrep() {
  if (auto r = Sync(); !r) return r;
  if (read_) return {};
  auto [rctx, cancel] = cc::WithCancel(ctx_);
  auto r = io::NewDagReader(rctx, curNode_, dagserv_);
  if (!r) {
    cancel();
    return std::unexpected(r.error());
  }
  auto pos = (*r)->Seek(static_cast<int64_t>(curWrOff_), 0);
  if (pos.err || pos.pos != static_cast<int64_t>(curWrOff_)) {
    cancel();
    return std::unexpected(pos.err.value_or(ErrSeekFail()));
  }
  read_ = std::move(*r);
  readCancel_ = cancel;
  return {};
}

io::ReadResult DagModifier::Read(std::span<uint8_t> buf) {
  if (auto r = readPrep(); !r) return {0, r.error()};
  auto res = read_->Read(buf);
  curWrOff_ += res.n;
  return res;
}

io::ReadResult DagModifier::CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf) {
  if (auto r = readPrep(); !r) return {0, r.error()};
  auto res = read_->CtxReadFull(ctx, buf);
  curWrOff_ += res.n;
  return res;
}

Result<std::shared_ptr<ipld::Node>> DagModifier::GetNode() {
  if (auto r = Sync(); !r) return std::unexpected(r.error());
  return curNode_->Copy();
}

Result<int64_t> DagModifier::Seek(int64_t offset, int whence) {
  if (auto r = Sync(); !r) return std::unexpected(r.error());
  auto size = Size();
  if (!size) return std::unexpected(size.error());
  int64_t newOffset = 0;
  switch (whence) {
    case 0: newOffset = offset; break;
    case 1: newOffset = static_cast<int64_t>(curWrOff_) + offset; break;
    case 2: newOffset = static_cast<int64_t>(*size) + offset; break;
    default: return std::unexpected(ErrUnrecognizedWhence());
  }
  if (newOffset < 0) return platform::Err("invalid offset");
  if (static_cast<uint64_t>(newOffset) > *size) {
    if (auto r = expandSparse(static_cast<uint64_t>(newOffset) - *size); !r) {
      return std::unexpected(r.error());
    }
  }
  curWrOff_ = writeStart_ = static_cast<uint64_t>(newOffset);
  if (read_) {
    auto r = read_->Seek(offset, whence);
    if (r.err) return std::unexpected(*r.err);
  }
  return newOffset;
}

Result<void> DagModifier::Truncate(int64_t size) {
  if (size < 0) return platform::Err("invalid size");
  if (auto r = Sync(); !r) return r;
  auto cur = Size();
  if (!cur) return std::unexpected(cur.error());
  auto want = static_cast<uint64_t>(size);
  if (want == *cur) return {};
  if (want > *cur) return expandSparse(want - *cur);
  auto nd = dagTruncate(curNode_, want);
  if (!nd) return std::unexpected(nd.error());
  if (auto r = dagserv_->Add(ctx_, **nd); !r) return r;
  dropReader();
  curNode_ = *nd;
  return {};
}

Result<std::shared_ptr<ipld::Node>> DagModifier::dagTruncate(const std::shared_ptr<ipld::Node>& node,
                                                             uint64_t size) {
  auto links = node->Links();
  if (links.empty()) {
    if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(node)) {
      auto f = fs::FSNodeFromBytes(pn->Data());
      if (!f) return std::unexpected(f.error());
      auto out = pn->CopyProto();
      ByteView d = f->Data();
      out->SetData(fs::WrapData(d.first(std::min<size_t>(size, d.size()))));
      return std::shared_ptr<ipld::Node>(std::move(out));
    }
    if (fs::IsRawNode(*node)) {
      Bytes d = node->RawData();
      d.resize(std::min<size_t>(size, d.size()));
      auto raw = ipld::RawNode::WithPrefix(std::move(d), node->Cid().GetPrefix());
      if (!raw) return std::unexpected(raw.error());
      return std::shared_ptr<ipld::Node>(std::move(*raw));
    }
    return std::unexpected(ErrNotUnixfs());
  }
  auto orig = std::dynamic_pointer_cast<ipld::ProtoNode>(node);
  if (!orig) return std::unexpected(ErrNotUnixfs());
  auto pn = orig->CopyProto();
  auto f = fs::FSNodeFromBytes(pn->Data());
  if (!f) return std::unexpected(f.error());
  f->RemoveAllBlockSizes();
  uint64_t cur = 0;
  std::optional<size_t> cutAt;
  std::shared_ptr<ipld::Node> cut;
  for (size_t i = 0; i < links.size(); ++i) {
    auto child = dagserv_->Get(ctx_, links[i].Cid);
    if (!child) return std::unexpected(child.error());
    auto childSize = fileSize(**child);
    if (!childSize) return std::unexpected(childSize.error());
    if (size < cur + *childSize) {
      auto c = dagTruncate(*child, size - cur);
      if (!c) return c;
      f->AddBlockSize(size - cur);
      cutAt = i;
      cut = *c;
      break;
    }
    f->AddBlockSize(*childSize);
    cur += *childSize;
  }
  if (!cutAt) {
    // The record claims more bytes than the children hold.
    return platform::Err("truncate: file is larger than its children");
  }
  if (auto r = dagserv_->Add(ctx_, *cut); !r) return std::unexpected(r.error());
  std::vector<ipld::Link> kept(links.begin(), links.begin() + static_cast<ptrdiff_t>(*cutAt));
  auto l = ipld::MakeLink(*cut);
  if (!l) return std::unexpected(l.error());
  kept.push_back(*l);
  pn->SetLinks(std::move(kept));
  auto rec = f->GetBytes();
  if (!rec) return std::unexpected(rec.error());
  pn->SetData(std::move(*rec));
  return std::shared_ptr<ipld::Node>(std::move(pn));
}

}  // namespace ipfs::unixfs::mod
