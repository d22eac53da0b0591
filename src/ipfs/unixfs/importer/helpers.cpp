#include "ipfs/unixfs/importer/helpers.h"

#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::unixfs::importer::helpers {

namespace mf = platform::multiformats;

const Error& ErrMissingFsRef() {
  static const Error e("missing file path or URL, can't create filestore reference");
  return e;
}

const Error& ErrSizeLimitExceeded() {
  static const Error e("object size limit exceeded");
  return e;
}

bool IsURLPath(std::string_view p) {
  return p.starts_with("http://") || p.starts_with("https://");
}

ipld::Block FilestoreNode::AsBlock() const {
  return raw_->AsBlock().WithPos(
      ipld::PosInfo{pos_.Offset, pos_.FullPath, IsURLPath(pos_.FullPath)});
}

Result<void> FSNodeOverDag::AddChild(const std::shared_ptr<ipld::Node>& child, uint64_t fileSize,
                                     DagBuilderHelper& db) {
  if (auto r = dag_->AddNodeLink("", *child); !r) return r;
  file_.AddBlockSize(fileSize);
  return db.Add(*child);
}

void FSNodeOverDag::RemoveChild(size_t index, DagBuilderHelper&) {
  file_.RemoveBlockSize(index);
  auto links = dag_->Links();
  links.erase(links.begin() + static_cast<ptrdiff_t>(index));
  dag_->SetLinks(std::move(links));
}

Result<std::shared_ptr<ipld::ProtoNode>> FSNodeOverDag::Commit() {
  auto b = file_.GetBytes();
  if (!b) return std::unexpected(b.error());
  dag_->SetData(std::move(*b));
  return dag_;
}

Result<FSNodeOverDag> FSNodeOverDag::GetChild(const platform::concurrency::Context& ctx, size_t i,
                                              DAGService& ds) const {
  auto n = ds.Get(ctx, dag_->Links().at(i).Cid);
  if (!n) return std::unexpected(n.error());
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*n);
  if (!pn) return std::unexpected(ipld::ErrNotProtobuf());
  return NewFSNFromDag(std::move(pn));
}

Result<FSNodeOverDag> NewFSNFromDag(std::shared_ptr<ipld::ProtoNode> nd) {
  auto fs = platform::unixfs::FSNodeFromBytes(nd->Data());
  if (!fs) return std::unexpected(fs.error());
  // Children are counted by block sizes and fetched by link: a stored node where the two
  // disagree cannot be extended, and must not send a fetch past its links.
  if (fs->NumChildren() != nd->Links().size()) {
    return platform::Err("unixfs node has " + std::to_string(fs->NumChildren()) + " block sizes but " +
                         std::to_string(nd->Links().size()) + " links");
  }
  return FSNodeOverDag(std::move(nd), std::move(*fs));
}

Result<std::unique_ptr<DagBuilderHelper>> DagBuilderHelper::New(
    const DagBuilderParams& p, std::unique_ptr<platform::chunker::Splitter> spl) {
  std::unique_ptr<DagBuilderHelper> db(new DagBuilderHelper());
  db->dserv_ = p.Dagserv;
  db->spl_ = std::move(spl);
  db->rawLeaves_ = p.RawLeaves;
  db->cidBuilder_ = p.CidBuilder;
  db->maxlinks_ = p.Maxlinks;
  if (p.CidBuilder) {
    // Settings that cannot name a node are refused here, before any chunk is read, rather than
    // leaving nodes with another CID than the caller asked for.
    ipld::ProtoNode probe;
    if (auto r = probe.SetCidBuilder(*p.CidBuilder); !r) return std::unexpected(r.error());
  }
  if (p.NoCopy) {
    if (const auto* fs = dynamic_cast<const FileSource*>(&db->spl_->GetReader())) {
      auto path = fs->AbsPath();
      if (path && IsURLPath(*path)) {
        db->fullPath_ = *path;
      } else if (auto st = fs->Stat(); path && st) {
        db->fullPath_ = *path;
        db->stat_ = *st;
      }
    }
    if (db->fullPath_.empty()) return std::unexpected(ErrMissingFsRef());
  }
  return db;
}

