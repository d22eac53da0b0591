#include "ipfs/core/coreapi/adder.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "ipfs/log/eventlog.h"
#include "ipfs/mfs/ops.h"
#include "ipfs/unixfs/importer/layout.h"
#include "platform/concurrency/executor.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/os/memory.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::coreapi {

namespace helpers = unixfs::importer::helpers;
namespace mf = platform::multiformats;

const ipfs::log::EventLogger& AdderLog() {
  static const auto* log = new auto(ipfs::log::Logger("coreunix"));
  return **log;
}

// The batching buffer of file layouts: blocks wait here and reach the adder's block service in
// batches. A full batch is written on the blocking pool while the layout goes on, so hashing
// and storing overlap; Commit waits for all of them and returns the first failure. Reads see
// the blocks not yet written. Batches are large because a synced flat-file store syncs each
// touched folder once per batch, and the syncs of a batch's files share the journal commits of
// the file system. Four are on their way at once: the block cache lets batches of different
// blocks write side by side, and while one batch waits for its syncs the others write their
// files (measured on a 1 GiB add: 32-block batches two at a time took 7.4-10 s
// beside dd's 3.4-3.9 s, 128-block batches four at a time 5.3-6.4 s). An add so holds at most
// five batches of blocks not yet stored (160 MiB; it held three of 8 MiB before).
class Adder::Batch final : public bs::Blockstore {
 public:
  static constexpr size_t kMaxBytes = 32 << 20;
  static constexpr size_t kMaxBlocks = 128;
  static constexpr int kMaxInFlight = 4;

  explicit Batch(bs::BlockService& target) : target_(target) {}
  ~Batch() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return inFlight_ == 0; });
  }

  Result<void> Commit() {
    dispatch();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return inFlight_ == 0; });
    if (err_) {
      Error e = *err_;
      err_.reset();
      return platform::Err(std::move(e));
    }
    return {};
  }

  Result<void> DeleteBlock(const Cid& c) override { return target_.Store().DeleteBlock(c); }
  Result<bool> Has(const Cid& c) override {
    {
      std::lock_guard l(mu_);
      if (unwritten_.count(c)) return true;
    }
    return target_.Store().Has(c);
  }
  Result<ipld::Block> Get(const Cid& c) override {
    {
      std::lock_guard l(mu_);
      if (auto it = unwritten_.find(c); it != unwritten_.end()) return it->second;
    }
    return target_.Store().Get(c);
  }
  Result<int64_t> GetSize(const Cid& c) override {
    auto b = Get(c);
    if (!b) return std::unexpected(b.error());
    return static_cast<int64_t>(b->RawData().size());
  }
  Result<void> Put(const ipld::Block& b) override {
    bool full = false;
    {
      std::lock_guard l(mu_);
      if (err_) return platform::Err(*err_);
      if (!unwritten_.emplace(b.Cid(), b).second) return {};
      pending_.push_back(b);
      bytes_ += b.RawData().size();
      full = bytes_ >= kMaxBytes || pending_.size() >= kMaxBlocks;
    }
    if (full) dispatch();
    return {};
  }
  Result<void> PutMany(const std::vector<ipld::Block>& bl) override {
    for (const auto& b : bl) {
      if (auto r = Put(b); !r) return r;
    }
    return {};
  }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override {
    return target_.Store().AllKeys(fn);
  }
  void HashOnRead(bool) override {}

 private:
  void dispatch() {
    std::vector<ipld::Block> out;
    {
      std::unique_lock l(mu_);
      if (pending_.empty()) return;
      out.swap(pending_);
      bytes_ = 0;
      cv_.wait(l, [&] { return inFlight_ < kMaxInFlight; });
      ++inFlight_;
    }
    cc::PostBlocking([this, out = std::move(out)] {
      auto r = target_.AddBlocks(out);
      std::lock_guard l(mu_);
      if (!r && !err_) err_ = r.error();
      for (const auto& b : out) unwritten_.erase(b.Cid());
      --inFlight_;
      cv_.notify_all();
    });
  }

  bs::BlockService& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ipld::Block> pending_;                 // guarded by mu_
  std::unordered_map<Cid, ipld::Block> unwritten_;   // pending and in flight; guarded by mu_
  size_t bytes_ = 0;                                 // guarded by mu_
  int inFlight_ = 0;                                 // guarded by mu_
  std::optional<Error> err_;                         // guarded by mu_
};

