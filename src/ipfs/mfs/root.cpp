#include "ipfs/mfs/root.h"

#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::mfs {

namespace fs = platform::unixfs;
using platform::concurrency::ScopedLock;

Result<std::shared_ptr<Root>> Root::NewRoot(const cc::Context& ctx,
                                            std::shared_ptr<DAGService> ds,
                                            const std::shared_ptr<ipld::ProtoNode>& node,
                                            PubFunc pf) {
  auto f = fs::FSNodeFromBytes(node->Data());
  if (!f) return std::unexpected(f.error());
  switch (f->Type()) {
    case fs::TDirectory:
    case fs::THAMTShard:
      break;
    case fs::TFile:
    case fs::TMetadata:
    case fs::TRaw:
      return platform::Err("root can't be a file (unixfs type: " +
                           fs::DataTypeName(f->Type()) + ")");
    default:
      return platform::Err("unrecognized unixfs type: " + fs::DataTypeName(f->Type()));
  }
  std::shared_ptr<Root> r(new Root(ctx, std::move(pf)));
  auto copy = node->CopyProto();
  auto d = Directory::New(copy->Cid().String(), copy,
                          std::weak_ptr<Parent>(std::static_pointer_cast<Parent>(r)),
                          std::move(ds));
  if (!d) return std::unexpected(d.error());
  r->dir_ = *d;
  {
    ScopedLock lk(r->pubMu_);
    r->published_ = copy->Cid();
  }
  return r;
}

Result<void> Root::publish() {
  ScopedLock lk(pubMu_);
  // The root directory's node now: it holds every change recorded before this call, so
  // whichever thread publishes last publishes the newest root.
  auto latest = dir_->localNode();
  if (!latest) return std::unexpected(latest.error());
  cid::Cid c = (*latest)->Cid();
  if (c == published_ || !pf_) {
    published_ = c;
    return {};
  }
  if (auto r = pf_(ctx_, c); !r) return r;
  published_ = c;
  return {};
}

Result<void> Root::updateChildEntry(const std::string&, const std::shared_ptr<ipld::Node>&) {
  return publish();
}

Result<void> Root::Flush() {
  auto nd = dir_->GetNode();
  if (!nd) return std::unexpected(nd.error());
  return publish();
}

Result<void> Root::FlushMemFree() {
  auto nd = dir_->UncacheAll();
  if (!nd) return std::unexpected(nd.error());
  return publish();
}

Result<void> Root::Close() {
  auto nd = dir_->GetNode();
  if (!nd) return std::unexpected(nd.error());
  return publish();
}

}  // namespace ipfs::mfs