void DagBuilderHelper::prepareNext() {
  if (nextData_ || recvdErr_) return;
  auto r = spl_->NextBytes();
  if (!r) {
    recvdErr_ = r.error();
    return;
  }
  nextData_ = std::move(*r);
}

bool DagBuilderHelper::Done() {
  prepareNext();
  return !nextData_ && !recvdErr_;
}

Result<std::optional<Bytes>> DagBuilderHelper::Next() {
  prepareNext();
  std::optional<Bytes> d = std::move(nextData_);
  nextData_.reset();
  if (recvdErr_) return std::unexpected(*recvdErr_);
  return d;
}

Result<std::shared_ptr<ipld::Node>> DagBuilderHelper::NewLeafNode(const std::optional<Bytes>& data,
                                                                  DataType t) {
  size_t len = data ? data->size() : 0;
  if (len > BlockSizeLimit) return std::unexpected(ErrSizeLimitExceeded());
  if (rawLeaves_) {
    cid::Prefix p = cidBuilder_ ? cidBuilder_->WithCodec(mf::kCodecRaw)
                                : cid::V1Prefix(mf::kCodecRaw, mf::kSha2_256);
    auto raw = ipld::RawNode::WithPrefix(data ? *data : Bytes{}, p);
    if (!raw) return std::unexpected(raw.error());
    return std::shared_ptr<ipld::Node>(std::move(*raw));
  }
  FSNodeOverDag node = NewFSNodeOverDag(t);
  if (data) node.SetFileData(*data);
  auto c = node.Commit();
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<ipld::Node>(std::move(*c));
}

Result<std::pair<std::shared_ptr<ipld::Node>, uint64_t>> DagBuilderHelper::NewLeafDataNode(
    DataType t) {
  auto d = Next();
  if (!d) return std::unexpected(d.error());
  uint64_t len = *d ? (*d)->size() : 0;
  auto leaf = NewLeafNode(*d, t);
  if (!leaf) return std::unexpected(leaf.error());
  return std::pair{ProcessFileStore(std::move(*leaf), len), len};
}

std::shared_ptr<ipld::Node> DagBuilderHelper::ProcessFileStore(std::shared_ptr<ipld::Node> node,
                                                               uint64_t dataSize) {
  if (fullPath_.empty()) return node;
  auto raw = std::dynamic_pointer_cast<ipld::RawNode>(node);
  if (!raw) return node;
  auto fsn = std::make_shared<FilestoreNode>(std::move(raw), PosInfo{offset_, fullPath_, stat_});
  offset_ += dataSize;
  return fsn;
}

Result<void> DagBuilderHelper::FillNodeLayer(FSNodeOverDag& node) {
  while (node.NumChildren() < static_cast<size_t>(maxlinks_) && !Done()) {
    auto leaf = NewLeafDataNode(platform::unixfs::TRaw);
    if (!leaf) return std::unexpected(leaf.error());
    if (auto r = node.AddChild(leaf->first, leaf->second, *this); !r) return r;
  }
  if (auto c = node.Commit(); !c) return std::unexpected(c.error());
  return {};
}

FSNodeOverDag DagBuilderHelper::NewFSNodeOverDag(DataType t) {
  auto n = std::make_shared<ipld::ProtoNode>();
  // Checked in New, so this cannot fail here.
  if (cidBuilder_) (void)n->SetCidBuilder(*cidBuilder_);
  return FSNodeOverDag(std::move(n), FSNode::New(t));
}

Result<void> DagBuilderHelper::Add(const ipld::Node& node) {
  return dserv_->Add(platform::concurrency::Background(), node);
}

}  // namespace ipfs::unixfs::importer::helpers