namespace {

// A file of the tree as the splitter's source. It counts what is read and, with progress on,
// reports it; a file with a path on disk also offers that path for in-place references.
class FileReader final : public platform::chunker::Reader, public helpers::FileSource {
 public:
  FileReader(std::shared_ptr<files::File> f, std::string path, cc::Chan<httpapi::AddEvent> out,
             bool progress, int64_t& counted)
      : f_(std::move(f)), path_(std::move(path)), out_(std::move(out)), progress_(progress),
        counted_(counted) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = f_->Read(reinterpret_cast<char*>(buf.data()), buf.size());
    if (!n) return n;
    total_ += static_cast<int64_t>(*n);
    counted_ += static_cast<int64_t>(*n);
    if (progress_ && (total_ - reported_ >= kProgressReaderIncrement || *n == 0)) {
      // The end of the file is reported once, with the file's total.
      if (*n != 0 || !endSent_) {
        if (*n == 0) endSent_ = true;
        reported_ = total_;
        httpapi::AddEvent ev;
        ev.Name = path_;
        ev.Bytes = total_;
        out_.Send(std::move(ev));
      }
    }
    return n;
  }

  std::optional<std::string> AbsPath() const override { return f_->AbsPath(); }
  std::optional<struct stat> Stat() const override {
    auto p = f_->AbsPath();
    if (!p) return std::nullopt;
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return std::nullopt;
    return st;
  }

 private:
  std::shared_ptr<files::File> f_;
  std::string path_;
  cc::Chan<httpapi::AddEvent> out_;
  bool progress_;
  int64_t& counted_;  // the adder's count of every file's bytes
  int64_t total_ = 0;
  int64_t reported_ = 0;
  bool endSent_ = false;
};

std::string ParentDir(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  return i == 0 ? "/" : p.substr(0, i);
}

}  // namespace

Adder::Adder(Context ctx, std::shared_ptr<pinner::Pinner> p, std::shared_ptr<bs::GCLocker> locker,
             std::shared_ptr<bs::DAGService> ds)
    : ctx_(std::move(ctx)), pinning_(std::move(p)), gcLocker_(std::move(locker)),
      dagService_(std::move(ds)) {
  batch_ = std::make_shared<Batch>(dagService_->Blocks());
  bufferedDS_ = std::make_shared<bs::DAGService>(
      std::make_shared<bs::BlockService>(batch_, nullptr, false));
}

Adder::~Adder() = default;

platform::cid::Prefix Adder::dirBuilder() const {
  if (!CidBuilder) return platform::cid::V0Prefix();
  return CidBuilder->WithCodec(mf::kCodecDagProtobuf);
}

Result<std::shared_ptr<mfs::Root>> Adder::mfsRoot() {
  if (mroot_) return mroot_;
  auto rnode = platform::unixfs::EmptyDirNode();
  if (auto r = rnode->SetCidBuilder(dirBuilder()); !r) return std::unexpected(r.error());
  auto root = mfs::Root::NewRoot(ctx_, dagService_, rnode, nullptr);
  if (!root) return std::unexpected(root.error());
  mroot_ = *root;
  return mroot_;
}

Result<std::shared_ptr<ipld::Node>> Adder::AddAllAndPin(const std::shared_ptr<files::Node>& file) {
  auto nd = addAll(file);
  if (!nd && tempRoot_) {
    // The partial root pinned while a collection ran is not wanted once the add has failed: an
    // add that reports failure leaves no pin of its own behind. The add's own context may be
    // what ended it, and a flush under it would be refused, leaving the pin stored for the
    // next start: the clean-up runs under a context of its own.
    const Context cleanup = cc::Background();
    if (pinning_->Unpin(cleanup, *tempRoot_, true)) (void)pinning_->Flush(cleanup);
    tempRoot_.reset();
  }
  unlocker_.reset();
  return nd;
}

Result<std::shared_ptr<ipld::Node>> Adder::addAll(const std::shared_ptr<files::Node>& file) {
  if (Pin) unlocker_.emplace(gcLocker_->PinLock());
  if (auto r = addFileNode("", file, true); !r) return std::unexpected(r.error());
  auto mr = mfsRoot();
  if (!mr) return std::unexpected(mr.error());
  auto rootdir = (*mr)->GetDirectory();
  if (auto r = rootdir->Flush(); !r) return std::unexpected(r.error());

  std::shared_ptr<mfs::FSNode> root = rootdir;
  std::string name;
  if (file->Kind() != files::NodeKind::Directory) {
    auto names = rootdir->ListNames();
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return platform::Err("expected at least one child dir, got none");
    name = (*names)[0];
    auto child = rootdir->Child(name);
    if (!child) return std::unexpected(child.error());
    root = *child;
  }
  if (auto r = (*mr)->Close(); !r) return std::unexpected(r.error());
  auto nd = root->GetNode();
  if (!nd) return std::unexpected(nd.error());
  if (auto r = outputDirs(name, root); !r) return std::unexpected(r.error());
  if (Sync) {
    if (auto r = Sync(); !r) return std::unexpected(r.error());
  }
  if (Pin) {
    if (auto r = PinRoot(*nd); !r) return std::unexpected(r.error());
  }
  return nd;
}

