// The object and pin views and the client's path resolution.
#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"
#include "ipfs/httpapi/views.h"
#include "platform/unixfs/data.h"

namespace ipfs::httpapi {

using platform::Error;
namespace json = platform::json;
using platform::ipld::ProtoNode;

namespace {

// A CID in link form: {"/": text}, or null for none.
struct LinkCid {
  std::optional<std::string> text;
  platform::Result<void> UnmarshalJSON(std::string_view s) {
    if (s == "null") {
      text.reset();
      return {};
    }
    struct Obj {
      std::string slash;
      static constexpr auto JsonFields() { return json::Fields("cid.Cid", json::Field("/", &Obj::slash)); }
    } o;
    if (auto r = json::Unmarshal(s, o); !r) return r;
    text = o.slash;
    return {};
  }
  platform::Result<std::string> MarshalJSON() const {
    return text ? "{\"/\":\"" + *text + "\"}" : std::string("null");
  }
};

struct ObjectOut {
  std::string Hash;
  static constexpr auto JsonFields() { return json::Fields("httpapi.objectOut", json::Field("Hash", &ObjectOut::Hash)); }
};

struct LinkReply {
  std::string Name, Hash;
  uint64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.link", json::Field("Name", &LinkReply::Name),
                        json::Field("Hash", &LinkReply::Hash), json::Field("Size", &LinkReply::Size));
  }
};
struct LinksReply {
  std::vector<LinkReply> Links;
  static constexpr auto JsonFields() { return json::Fields("httpapi.links", json::Field("Links", &LinksReply::Links)); }
};

struct StatReply {
  std::string Hash;
  int64_t NumLinks = 0, BlockSize = 0, LinksSize = 0, DataSize = 0, CumulativeSize = 0;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.objectStat", json::Field("Hash", &StatReply::Hash),
                        json::Field("NumLinks", &StatReply::NumLinks),
                        json::Field("BlockSize", &StatReply::BlockSize),
                        json::Field("LinksSize", &StatReply::LinksSize),
                        json::Field("DataSize", &StatReply::DataSize),
                        json::Field("CumulativeSize", &StatReply::CumulativeSize));
  }
};

struct ChangeReply {
  int Type = 0;
  std::string Path;
  LinkCid Before, After;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.change", json::Field("Type", &ChangeReply::Type),
                        json::Field("Path", &ChangeReply::Path),
                        json::Field("Before", &ChangeReply::Before),
                        json::Field("After", &ChangeReply::After));
  }
};
struct DiffReply {
  std::vector<ChangeReply> Changes;
  static constexpr auto JsonFields() { return json::Fields("httpapi.diff", json::Field("Changes", &DiffReply::Changes)); }
};

struct PinType {
  std::string Type;
  static constexpr auto JsonFields() { return json::Fields("httpapi.pinRefKeyObject", json::Field("Type", &PinType::Type)); }
};
struct PinLsReply {
  std::map<std::string, PinType> Keys;
  static constexpr auto JsonFields() { return json::Fields("httpapi.pinRefKeyList", json::Field("Keys", &PinLsReply::Keys)); }
};

struct BadNodeReply {
  std::string Cid, Err;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.badNode", json::Field("Cid", &BadNodeReply::Cid), json::Field("Err", &BadNodeReply::Err));
  }
};
struct VerifyReply {
  std::string Cid;
  bool Ok = false;
  std::vector<BadNodeReply> BadNodes;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.pinVerify", json::Field("Cid", &VerifyReply::Cid),
                        json::Field("Ok", &VerifyReply::Ok), json::Field("BadNodes", &VerifyReply::BadNodes));
  }
};

struct DagResolveReply {
  LinkCid Cid;
  std::string RemPath;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.dagResolve", json::Field("Cid", &DagResolveReply::Cid),
                        json::Field("RemPath", &DagResolveReply::RemPath));
  }
};

Result<ResolvedPath> NewObject(RequestBuilder& b, const Context& ctx) {
  ObjectOut out;
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  auto c = platform::cid::Decode(out.Hash);
  if (!c) return std::unexpected(c.error());
  return IpfsPath(*c);
}

}  // namespace

