// The root of a mutable file system: a directory tree over a DAG service, started from a
// directory node, whose every new root CID is handed to a publish function (the node stores it
// in its repository). Publication happens on the thread that propagated the change, before that
// change's flush returns, and in order: under one lock the root takes the root directory's
// latest node and publishes it when it differs from the last one published, so a slower thread
// can never publish an older root after a newer one. A failed publication is returned to the
// flush that caused it and retried by the next one.
#pragma once

#include <functional>
#include <memory>

#include "ipfs/mfs/dir.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::mfs {

using PubFunc = std::function<Result<void>(const cc::Context&, const cid::Cid&)>;

class Root final : public Parent, public std::enable_shared_from_this<Root> {
 public:
  // `node` must be a UnixFS directory ("root can't be a file (unixfs type: %s)",
  // "unrecognized unixfs type: %s"); `pf` may be empty (nothing is published).
  static Result<std::shared_ptr<Root>> NewRoot(const cc::Context& ctx,
                                               std::shared_ptr<DAGService> ds,
                                               const std::shared_ptr<ipld::ProtoNode>& node,
                                               PubFunc pf);

  std::shared_ptr<Directory> GetDirectory() const { return dir_; }
  // Folds the root directory's pending changes in and publishes the result.
  Result<void> Flush();
  // Flush, and then forget every in-memory object below the root (entries stay in the DAG and
  // are read again when looked up), so a long series of changes holds bounded memory.
  Result<void> FlushMemFree();
  // Flush, for the last time: every cached change below the root is written and published.
  Result<void> Close();

  Result<void> updateChildEntry(const std::string& name,
                                const std::shared_ptr<ipld::Node>& node) override;

 private:
  Root(cc::Context ctx, PubFunc pf) : ctx_(std::move(ctx)), pf_(std::move(pf)) {}
  Result<void> publish();

  cc::Context ctx_;
  PubFunc pf_;
  std::shared_ptr<Directory> dir_;
  platform::concurrency::Mutex pubMu_;
  cid::Cid published_ GUARDED_BY(pubMu_);
};

}  // namespace ipfs::mfs