Result<void> Adder::PinRoot(const std::shared_ptr<ipld::Node>& root) {
  if (!Pin) return {};
  if (auto r = dagService_->Add(ctx_, *root); !r) return r;
  if (tempRoot_) {
    if (auto r = pinning_->Unpin(ctx_, *tempRoot_, true); !r) return r;
  }
  tempRoot_ = root->Cid();
  pinning_->PinWithMode(*tempRoot_, pinner::Mode::Recursive);
  return pinning_->Flush(ctx_);
}

Result<void> Adder::maybePauseForGC() {
  if (!unlocker_ || !gcLocker_->GCRequested()) return {};
  auto mr = mfsRoot();
  if (!mr) return std::unexpected(mr.error());
  auto rn = (*mr)->GetDirectory()->GetNode();
  if (!rn) return std::unexpected(rn.error());
  std::shared_ptr<ipld::Node> cur = *rn;
  if (auto links = cur->Links(); links.size() == 1) {
    auto only = dagService_->Get(ctx_, links[0].Cid);
    if (!only) return std::unexpected(only.error());
    cur = *only;
  }
  if (auto r = PinRoot(cur); !r) return r;
  // The waiting collection runs now, while the partial tree is pinned.
  unlocker_.reset();
  unlocker_.emplace(gcLocker_->PinLock());
  return {};
}

Result<void> Adder::addFileNode(const std::string& path, const std::shared_ptr<files::Node>& node,
                                bool toplevel) {
  struct Closer {
    files::Node& n;
    ~Closer() { (void)n.Close(); }
  } closer{*node};
  if (auto r = maybePauseForGC(); !r) return r;
  if (liveNodes_ >= LiveNodesLimit) {
    auto mr = mfsRoot();
    if (!mr) return std::unexpected(mr.error());
    if (auto r = (*mr)->FlushMemFree(); !r) return r;
    liveNodes_ = 0;
  }
  ++liveNodes_;
  switch (node->Kind()) {
    case files::NodeKind::Directory:
      return addDir(path, static_cast<files::Directory&>(*node), toplevel);
    case files::NodeKind::Symlink:
      return addSymlink(path, static_cast<const files::Symlink&>(*node));
    case files::NodeKind::File:
      return addFile(path, std::static_pointer_cast<files::File>(node));
  }
  return platform::Err("unknown file type");
}

Result<void> Adder::addDir(const std::string& path, files::Directory& dir, bool toplevel) {
  AdderLog().Info("adding directory: " + path);
  if (!(toplevel && path.empty())) {
    auto mr = mfsRoot();
    if (!mr) return std::unexpected(mr.error());
    if (auto r = mfs::Mkdir(**mr, path, {.Mkparents = true, .Flush = false,
                                         .CidBuilder = dirBuilder()});
        !r) {
      return r;
    }
  }
  auto it = dir.Entries();
  while (it->Next()) {
    std::string fpath = path.empty() ? it->Name() : path + "/" + it->Name();
    if (auto r = addFileNode(fpath, it->GetNode(), false); !r) return r;
  }
  if (auto e = it->Err()) return platform::Err(*e);
  return {};
}

Result<void> Adder::addFile(const std::string& path, const std::shared_ptr<files::File>& file) {
  auto reader = std::make_shared<FileReader>(file, path, Out, Progress && Out, bytesRead_);
  auto spl = platform::chunker::FromString(reader, Chunker);
  if (!spl) return std::unexpected(spl.error());
  helpers::DagBuilderParams params;
  params.RawLeaves = RawLeaves;
  params.CidBuilder = CidBuilder;
  params.Dagserv = bufferedDS_;
  params.NoCopy = NoCopy;
  auto db = helpers::DagBuilderHelper::New(params, std::move(*spl));
  if (!db) return std::unexpected(db.error());
  auto nd = Trickle ? unixfs::importer::trickle::Layout(**db)
                    : unixfs::importer::balanced::Layout(**db);
  if (!nd) return std::unexpected(nd.error());
  if (auto r = batch_->Commit(); !r) return r;
  return addNode(*nd, path);
}

