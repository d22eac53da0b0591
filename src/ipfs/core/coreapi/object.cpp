// The object view: single dag-pb nodes, made, stored, read and edited.
#include <unordered_map>

#include "ipfs/cmds/xml.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/coreapi/dagparsers.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/strconv.h"
#include "platform/ipld/raw.h"
#include "platform/json/node.h"
#include "platform/json/record.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::coreapi {

namespace json = platform::json;

namespace {

// The input record of JSON and XML objects.
struct LinkRecord {
  std::string Name;
  std::string Hash;
  uint64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields("coreapi.Link", json::Field("Name", &LinkRecord::Name),
                        json::Field("Hash", &LinkRecord::Hash),
                        json::Field("Size", &LinkRecord::Size));
  }
};

struct NodeRecord {
  std::vector<LinkRecord> Links;
  std::string Data;
  static constexpr auto JsonFields() {
    return json::Fields("coreapi.Node", json::Field("Links", &NodeRecord::Links),
                        json::Field("Data", &NodeRecord::Data));
  }
};

Result<void> CheckKeys(const json::Node& n, std::initializer_list<std::string_view> fields) {
  if (n.kind != json::Node::Kind::kObject) return {};
  for (const auto& m : n.children) {
    bool known = false;
    for (auto f : fields) known = known || json::KeyFoldEqual(f, m.key);
    if (!known) return platform::Err("json: unknown field " + platform::gotext::Quote(m.key));
  }
  return {};
}

// Refuses keys that name no field of the record, at both levels.
Result<void> CheckStrictKeys(const json::Node& n) {
  if (auto r = CheckKeys(n, {"Links", "Data"}); !r) return r;
  if (n.kind != json::Node::Kind::kObject) return {};
  for (const auto& m : n.children) {
    if (!json::KeyFoldEqual("Links", m.key) || m.kind != json::Node::Kind::kArray) continue;
    for (const auto& l : m.children) {
      if (auto r = CheckKeys(l, {"Name", "Hash", "Size"}); !r) return r;
    }
  }
  return {};
}

Result<std::shared_ptr<ipld::ProtoNode>> deserializeNode(const NodeRecord& rec,
                                                         const std::string& dataEnc) {
  auto n = std::make_shared<ipld::ProtoNode>();
  if (dataEnc == "text") {
    n->SetData(platform::ToBytes(rec.Data));
  } else if (dataEnc == "base64") {
    auto d = platform::encoding::Base64Decode(rec.Data);
    if (!d) return std::unexpected(d.error());
    n->SetData(std::move(*d));
  } else {
    return platform::Err("unknown data field encoding");
  }
  std::vector<ipld::Link> links;
  for (const auto& l : rec.Links) {
    auto c = platform::cid::Decode(l.Hash);
    if (!c) return std::unexpected(c.error());
    links.push_back(ipld::Link{l.Name, l.Size, *c});
  }
  n->SetLinks(std::move(links));
  return n;
}

Result<std::string> ReadLimited(platform::http::BodyReader& r, size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) {
      // Decoding a cut node would store something the caller never sent.
      return platform::Err("object input is larger than the limit of " + std::to_string(limit) +
                           " bytes");
    }
  }
}

Result<std::shared_ptr<ipld::ProtoNode>> AsProto(const Result<std::shared_ptr<ipld::Node>>& n) {
  if (!n) return std::unexpected(n.error());
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*n);
  if (!pn) return platform::Err(ipld::ErrNotProtobuf());
  return pn;
}

// The edits of AddLink and RmLink: new and changed nodes are kept in memory until the edit is
// done, then the new root and what it links to among them are stored.
class Editor {
 public:
  Editor(const Context& ctx, std::shared_ptr<bs::DAGService> src) : ctx_(ctx), src_(std::move(src)) {}