// ---- object view ----

Result<std::shared_ptr<ProtoNode>> ObjectAPI::New(const std::string& type) const {
  if (type == "empty") return std::make_shared<ProtoNode>();
  if (type == "unixfs-dir") return ProtoNode::WithData(platform::unixfs::FolderPBData());
  return std::unexpected(Error("unknown object type: " + type));
}

Result<ResolvedPath> ObjectAPI::Put(const Context& ctx, std::shared_ptr<platform::http::BodyReader> r,
                                    ObjectPutSettings s) const {
  auto b = api_.Request("object/put");
  b.Option("inputenc", cmds::Value(s.InputEnc))
      .Option("datafieldenc", cmds::Value(s.DataType))
      .Option("pin", cmds::Value(s.Pin))
      .FileBody(std::move(r));
  return NewObject(b, ctx);
}

Result<std::shared_ptr<ProtoNode>> ObjectAPI::Get(const Context& ctx, const Path& p) const {
  auto data = BlockAPI(api_).Get(ctx, p);
  if (!data) return std::unexpected(data.error());
  return ProtoNode::Decode(*data);
}

Result<platform::Bytes> ObjectAPI::Data(const Context& ctx, const Path& p) const {
  auto res = api_.Request("object/data", {p.String()}).Send(ctx);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return std::unexpected(res->Error->ToError());
  auto all = res->Output->ReadAll();
  (void)res->Close();
  if (!all) return std::unexpected(all.error());
  return platform::ToBytes(*all);
}

