#include "ipfs/mfs/dir.h"

#include "ipfs/unixfs/hamt/hamt.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::mfs {

namespace fs = platform::unixfs;
using platform::concurrency::ScopedLock;

const Error& ErrNotExist() { return unixfs::ErrNotExist(); }

const Error& ErrExist() {
  static const auto* e = new Error("file already exists");
  return *e;
}

const Error& ErrDirExists() {
  static const auto* e = new Error("directory already has entry by that name");
  return *e;
}

const Error& ErrNotYetImplemented() {
  static const auto* e = new Error("not yet implemented");
  return *e;
}

const Error& ErrInvalidChild() {
  static const auto* e = new Error("invalid child node");
  return *e;
}

Result<std::shared_ptr<Directory>> Directory::New(std::string name,
                                                  const std::shared_ptr<ipld::Node>& node,
                                                  std::weak_ptr<Parent> parent,
                                                  std::shared_ptr<DAGService> dserv) {
  auto d = unixfs::io::NewDirectoryFromNode(dserv, node);
  if (!d) return std::unexpected(d.error());
  return std::shared_ptr<Directory>(
      new Directory(std::move(name), std::move(parent), std::move(dserv), std::move(*d)));
}

Result<std::shared_ptr<FSNode>> Directory::cacheNode(const std::string& name,
                                                     const std::shared_ptr<ipld::Node>& nd) {
  std::weak_ptr<Parent> self = std::static_pointer_cast<Parent>(shared_from_this());
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(nd.get())) {
    auto f = fs::FSNodeFromBytes(pn->Data());
    if (!f) return std::unexpected(f.error());
    switch (f->Type()) {
      case fs::TDirectory:
      case fs::THAMTShard: {
        auto d = Directory::New(name, nd, self, dserv_);
        if (!d) return std::unexpected(d.error());
        childDirs_[name] = *d;
        return std::static_pointer_cast<FSNode>(*d);
      }
      case fs::TFile:
      case fs::TRaw:
      case fs::TSymlink: {
        auto fi = File::New(name, nd, self, dserv_);
        files_[name] = fi;
        return std::static_pointer_cast<FSNode>(fi);
      }
      case fs::TMetadata:
        return std::unexpected(ErrNotYetImplemented());
      default:
        return std::unexpected(ErrInvalidChild());
    }
  }
  if (fs::IsRawNode(*nd)) {
    auto fi = File::New(name, nd, self, dserv_);
    files_[name] = fi;
    return std::static_pointer_cast<FSNode>(fi);
  }
  return platform::Err("unrecognized node type in cache node");
}

Result<std::shared_ptr<FSNode>> Directory::childUnsync(const std::string& name) {
  if (auto it = childDirs_.find(name); it != childDirs_.end()) {
    return std::static_pointer_cast<FSNode>(it->second);
  }
  if (auto it = files_.find(name); it != files_.end()) {
    return std::static_pointer_cast<FSNode>(it->second);
  }
  auto nd = dir_->Find(cc::Background(), name);
  if (!nd) return std::unexpected(nd.error());
  return cacheNode(name, *nd);
}

Result<std::shared_ptr<FSNode>> Directory::Child(const std::string& name) {
  ScopedLock lk(mu_);
  return childUnsync(name);
}

