// The adder: turns a file tree into a UnixFS DAG, records it in an in-memory directory tree,
// optionally pins its root and reports events. One adder serves one add, on the caller's
// thread.
//
// With pinning on, the adder holds the shared pin lock for the whole add, so the collector
// cannot remove what it writes; between tree nodes it steps aside for a waiting collection,
// pinning its partial root for the time of the collection. An add that fails takes that
// partial pin back, so a failed add leaves no pin behind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/mfs/root.h"

namespace ipfs::core::coreapi {

// Nodes put into the tree between two flushes of it.
inline constexpr int64_t kLiveNodesLimit = 262144;
// Bytes read between two progress events.
inline constexpr int64_t kProgressReaderIncrement = 1024 * 256;

class Adder {
 public:
  Adder(Context ctx, std::shared_ptr<pinner::Pinner> p, std::shared_ptr<bs::GCLocker> locker,
        std::shared_ptr<bs::DAGService> ds);
  ~Adder();

  // Adds the tree; the root's DAG node.
  Result<std::shared_ptr<ipld::Node>> AddAllAndPin(const std::shared_ptr<files::Node>& file);
  Result<void> PinRoot(const std::shared_ptr<ipld::Node>& root);
  void SetMfsRoot(std::shared_ptr<mfs::Root> r) { mroot_ = std::move(r); }
  // The file bytes read so far, over every file of the tree.
  int64_t BytesRead() const { return bytesRead_; }

  cc::Chan<httpapi::AddEvent> Out;
  bool Progress = false;
  bool Pin = true;
  bool Trickle = false;
  bool RawLeaves = false;
  bool Silent = false;
  bool NoCopy = false;
  std::string Chunker;
  std::optional<platform::cid::Prefix> CidBuilder;
  // Run after the tree is written (the repository's sync), when set.
  std::function<Result<void>()> Sync;
  // Tree nodes put between two flushes of the in-memory tree.
  int64_t LiveNodesLimit = kLiveNodesLimit;

 private:
  class Batch;
  Result<std::shared_ptr<mfs::Root>> mfsRoot();
  Result<void> maybePauseForGC();
  Result<void> addFileNode(const std::string& path, const std::shared_ptr<files::Node>& node,
                           bool toplevel);
  Result<void> addDir(const std::string& path, files::Directory& dir, bool toplevel);
  Result<void> addFile(const std::string& path, const std::shared_ptr<files::File>& file);
  Result<void> addSymlink(const std::string& path, const files::Symlink& link);
  Result<void> addNode(const std::shared_ptr<ipld::Node>& node, std::string path);
  Result<void> outputDirs(const std::string& path, const std::shared_ptr<mfs::FSNode>& fsn);
  Result<void> outputDagnode(const std::string& name, const ipld::Node& node);
  Result<std::shared_ptr<ipld::Node>> addAll(const std::shared_ptr<files::Node>& file);
  platform::cid::Prefix dirBuilder() const;

  Context ctx_;
  std::shared_ptr<pinner::Pinner> pinning_;
  std::shared_ptr<bs::GCLocker> gcLocker_;
  std::shared_ptr<bs::DAGService> dagService_;
  std::shared_ptr<Batch> batch_;
  std::shared_ptr<bs::DAGService> bufferedDS_;
  std::shared_ptr<mfs::Root> mroot_;
  std::optional<bs::GCLocker::Unlocker> unlocker_;
  std::optional<Cid> tempRoot_;
  int64_t liveNodes_ = 0;
  int64_t bytesRead_ = 0;
};

}  // namespace ipfs::core::coreapi