Result<std::vector<platform::ipld::Link>> ObjectAPI::Links(const Context& ctx, const Path& p) const {
  LinksReply out;
  if (auto r = api_.Request("object/links", {p.String()}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  std::vector<platform::ipld::Link> links;
  for (const auto& l : out.Links) {
    auto c = platform::cid::Decode(l.Hash);
    if (!c) return std::unexpected(c.error());
    links.push_back(platform::ipld::Link{l.Name, l.Size, *c});
  }
  return links;
}

Result<platform::ipld::NodeStat> ObjectAPI::Stat(const Context& ctx, const Path& p, Cid* cid) const {
  StatReply out;
  if (auto r = api_.Request("object/stat", {p.String()}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  auto c = platform::cid::Decode(out.Hash);
  if (!c) return std::unexpected(c.error());
  if (cid) *cid = *c;
  return platform::ipld::NodeStat{out.Hash, out.NumLinks, out.BlockSize, out.LinksSize,
                                  out.DataSize, out.CumulativeSize};
}

Result<ResolvedPath> ObjectAPI::AddLink(const Context& ctx, const Path& base, const std::string& name,
                                        const Path& child, bool create) const {
  auto b = api_.Request("object/patch/add-link", {base.String(), name, child.String()});
  b.Option("create", cmds::Value(create));
  return NewObject(b, ctx);
}

Result<ResolvedPath> ObjectAPI::RmLink(const Context& ctx, const Path& base,
                                       const std::string& name) const {
  auto b = api_.Request("object/patch/rm-link", {base.String(), name});
  return NewObject(b, ctx);
}

Result<ResolvedPath> ObjectAPI::AppendData(const Context& ctx, const Path& p,
                                           std::shared_ptr<platform::http::BodyReader> r) const {
  auto b = api_.Request("object/patch/append-data", {p.String()});
  b.FileBody(std::move(r));
  return NewObject(b, ctx);
}

Result<ResolvedPath> ObjectAPI::SetData(const Context& ctx, const Path& p,
                                        std::shared_ptr<platform::http::BodyReader> r) const {
  auto b = api_.Request("object/patch/set-data", {p.String()});
  b.FileBody(std::move(r));
  return NewObject(b, ctx);
}

Result<std::vector<ObjectChange>> ObjectAPI::Diff(const Context& ctx, const Path& a,
                                                  const Path& b) const {
  DiffReply out;
  if (auto r = api_.Request("object/diff", {a.String(), b.String()}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  std::vector<ObjectChange> changes;
  for (const auto& ch : out.Changes) {
    ObjectChange c{ch.Type, ch.Path, std::nullopt, std::nullopt};
    for (auto [from, to] : {std::pair{&ch.Before, &c.Before}, std::pair{&ch.After, &c.After}}) {
      if (!from->text) continue;
      auto id = platform::cid::Decode(*from->text);
      if (!id) return std::unexpected(id.error());
      *to = IpfsPath(*id);
    }
    changes.push_back(std::move(c));
  }
  return changes;
}

// ---- pin view ----

Result<void> PinAPI::Add(const Context& ctx, const Path& p, bool recursive) const {
  auto b = api_.Request("pin/add", {p.String()});
  b.Option("recursive", cmds::Value(recursive));
  return b.Exec(ctx);
}

Result<std::vector<Pin>> PinAPI::Ls(const Context& ctx, const std::string& type) const {
  PinLsReply out;
  auto b = api_.Request("pin/ls");
  b.Option("type", cmds::Value(type));
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  std::vector<Pin> pins;
  for (const auto& [k, v] : out.Keys) {
    auto c = platform::cid::Decode(k);
    if (!c) return std::unexpected(c.error());
    pins.push_back(Pin{IpldPath(*c), v.Type});
  }
  return pins;
}

Result<void> PinAPI::Rm(const Context& ctx, const Path& p, bool recursive) const {
  auto b = api_.Request("pin/rm", {p.String()});
  b.Option("recursive", cmds::Value(recursive));
  return b.Exec(ctx);
}

Result<void> PinAPI::Update(const Context& ctx, const Path& from, const Path& to, bool unpin) const {
  auto b = api_.Request("pin/update", {from.String(), to.String()});
  b.Option("unpin", cmds::Value(unpin));
  return b.Exec(ctx);
}

Result<cc::Chan<PinVerifyRes>> PinAPI::Verify(const Context& ctx) const {
  auto b = api_.Request("pin/verify");
  b.Option("verbose", cmds::Value(true));
  auto stream = OpenStream(b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto ch = cc::Chan<PinVerifyRes>::Make();
  api_.Go("ipfs-pin-verify", [ch, ctx, st = std::move(*stream)] {
    for (;;) {
      VerifyReply v;
      auto more = st->Next(v);
      if (!more || !*more) break;
      PinVerifyRes res{v.Ok, {}};
      for (const auto& bn : v.BadNodes) {
        BadNode n;
        auto c = platform::cid::Decode(bn.Cid);
        if (!c) {
          n.err = c.error();
        } else {
          n.cid = *c;
          if (!bn.Err.empty()) n.err = Error(bn.Err);
        }
        res.badNodes.push_back(std::move(n));
      }
      if (!Deliver(ch, std::move(res), ctx)) break;
    }
    ch.Close();
    (void)st->Close();
  });
  return ch;
}

// ---- path resolution ----

Result<ResolvedPath> ResolvePath(const HttpApi& api, const Context& ctx, const Path& given) {
  Path p = given;
  if (p.Namespace() == "ipns") {
    auto r = NameAPI(api).Resolve(ctx, p.String());
    if (!r) return std::unexpected(r.error());
    p = *r;
  }
  DagResolveReply out;
  if (auto r = api.Request("dag/resolve", {p.String()}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  auto c = platform::cid::Decode(out.Cid.text.value_or(""));
  if (!c) return std::unexpected(c.error());
  ResolvedPath res;
  res.text = "/" + p.Namespace() + "/" + c->String() + "/" + out.RemPath;
  if (auto v = res.IsValid(); !v) return std::unexpected(v.error());
  const std::string ns = p.Namespace();
  const size_t start = ns.size() + 2;
  auto end = p.text.find('/', start);
  auto root = platform::cid::Decode(
      p.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
  if (!root) return std::unexpected(root.error());
  res.cid = *c;
  res.root = *root;
  res.remainder = out.RemPath;
  return res;
}

Result<std::shared_ptr<platform::ipld::Node>> ResolveNode(const HttpApi& api, const Context& ctx,
                                                          const Path& p) {
  auto r = ResolvePath(api, ctx, p);
  if (!r) return std::unexpected(r.error());
  return HttpDagServ(api).Get(ctx, r->cid);
}

}  // namespace ipfs::httpapi