  Result<std::shared_ptr<ipld::ProtoNode>> InsertNodeAtPath(
      std::shared_ptr<ipld::ProtoNode> root, const std::vector<std::string>& path, size_t at,
      const std::shared_ptr<ipld::Node>& child, bool create) {
    if (path.size() - at == 1) {
      if (path[at].empty()) return platform::Err("cannot create link with no name");
      put(child);
      tmp_.erase(root->Cid());
      (void)root->RemoveNodeLink(path[at]);
      if (auto r = root->AddNodeLink(path[at], *child); !r) return std::unexpected(r.error());
      put(root);
      return root;
    }
    std::shared_ptr<ipld::ProtoNode> nd;
    auto lnk = root->GetNodeLink(path[at]);
    if (!lnk) {
      if (!create || !lnk.error().Is(ipld::ErrLinkNotFound())) return std::unexpected(lnk.error());
      nd = platform::unixfs::EmptyDirNode();
    } else {
      auto got = get(lnk->Cid);
      if (!got) return std::unexpected(got.error());
      nd = (*got)->CopyProto();
    }
    auto changed = InsertNodeAtPath(nd, path, at + 1, child, create);
    if (!changed) return changed;
    tmp_.erase(root->Cid());
    (void)root->RemoveNodeLink(path[at]);
    if (auto r = root->AddNodeLink(path[at], **changed); !r) return std::unexpected(r.error());
    put(root);
    return root;
  }

  Result<std::shared_ptr<ipld::ProtoNode>> RmLink(std::shared_ptr<ipld::ProtoNode> root,
                                                  const std::vector<std::string>& path,
                                                  size_t at) {
    if (path.size() - at == 1) {
      if (auto r = root->RemoveNodeLink(path[at]); !r) return std::unexpected(r.error());
      put(root);
      return root;
    }
    auto lnk = root->GetNodeLink(path[at]);
    if (!lnk) return std::unexpected(lnk.error());
    auto got = get(lnk->Cid);
    if (!got) return std::unexpected(got.error());
    auto changed = RmLink((*got)->CopyProto(), path, at + 1);
    if (!changed) return changed;
    tmp_.erase(root->Cid());
    (void)root->RemoveNodeLink(path[at]);
    if (auto r = root->AddNodeLink(path[at], **changed); !r) return std::unexpected(r.error());
    put(root);
    return root;
  }

  // Stores the root and, below it, every node this edit made.
  Result<void> Finalize(const ipld::Node& root) {
    if (auto r = src_->Add(ctx_, *root.Copy()); !r) return r;
    for (const auto& l : root.Links()) {
      auto it = tmp_.find(l.Cid);
      if (it == tmp_.end()) continue;
      if (auto r = Finalize(*it->second); !r) return r;
    }
    return {};
  }

 private:
  void put(const std::shared_ptr<ipld::Node>& n) { tmp_[n->Cid()] = n->Copy(); }
  Result<std::shared_ptr<ipld::ProtoNode>> get(const Cid& c) {
    if (auto it = tmp_.find(c); it != tmp_.end()) {
      auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(it->second);
      if (!pn) return platform::Err(ipld::ErrNotProtobuf());
      return pn;
    }
    return AsProto(src_->Get(ctx_, c));
  }

  Context ctx_;
  std::shared_ptr<bs::DAGService> src_;
  std::unordered_map<Cid, std::shared_ptr<ipld::Node>> tmp_;
};

std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) {
      parts.push_back(name.substr(i));
      return parts;
    }
    parts.push_back(name.substr(i, j - i));
    i = j + 1;
  }
}

struct Change {
  int Type = 0;
  std::string Path;
  Cid Before, After;
};

std::vector<Change> getChange(const ipld::Node& a, const ipld::Node& b) {
  if (a.Cid() == b.Cid()) return {};
  return {Change{2, "", a.Cid(), b.Cid()}};
}

Result<std::vector<Change>> DiffNodes(const Context& ctx, bs::DAGService& ds,
                                      const std::shared_ptr<ipld::Node>& a,
                                      const std::shared_ptr<ipld::Node>& b) {
  if (a->Links().empty() && b->Links().empty()) return getChange(*a, *b);
  auto pa = std::dynamic_pointer_cast<ipld::ProtoNode>(a);
  auto pb = std::dynamic_pointer_cast<ipld::ProtoNode>(b);
  if (!pa || !pb) return getChange(*a, *b);
  auto cleanA = pa->CopyProto();
  auto cleanB = pb->CopyProto();
  std::vector<Change> out;
  for (const auto& la : a->Links()) {
    auto lb = pb->GetNodeLink(la.Name);
    if (!lb) continue;
    if (lb->Cid != la.Cid) {
      auto an = ds.Get(ctx, la.Cid);
      if (!an) return std::unexpected(an.error());
      auto bn = ds.Get(ctx, lb->Cid);
      if (!bn) return std::unexpected(bn.error());
      auto sub = DiffNodes(ctx, ds, *an, *bn);
      if (!sub) return sub;
      for (auto& c : *sub) {
        c.Path = c.Path.empty() ? la.Name : la.Name + "/" + c.Path;
        out.push_back(std::move(c));
      }
    }
    (void)cleanA->RemoveNodeLink(la.Name);
    (void)cleanB->RemoveNodeLink(la.Name);
  }
  for (const auto& l : cleanA->Links()) out.push_back(Change{1, l.Name, l.Cid, Cid()});
  for (const auto& l : cleanB->Links()) out.push_back(Change{0, l.Name, Cid(), l.Cid});
  return out;
}

}  // namespace

