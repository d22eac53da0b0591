// Directories: one interface over a plain directory (one dag-pb node of type Directory with a
// link per entry) and a sharded one (a HAMT of HAMTShard nodes). Edits change only the
// in-memory node or trie; GetNode gives the new root (a sharded directory stores its loaded
// shard nodes then; a plain one stores nothing). No locks: one caller at a time uses a
// directory. UseHAMTSharding is the process-wide switch that node construction sets and the
// mutable file system reads: when on, a plain directory is switched to a sharded one before a
// child is added to it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/unixfs/hamt/hamt.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "ipfs/unixfs/linkstream.h"

namespace ipfs::unixfs::io {

namespace cid = platform::cid;

inline std::atomic<bool> UseHAMTSharding{false};
inline constexpr int DefaultShardWidth = 256;

using LinkFunc = std::function<Result<void>(const ipld::Link&)>;

class Directory {
 public:
  virtual ~Directory() = default;
  // Adds or replaces the entry `name`.
  virtual Result<void> AddChild(const cc::Context& ctx, const std::string& name,
                                const std::shared_ptr<ipld::Node>& node) = 0;
  virtual std::unique_ptr<LinkStream> EnumLinksAsync(const cc::Context& ctx) = 0;
  // The node of entry `name`; "file does not exist" when there is none.
  virtual Result<std::shared_ptr<ipld::Node>> Find(const cc::Context& ctx,
                                                   const std::string& name) = 0;
  virtual Result<void> ForEachLink(const cc::Context& ctx, const LinkFunc& f) = 0;
  virtual std::optional<cid::Prefix> GetCidBuilder() = 0;
  virtual Result<std::shared_ptr<ipld::Node>> GetNode() = 0;
  virtual Result<std::vector<ipld::Link>> Links(const cc::Context& ctx) = 0;
  virtual Result<void> RemoveChild(const cc::Context& ctx, const std::string& name) = 0;
  // None: the default CID version 0 settings. Settings that cannot name a node are refused.
  virtual Result<void> SetCidBuilder(std::optional<cid::Prefix> b) = 0;
};

class HAMTDirectory;

class BasicDirectory final : public Directory {
 public:
  // Takes `node` as the directory's own (callers pass a copy they do not touch again).
  BasicDirectory(std::shared_ptr<ipld::ProtoNode> node, std::shared_ptr<DAGService> dserv)
      : node_(std::move(node)), dserv_(std::move(dserv)) {}

  Result<void> AddChild(const cc::Context& ctx, const std::string& name,
                        const std::shared_ptr<ipld::Node>& node) override;
  std::unique_ptr<LinkStream> EnumLinksAsync(const cc::Context& ctx) override;
  Result<std::shared_ptr<ipld::Node>> Find(const cc::Context& ctx,
                                           const std::string& name) override;
  Result<void> ForEachLink(const cc::Context& ctx, const LinkFunc& f) override;
  std::optional<cid::Prefix> GetCidBuilder() override { return node_->CidBuilder(); }
  Result<std::shared_ptr<ipld::Node>> GetNode() override { return node_; }
  Result<std::vector<ipld::Link>> Links(const cc::Context&) override { return node_->Links(); }
  Result<void> RemoveChild(const cc::Context& ctx, const std::string& name) override;
  Result<void> SetCidBuilder(std::optional<cid::Prefix> b) override;

  // A sharded directory holding the same entries; this one is left unchanged.
  Result<std::unique_ptr<HAMTDirectory>> SwitchToSharding(const cc::Context& ctx);

 private:
  std::shared_ptr<ipld::ProtoNode> node_;
  std::shared_ptr<DAGService> dserv_;
};

class HAMTDirectory final : public Directory {
 public:
  HAMTDirectory(std::shared_ptr<hamt::Shard> shard, std::shared_ptr<DAGService> dserv)
      : shard_(std::move(shard)), dserv_(std::move(dserv)) {}

  Result<void> AddChild(const cc::Context& ctx, const std::string& name,
                        const std::shared_ptr<ipld::Node>& node) override {
    return shard_->Set(ctx, name, *node);
  }
  std::unique_ptr<LinkStream> EnumLinksAsync(const cc::Context& ctx) override {
    return shard_->EnumLinksAsync(ctx);
  }
  Result<std::shared_ptr<ipld::Node>> Find(const cc::Context& ctx,
                                           const std::string& name) override;
  Result<void> ForEachLink(const cc::Context& ctx, const LinkFunc& f) override {
    return shard_->ForEachLink(ctx, f);
  }
  std::optional<cid::Prefix> GetCidBuilder() override { return shard_->CidBuilder(); }
  Result<std::shared_ptr<ipld::Node>> GetNode() override;
  // The entries of the trie as stored under the shard's CID, in no fixed order.
  Result<std::vector<ipld::Link>> Links(const cc::Context& ctx) override {
    return shard_->EnumLinks(ctx);
  }
  Result<void> RemoveChild(const cc::Context& ctx, const std::string& name) override {
    return shard_->Remove(ctx, name);
  }
  Result<void> SetCidBuilder(std::optional<cid::Prefix> b) override {
    shard_->SetCidBuilder(std::move(b));
    return {};
  }

 private:
  std::shared_ptr<hamt::Shard> shard_;
  std::shared_ptr<DAGService> dserv_;
};

// A plain directory over a copy of a Directory node, or a sharded one over a HAMTShard node;
// ErrNotADir for anything else, the decoder's error for a record that does not decode.
Result<std::unique_ptr<Directory>> NewDirectoryFromNode(std::shared_ptr<DAGService> dserv,
                                                        const std::shared_ptr<ipld::Node>& node);

}  // namespace ipfs::unixfs::io