Result<void> Adder::addSymlink(const std::string& path, const files::Symlink& link) {
  auto data = platform::unixfs::SymlinkData(link.Target());
  if (!data) return std::unexpected(data.error());
  auto nd = ipld::ProtoNode::WithData(std::move(*data));
  if (auto r = nd->SetCidBuilder(dirBuilder()); !r) return r;
  if (auto r = dagService_->Add(ctx_, *nd); !r) return r;
  return addNode(nd, path);
}

Result<void> Adder::addNode(const std::shared_ptr<ipld::Node>& nodeIn, std::string path) {
  // The tree holds plain DAG nodes; a leaf that is a file-store reference is already kept.
  std::shared_ptr<ipld::Node> node = nodeIn;
  if (auto fsn = std::dynamic_pointer_cast<helpers::FilestoreNode>(nodeIn)) node = fsn->Raw();
  if (path.empty()) path = node->Cid().String();
  auto mr = mfsRoot();
  if (!mr) return std::unexpected(mr.error());
  if (std::string dir = ParentDir(path); dir != ".") {
    if (auto r = mfs::Mkdir(**mr, dir, {.Mkparents = true, .Flush = false,
                                        .CidBuilder = dirBuilder()});
        !r) {
      return r;
    }
  }
  if (auto r = mfs::PutNode(**mr, path, node); !r) return r;
  if (!Silent) return outputDagnode(path, *node);
  return {};
}

Result<void> Adder::outputDirs(const std::string& path, const std::shared_ptr<mfs::FSNode>& fsn) {
  if (fsn->Type() == mfs::NodeType::TFile) return {};
  auto dir = std::dynamic_pointer_cast<mfs::Directory>(fsn);
  if (!dir) return platform::Err("unrecognized fsn type: " + std::string(typeid(*fsn).name()));
  auto names = dir->ListNames();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto child = dir->Child(name);
    if (!child) return std::unexpected(child.error());
    std::string cpath = path.empty() ? name : path + "/" + name;
    if (auto r = outputDirs(cpath, *child); !r) return r;
    // Reported, and the tree was closed before: it need not keep the child in memory.
    dir->Uncache(name);
  }
  auto nd = dir->GetNode();
  if (!nd) return std::unexpected(nd.error());
  return outputDagnode(path, **nd);
}

Result<void> Adder::outputDagnode(const std::string& name, const ipld::Node& node) {
  if (!Out) return {};
  auto size = node.Size();
  if (!size) return std::unexpected(size.error());
  httpapi::AddEvent ev;
  ev.Name = name;
  ev.Path = httpapi::IpfsPath(node.Cid());
  ev.Size = std::to_string(*size);
  Out.Send(std::move(ev));
  return {};
}

// ---- Add of the file view ----

namespace {

// The node that only-hash adds write into: it keeps nothing. Made once per process and never
// destroyed: it lives as long as the process, and tearing it down among the statics at exit
// would reach statics it uses (errors, pools) that are already gone.
Result<std::shared_ptr<node::IpfsNode>> ThrowAwayNode() {
  static std::once_flag once;
  static auto* nd = new std::shared_ptr<node::IpfsNode>();
  static std::optional<Error> err;
  std::call_once(once, [] {
    node::BuildCfg cfg;
    cfg.NilRepo = true;
    auto n = node::NewNode(cc::Background(), std::move(cfg));
    if (n) {
      *nd = *n;
    } else {
      err = n.error();
    }
  });
  if (err) return platform::Err(*err);
  return *nd;
}

}  // namespace