Result<std::shared_ptr<ipld::ProtoNode>> ObjectAPI::New(const Context& ctx,
                                                        const std::string& type) const {
  std::shared_ptr<ipld::ProtoNode> n;
  if (type == "empty") {
    n = std::make_shared<ipld::ProtoNode>();
  } else if (type == "unixfs-dir") {
    n = platform::unixfs::EmptyDirNode();
  } else {
    return platform::Err("unknown node type: " + type);
  }
  if (auto r = api_.dag->Add(ctx, *n); !r) return std::unexpected(r.error());
  return n;
}

Result<ResolvedPath> ObjectAPI::Put(const Context& ctx, platform::http::BodyReader& r,
                                    httpapi::ObjectPutSettings s) const {
  auto data = ReadLimited(r, kObjectInputLimit);
  if (!data) return std::unexpected(data.error());
  std::shared_ptr<ipld::ProtoNode> n;
  if (s.InputEnc == "json") {
    std::string_view first = FirstJsonValue(*data);
    auto tree = json::Parse(first);
    if (!tree) return std::unexpected(tree.error());
    if (auto k = CheckStrictKeys(*tree); !k) return std::unexpected(k.error());
    NodeRecord rec;
    if (auto u = json::Unmarshal(first, rec); !u) return std::unexpected(u.error());
    auto d = deserializeNode(rec, s.DataType);
    if (!d) return std::unexpected(d.error());
    n = *d;
  } else if (s.InputEnc == "xml") {
    size_t consumed = 0;
    std::string asJson;
    auto scan = cmds::detail::ParseXmlElement(
        *data, R"({"Links":[{"Name":"","Hash":"","Size":0}],"Data":""})", consumed, asJson);
    if (!scan) return std::unexpected(scan.error());
    if (*scan != cmds::detail::XmlScan::kComplete) return platform::Err("unexpected EOF");
    NodeRecord rec;
    if (auto u = json::Unmarshal(asJson, rec); !u) return std::unexpected(u.error());
    auto d = deserializeNode(rec, s.DataType);
    if (!d) return std::unexpected(d.error());
    n = *d;
  } else if (s.InputEnc == "protobuf") {
    auto d = ipld::ProtoNode::Decode(platform::ToBytes(*data));
    if (!d) return platform::Err("incorrectly formatted merkledag node: " + d.error().Text());
    n = *d;
  } else {
    return platform::Err("unknown object encoding");
  }
  std::optional<bs::GCLocker::Unlocker> lock;
  if (s.Pin) lock.emplace(api_.gcLocker->PinLock());
  if (auto a = api_.dag->Add(ctx, *n); !a) return std::unexpected(a.error());
  if (s.Pin) {
    api_.pinning->PinWithMode(n->Cid(), pinner::Mode::Recursive);
    if (auto f = api_.pinning->Flush(ctx); !f) return std::unexpected(f.error());
  }
  return httpapi::IpfsPath(n->Cid());
}

Result<std::shared_ptr<ipld::Node>> ObjectAPI::Get(const Context& ctx, const Path& p) const {
  return api_.ResolveNode(ctx, p);
}

Result<Bytes> ObjectAPI::Data(const Context& ctx, const Path& p) const {
  auto pn = AsProto(api_.ResolveNode(ctx, p));
  if (!pn) return std::unexpected(pn.error());
  auto d = (*pn)->Data();
  return Bytes(d.begin(), d.end());
}

Result<std::vector<ipld::Link>> ObjectAPI::Links(const Context& ctx, const Path& p) const {
  auto n = api_.ResolveNode(ctx, p);
  if (!n) return std::unexpected(n.error());
  return (*n)->Links();
}

