#include "ipfs/unixfs/importer/helpers.h"

#include "platform/concurrency/claimed_job.h"
#include "platform/concurrency/executor.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::unixfs::importer::helpers {

namespace mf = platform::multiformats;

namespace {

// Leaves built ahead of the layout: enough to keep several pool threads hashing while the
// layout links one leaf, few enough that the window's memory stays a few MiB.
constexpr size_t kLeavesAhead = 16;

// A leaf of `data` (none: a File leaf without Data) of record type `t`, or a raw block, with
// its encoding and CID computed, so that whoever takes it over only reads them.
Result<std::shared_ptr<ipld::Node>> MakeLeaf(std::optional<Bytes> data, DataType t, bool rawLeaves,
                                             const std::optional<cid::Prefix>& cidBuilder) {
  size_t len = data ? data->size() : 0;
  if (len > BlockSizeLimit) return std::unexpected(ErrSizeLimitExceeded());
  if (rawLeaves) {
    cid::Prefix p = cidBuilder ? cidBuilder->WithCodec(mf::kCodecRaw)
                               : cid::V1Prefix(mf::kCodecRaw, mf::kSha2_256);
    auto raw = ipld::RawNode::WithPrefix(data ? std::move(*data) : Bytes{}, p);
    if (!raw) return std::unexpected(raw.error());
    return std::shared_ptr<ipld::Node>(std::move(*raw));
  }
  auto n = std::make_shared<ipld::ProtoNode>();
  // Checked in New, so this cannot fail here.
  if (cidBuilder) (void)n->SetCidBuilder(*cidBuilder);
  FSNodeOverDag node(std::move(n), FSNode::New(t));
  if (data) node.SetFileData(std::move(*data));
  auto c = node.Commit();
  if (!c) return std::unexpected(c.error());
  (void)(*c)->Cid();  // encodes and hashes now, on the building thread
  return std::shared_ptr<ipld::Node>(std::move(*c));
}

// The file bytes a leaf made by MakeLeaf holds.
Bytes LeafBytes(const ipld::Node& leaf) {
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(&leaf)) {
    auto f = platform::unixfs::FSNodeFromBytes(pn->Data());
    if (!f) return {};
    return Bytes(f->Data().begin(), f->Data().end());
  }
  return leaf.RawData();
}

}  // namespace

// One leaf of the window. Whoever claims it first builds it: a pool thread, or the layout when
// it needs the leaf before any pool thread has started on it.
struct DagBuilderHelper::LeafJob {
  LeafJob(Bytes d, DataType t, bool r, std::optional<cid::Prefix> cb)
      : data(std::move(d)), type(t), raw(r), cidBuilder(std::move(cb)), len(data->size()) {}

  void Run() {
    job.Run([&] { return MakeLeaf(std::move(data), type, raw, cidBuilder); });
  }

  Result<std::shared_ptr<ipld::Node>> Take() {
    Run();
    return std::move(job.Wait());
  }

  std::optional<Bytes> data;  // the chunk, until the build takes it
  const DataType type;
  const bool raw;
  const std::optional<cid::Prefix> cidBuilder;
  const uint64_t len;
  platform::concurrency::ClaimedJob<Result<std::shared_ptr<ipld::Node>>> job;
};

const Error& ErrMissingFsRef() {
  static const auto* e = new Error("missing file path or URL, can't create filestore reference");
  return *e;
}

const Error& ErrSizeLimitExceeded() {
  static const auto* e = new Error("object size limit exceeded");
  return *e;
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

void DagBuilderHelper::fillAhead() {
  while (ahead_.size() < kLeavesAhead) {
    prepareNext();
    if (!nextData_) return;  // the end, or a read error that waits behind the window
    auto job = std::make_shared<LeafJob>(std::move(*nextData_), aheadType_, rawLeaves_, cidBuilder_);
    nextData_.reset();
    ahead_.push_back(job);
    // A lone last leaf is built by the layout itself: handing it to a thread would only add
    // the hand-over to a small import.
    prepareNext();
    if (!nextData_ && ahead_.size() == 1) return;
    platform::concurrency::PostBlocking([job] { job->Run(); });
  }
}

bool DagBuilderHelper::Done() {
  if (!ahead_.empty()) return false;
  prepareNext();
  return !nextData_ && !recvdErr_;
}

Result<std::optional<Bytes>> DagBuilderHelper::Next() {
  if (!ahead_.empty()) {
    // The chunk went into a leaf of the window: it comes back out of that leaf.
    auto job = std::move(ahead_.front());
    ahead_.pop_front();
    auto leaf = job->Take();
    if (!leaf) return std::unexpected(leaf.error());
    return std::optional<Bytes>(LeafBytes(**leaf));
  }
  prepareNext();
  std::optional<Bytes> d = std::move(nextData_);
  nextData_.reset();
  if (recvdErr_) return std::unexpected(*recvdErr_);
  return d;
}

Result<std::shared_ptr<ipld::Node>> DagBuilderHelper::NewLeafNode(const std::optional<Bytes>& data,
                                                                  DataType t) {
  if (data && data->size() > BlockSizeLimit) return std::unexpected(ErrSizeLimitExceeded());
  return MakeLeaf(data, t, rawLeaves_, cidBuilder_);
}

Result<std::pair<std::shared_ptr<ipld::Node>, uint64_t>> DagBuilderHelper::NewLeafDataNode(
    DataType t) {
  if (ahead_.empty()) aheadType_ = t;
  fillAhead();
  if (!ahead_.empty()) {
    auto job = std::move(ahead_.front());
    ahead_.pop_front();
    auto leaf = job->Take();
    if (!leaf) return std::unexpected(leaf.error());
    if (!rawLeaves_ && job->type != t) {
      // Built ahead as another record type than the layout now asks for: built again.
      aheadType_ = t;
      leaf = MakeLeaf(LeafBytes(**leaf), t, rawLeaves_, cidBuilder_);
      if (!leaf) return std::unexpected(leaf.error());
    }
    // The next leaves are built while the layout links this one.
    fillAhead();
    return std::pair{ProcessFileStore(std::move(*leaf), job->len), job->len};
  }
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
