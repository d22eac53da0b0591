#include "ipfs/unixfs/io/directory.h"

#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::io {

namespace fs = platform::unixfs;

Result<void> BasicDirectory::AddChild(const cc::Context&, const std::string& name,
                                      const std::shared_ptr<ipld::Node>& node) {
  auto l = ipld::MakeLink(*node, name);
  if (!l) return std::unexpected(l.error());
  (void)node_->RemoveNodeLink(name);  // no link of that name yet is fine
  node_->AddRawLink(std::move(*l));
  return {};
}

std::unique_ptr<LinkStream> BasicDirectory::EnumLinksAsync(const cc::Context& ctx) {
  auto links = node_->Links();
  return std::make_unique<LinkStream>(
      ctx, "dir-enum", [links = std::move(links)](const cc::Context&, const LinkStream::Emit& emit) {
        for (const auto& l : links) {
          if (!emit(LinkResult{l, std::nullopt})) return;
        }
      });
}

Result<std::shared_ptr<ipld::Node>> BasicDirectory::Find(const cc::Context& ctx,
                                                         const std::string& name) {
  auto l = node_->GetNodeLink(name);
  if (!l) return std::unexpected(ErrNotExist());
  return dserv_->Get(ctx, l->Cid);
}

Result<void> BasicDirectory::ForEachLink(const cc::Context&, const LinkFunc& f) {
  for (const auto& l : node_->Links()) {
    if (auto r = f(l); !r) return r;
  }
  return {};
}

Result<void> BasicDirectory::RemoveChild(const cc::Context&, const std::string& name) {
  auto r = node_->RemoveNodeLink(name);
  if (!r && r.error().Is(ipld::ErrLinkNotFound())) return std::unexpected(ErrNotExist());
  return r;
}

Result<void> BasicDirectory::SetCidBuilder(std::optional<cid::Prefix> b) {
  return node_->SetCidBuilder(b ? *b : cid::V0Prefix());
}

Result<std::unique_ptr<HAMTDirectory>> BasicDirectory::SwitchToSharding(const cc::Context& ctx) {
  auto shard = hamt::Shard::NewShard(dserv_, DefaultShardWidth);
  if (!shard) return std::unexpected(shard.error());
  (*shard)->SetCidBuilder(node_->CidBuilder());
  for (const auto& l : node_->Links()) {
    auto nd = dserv_->Get(ctx, l.Cid);
    if (!nd) return std::unexpected(nd.error());
    if (auto r = (*shard)->Set(ctx, l.Name, **nd); !r) return std::unexpected(r.error());
  }
  return std::make_unique<HAMTDirectory>(std::move(*shard), dserv_);
}

Result<std::shared_ptr<ipld::Node>> HAMTDirectory::Find(const cc::Context& ctx,
                                                        const std::string& name) {
  auto l = shard_->Find(ctx, name);
  if (!l) return std::unexpected(l.error());
  return dserv_->Get(ctx, l->Cid);
}

Result<std::shared_ptr<ipld::Node>> HAMTDirectory::GetNode() {
  auto n = shard_->Node();
  if (!n) return std::unexpected(n.error());
  return std::shared_ptr<ipld::Node>(std::move(*n));
}

Result<std::unique_ptr<Directory>> NewDirectoryFromNode(std::shared_ptr<DAGService> dserv,
                                                        const std::shared_ptr<ipld::Node>& node) {
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(node);
  if (!pn) return std::unexpected(ErrNotADir());
  auto fsn = fs::FSNodeFromBytes(pn->Data());
  if (!fsn) return std::unexpected(fsn.error());
  switch (fsn->Type()) {
    case fs::TDirectory:
      return std::unique_ptr<Directory>(
          std::make_unique<BasicDirectory>(pn->CopyProto(), std::move(dserv)));
    case fs::THAMTShard: {
      auto s = hamt::Shard::NewHamtFromDag(dserv, node);
      if (!s) return std::unexpected(s.error());
      return std::unique_ptr<Directory>(
          std::make_unique<HAMTDirectory>(std::move(*s), std::move(dserv)));
    }
    default:
      return std::unexpected(ErrNotADir());
  }
}

}  // namespace ipfs::unixfs::io