Result<std::vector<std::string>> Directory::ListNames() {
  ScopedLock lk(mu_);
  std::vector<std::string> out;
  auto r = dir_->ForEachLink(cc::Background(), [&](const ipld::Link& l) -> Result<void> {
    out.push_back(l.Name);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<NodeListing>> Directory::List() {
  ScopedLock lk(mu_);
  std::vector<NodeListing> out;
  auto r = dir_->ForEachLink(cc::Background(), [&](const ipld::Link& l) -> Result<void> {
    auto c = childUnsync(l.Name);
    if (!c) return std::unexpected(c.error());
    auto nd = (*c)->GetNode();
    if (!nd) return std::unexpected(nd.error());
    NodeListing e{.Name = l.Name, .Type = (*c)->Type(), .Size = 0, .Hash = (*nd)->Cid().String()};
    if (auto* fi = dynamic_cast<File*>(c->get())) {
      auto s = fi->Size();
      if (!s) return std::unexpected(s.error());
      e.Size = *s;
    }
    out.push_back(std::move(e));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> Directory::addUnixFSChild(const std::string& name,
                                       const std::shared_ptr<ipld::Node>& node) {
  if (unixfs::io::UseHAMTSharding.load()) {
    if (auto* basic = dynamic_cast<unixfs::io::BasicDirectory*>(dir_.get())) {
      auto sharded = basic->SwitchToSharding(cc::Background());
      if (!sharded) return std::unexpected(sharded.error());
      dir_ = std::move(*sharded);
    }
  }
  return dir_->AddChild(cc::Background(), name, node);
}

std::pair<std::shared_ptr<Directory>, std::optional<Error>> Directory::Mkdir(
    const std::string& name) {
  ScopedLock lk(mu_);
  if (auto c = childUnsync(name); c) {
    return {std::dynamic_pointer_cast<Directory>(*c), ErrExist()};
  } else if (!c.error().Is(ErrNotExist())) {
    return {nullptr, c.error()};
  }
  auto ndir = fs::EmptyDirNode();
  if (auto b = dir_->GetCidBuilder(); b) {
    if (auto r = ndir->SetCidBuilder(*b); !r) return {nullptr, r.error()};
  }
  if (auto r = dserv_->Add(cc::Background(), *ndir); !r) return {nullptr, r.error()};
  if (auto r = addUnixFSChild(name, ndir); !r) return {nullptr, r.error()};
  std::weak_ptr<Parent> self = std::static_pointer_cast<Parent>(shared_from_this());
  auto d = Directory::New(name, ndir, self, dserv_);
  if (!d) return {nullptr, d.error()};
  childDirs_[name] = *d;
  return {*d, std::nullopt};
}

Result<void> Directory::AddChild(const std::string& name,
                                 const std::shared_ptr<ipld::Node>& node) {
  ScopedLock lk(mu_);
  if (auto c = childUnsync(name); c) {
    return std::unexpected(ErrDirExists());
  } else if (!c.error().Is(ErrNotExist())) {
    return std::unexpected(c.error());
  }
  if (auto r = dserv_->Add(cc::Background(), *node); !r) return r;
  return addUnixFSChild(name, node);
}

Result<void> Directory::Unlink(const std::string& name) {
  ScopedLock lk(mu_);
  // The cached object may live on in an open handle: cut it off so that its later changes
  // cannot put the removed entry back.
  if (auto it = childDirs_.find(name); it != childDirs_.end()) {
    it->second->detach();
    childDirs_.erase(it);
  }
  if (auto it = files_.find(name); it != files_.end()) {
    it->second->detach();
    files_.erase(it);
  }
  return dir_->RemoveChild(cc::Background(), name);
}

void Directory::Uncache(const std::string& name) {
  // Only the cache changes: folding the child in again would re-record its link and make the
  // next look-up in a large directory re-sort every entry.
  ScopedLock lk(mu_);
  childDirs_.erase(name);
  files_.erase(name);
}

Result<std::shared_ptr<ipld::Node>> Directory::UncacheAll() {
  ScopedLock lk(mu_);
  if (auto r = sync(); !r) return std::unexpected(r.error());
  auto nd = storedNode();
  if (!nd) return nd;
  childDirs_.clear();
  files_.clear();
  return nd;
}

std::optional<cid::Prefix> Directory::GetCidBuilder() {
  ScopedLock lk(mu_);
  return dir_->GetCidBuilder();
}

Result<void> Directory::SetCidBuilder(std::optional<cid::Prefix> b) {
  ScopedLock lk(mu_);
  return dir_->SetCidBuilder(std::move(b));
}

Result<void> Directory::sync() {
  for (auto& [name, d] : childDirs_) {
    auto nd = d->GetNode();
    if (!nd) return std::unexpected(nd.error());
    if (auto r = addUnixFSChild(name, *nd); !r) return r;
  }
  for (auto& [name, f] : files_) {
    auto nd = f->GetNode();
    if (!nd) return std::unexpected(nd.error());
    if (auto r = addUnixFSChild(name, *nd); !r) return r;
  }
  return {};
}

Result<std::shared_ptr<ipld::Node>> Directory::storedNode() {
  auto nd = dir_->GetNode();
  if (!nd) return nd;
  if (auto r = dserv_->Add(cc::Background(), **nd); !r) return std::unexpected(r.error());
  return (*nd)->Copy();
}

Result<std::shared_ptr<ipld::Node>> Directory::GetNode() {
  ScopedLock lk(mu_);
  if (auto r = sync(); !r) return std::unexpected(r.error());
  return storedNode();
}

Result<std::shared_ptr<ipld::Node>> Directory::localNode() {
  ScopedLock lk(mu_);
  return storedNode();
}

Result<void> Directory::Flush() {
  auto nd = GetNode();
  if (!nd) return std::unexpected(nd.error());
  return propagate(*nd);
}

Result<void> Directory::updateChildEntry(const std::string& name,
                                         const std::shared_ptr<ipld::Node>& node) {
  std::shared_ptr<ipld::Node> mine;
  {
    ScopedLock lk(mu_);
    if (auto r = addUnixFSChild(name, node); !r) return r;
    auto nd = storedNode();
    if (!nd) return std::unexpected(nd.error());
    mine = *nd;
  }
  return propagate(mine);
}

}  // namespace ipfs::mfs