Result<ObjectStat> ObjectAPI::Stat(const Context& ctx, const Path& p) const {
  auto n = api_.ResolveNode(ctx, p);
  if (!n) return std::unexpected(n.error());
  auto st = (*n)->Stat();
  if (!st) return std::unexpected(st.error());
  ObjectStat out{(*n)->Cid(), st->NumLinks, st->BlockSize, st->LinksSize, st->DataSize,
                 st->CumulativeSize};
  if (std::dynamic_pointer_cast<ipld::RawNode>(*n)) {
    out.NumLinks = out.BlockSize = out.LinksSize = 0;
  }
  return out;
}

Result<ResolvedPath> ObjectAPI::AddLink(const Context& ctx, const Path& base,
                                        const std::string& name, const Path& child,
                                        bool create) const {
  auto bn = api_.ResolveNode(ctx, base);
  if (!bn) return std::unexpected(bn.error());
  auto cn = api_.ResolveNode(ctx, child);
  if (!cn) return std::unexpected(cn.error());
  auto pb = AsProto(*bn);
  if (!pb) return std::unexpected(pb.error());
  Editor e(ctx, api_.dag);
  auto root = e.InsertNodeAtPath((*pb)->CopyProto(), SplitName(name), 0, *cn, create);
  if (!root) return std::unexpected(root.error());
  if (auto r = e.Finalize(**root); !r) return std::unexpected(r.error());
  return httpapi::IpfsPath((*root)->Cid());
}

Result<ResolvedPath> ObjectAPI::RmLink(const Context& ctx, const Path& base,
                                       const std::string& name) const {
  auto pb = AsProto(api_.ResolveNode(ctx, base));
  if (!pb) return std::unexpected(pb.error());
  Editor e(ctx, api_.dag);
  auto root = e.RmLink((*pb)->CopyProto(), SplitName(name), 0);
  if (!root) return std::unexpected(root.error());
  if (auto r = e.Finalize(**root); !r) return std::unexpected(r.error());
  return httpapi::IpfsPath((*root)->Cid());
}

Result<ResolvedPath> ObjectAPI::patchData(const Context& ctx, const Path& p,
                                          platform::http::BodyReader& r, bool append) const {
  auto pb = AsProto(api_.ResolveNode(ctx, p));
  if (!pb) return std::unexpected(pb.error());
  auto all = r.ReadAll();
  if (!all) return std::unexpected(all.error());
  auto n = (*pb)->CopyProto();
  Bytes data;
  if (append) {
    auto d = n->Data();
    data.assign(d.begin(), d.end());
  }
  data.insert(data.end(), all->begin(), all->end());
  // An empty byte field is the same node as none: keep the node as it was then.
  if (!data.empty() || n->HasData()) n->SetData(std::move(data));
  if (auto a = api_.dag->Add(ctx, *n); !a) return std::unexpected(a.error());
  return httpapi::IpfsPath(n->Cid());
}

Result<ResolvedPath> ObjectAPI::AppendData(const Context& ctx, const Path& p,
                                           platform::http::BodyReader& r) const {
  return patchData(ctx, p, r, true);
}

Result<ResolvedPath> ObjectAPI::SetData(const Context& ctx, const Path& p,
                                        platform::http::BodyReader& r) const {
  return patchData(ctx, p, r, false);
}

Result<std::vector<httpapi::ObjectChange>> ObjectAPI::Diff(const Context& ctx, const Path& before,
                                                           const Path& after) const {
  auto a = api_.ResolveNode(ctx, before);
  if (!a) return std::unexpected(a.error());
  auto b = api_.ResolveNode(ctx, after);
  if (!b) return std::unexpected(b.error());
  auto changes = DiffNodes(ctx, *api_.dag, *a, *b);
  if (!changes) return std::unexpected(changes.error());
  std::vector<httpapi::ObjectChange> out;
  for (const auto& c : *changes) {
    httpapi::ObjectChange oc;
    oc.Type = c.Type;
    oc.Path = c.Path;
    if (c.Before.Defined()) oc.Before = httpapi::IpfsPath(c.Before);
    if (c.After.Defined()) oc.After = httpapi::IpfsPath(c.After);
    out.push_back(std::move(oc));
  }
  return out;
}

}  // namespace ipfs::core::coreapi