Result<ResolvedPath> UnixfsAPI::Add(const Context& ctx, std::shared_ptr<files::Node> files,
                                    httpapi::AddSettings s) const {
  // Complete the settings.
  if (s.NoCopy && !s.RawLeaves) {
    if (s.RawLeavesSet) {
      return platform::Err("nocopy option requires '--raw-leaves' to be enabled as well");
    }
    s.RawLeaves = true;
  }
  if (s.MhType != platform::multiformats::kSha2_256) {
    if (s.CidVersion == 0) return platform::Err("CIDv0 only supports sha2-256");
    if (s.CidVersion == -1 || s.CidVersion == 1) {
      s.CidVersion = 1;
    } else {
      return platform::Err("unknown CID version: " + std::to_string(s.CidVersion));
    }
  } else if (s.CidVersion < 0) {
    s.CidVersion = 0;
  }
  if (s.CidVersion > 0 && !s.RawLeavesSet) s.RawLeaves = true;
  if (s.CidVersion != 0 && s.CidVersion != 1) {
    return platform::Err("unknown CID version: " + std::to_string(s.CidVersion));
  }
  platform::cid::Prefix prefix{static_cast<uint64_t>(s.CidVersion), mf::kCodecDagProtobuf,
                               s.MhType, -1};

  auto cfg = api_.repo->Config();
  if (!cfg) return std::unexpected(cfg.error());
  if (s.NoCopy && !(*cfg)->Experimental.FilestoreEnabled && !(*cfg)->Experimental.UrlstoreEnabled) {
    return platform::Err(
        "either the filestore or the urlstore must be enabled to use nocopy, see: "
        "https://docs.ipfs.io/guides/experimental/experimental-features/#ipfs-filestore");
  }
  const int layout = static_cast<int>(s.layout);
  if (layout != 0 && layout != 1) return platform::Err("unknown layout: " + std::to_string(layout));
  // Small nodes carry their bytes in their CID: the prefix inlines, for leaves, inner nodes and
  // directories alike, and the identity store answers such CIDs without storing anything.
  if (s.Inline) prefix.InlineLimit = s.InlineLimit;

  std::shared_ptr<bs::Blockstore> store;
  std::shared_ptr<bs::GCLocker> locker = api_.gcLocker;
  std::shared_ptr<bs::Exchange> exch = api_.exchange;
  std::shared_ptr<pinner::Pinner> pinning = api_.pinning;
  if (s.FsCache || s.NoCopy) {
    store = api_.blockstore;
  } else {
    store = std::make_shared<bs::GCBlockstore>(api_.baseBlocks, api_.gcLocker);
  }
  if (s.OnlyHash) {
    auto tn = ThrowAwayNode();
    if (!tn) return std::unexpected(tn.error());
    store = (*tn)->Blockstore;
    locker = (*tn)->GCLocker;
    exch = (*tn)->Exchange;
    pinning = (*tn)->Pinning;
  }
  auto bserv = std::make_shared<bs::BlockService>(store, exch);
  auto dserv = std::make_shared<bs::DAGService>(bserv);

  // Every block of a large add passes through buffers of its own: what they leave free goes back
  // to the system once the adder (declared after this, so gone before it) has let go of them.
  struct ReleaseAtEnd {
    uint64_t bytes = 0;
    ~ReleaseAtEnd() { platform::os::ReleaseAfterWork(bytes); }
  } release;
  Adder adder(ctx, pinning, locker, dserv);
  adder.Chunker = s.Chunker;
  if (s.Events) {
    adder.Out = s.Events;
    adder.Progress = s.Progress;
  }
  adder.Pin = s.Pin && !s.OnlyHash;
  adder.Silent = s.Silent;
  adder.RawLeaves = s.RawLeaves;
  adder.NoCopy = s.NoCopy;
  adder.CidBuilder = prefix;
  adder.Trickle = layout == 1;
  if (!s.OnlyHash) {
    auto ds = api_.repo->Datastore();
    adder.Sync = [ds]() -> Result<void> {
      if (auto r = ds->Sync(platform::datastore::Key("blocks")); !r) return r;
      return ds->Sync(platform::datastore::Key("filestore"));
    };
  } else {
    // Directories of an only-hash add live in memory that is dropped after the add.
    auto mem = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(
        bs::NewBlockstore(std::make_shared<platform::datastore::MapDatastore>()), nullptr));
    auto rnode = platform::unixfs::EmptyDirNode();
    if (auto r = rnode->SetCidBuilder(prefix.WithCodec(mf::kCodecDagProtobuf)); !r) {
      return std::unexpected(r.error());
    }
    auto root = mfs::Root::NewRoot(ctx, mem, rnode, nullptr);
    if (!root) return std::unexpected(root.error());
    adder.SetMfsRoot(*root);
  }

  auto nd = adder.AddAllAndPin(files);
  release.bytes = static_cast<uint64_t>(adder.BytesRead());
  if (!nd) return std::unexpected(nd.error());
  if (!s.OnlyHash && api_.provider) {
    if (auto r = api_.provider->Provide((*nd)->Cid()); !r) return std::unexpected(r.error());
  }
  return httpapi::IpfsPath((*nd)->Cid());
}

}  // namespace ipfs::core::coreapi
