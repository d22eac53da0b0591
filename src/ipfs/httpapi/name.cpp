// The name and key views: IPNS publishing and resolution, the node's keys.
#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"
#include "ipfs/httpapi/views.h"
#include "platform/gotext/duration.h"

namespace ipfs::httpapi {

using platform::Error;
namespace json = platform::json;
namespace peer = p2p::core::peer;

namespace {

struct EntryReply {
  std::string Name, Value;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.ipnsEntry", json::Field("Name", &EntryReply::Name),
                        json::Field("Value", &EntryReply::Value));
  }
};

struct PathReply {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields("httpapi.resolveOutput", json::Field("Path", &PathReply::Path)); }
};

struct KeyReply {
  std::string Name, Id;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.keyOutput", json::Field("Name", &KeyReply::Name), json::Field("Id", &KeyReply::Id));
  }
};
struct KeysReply {
  std::vector<KeyReply> Keys;
  static constexpr auto JsonFields() { return json::Fields("httpapi.keys", json::Field("Keys", &KeysReply::Keys)); }
};
struct RenameReply {
  std::string Was, Now, Id;
  bool Overwrite = false;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.renameOutput", json::Field("Was", &RenameReply::Was),
                        json::Field("Now", &RenameReply::Now), json::Field("Id", &RenameReply::Id),
                        json::Field("Overwrite", &RenameReply::Overwrite));
  }
};
struct IdReply {
  std::string ID;
  static constexpr auto JsonFields() { return json::Fields("httpapi.idOutput", json::Field("ID", &IdReply::ID)); }
};

KeyResult MakeKey(std::string name, std::string id) {
  KeyResult r;
  r.key.JName = std::move(name);
  r.key.Id = std::move(id);
  auto pid = peer::Decode(r.key.Id);
  if (pid) {
    r.key.pid = *pid;
  } else {
    r.err = pid.error();
  }
  return r;
}

Result<RequestBuilder> ResolveRequest(const HttpApi& api, const std::string& name,
                                      const ResolveSettings& s) {
  if (s.Depth != 1 && s.Depth != 32) {
    return std::unexpected(Error("Name.Resolve: depth other than 1 or 32 not supported"));
  }
  auto b = api.Request("name/resolve", {name});
  b.Option("nocache", cmds::Value(!s.Cache))
      .Option("recursive", cmds::Value(s.Depth != 1))
      .Option("dht-record-count", cmds::Value(std::to_string(s.DhtRecordCount)))
      .Option("dht-timeout", cmds::Value(platform::gotext::FormatDuration(s.DhtTimeoutNs)));
  return b;
}

}  // namespace

Result<std::pair<IpnsEntry, std::optional<Error>>> NameAPI::Publish(const Context& ctx, const Path& p,
                                                                   PublishSettings s) const {
  auto b = api_.Request("name/publish", {p.String()});
  b.Option("key", cmds::Value(s.Key))
      .Option("allow-offline", cmds::Value(s.AllowOffline))
      .Option("lifetime", cmds::Value(platform::gotext::FormatDuration(s.ValidTimeNs)))
      .Option("resolve", cmds::Value(false));
  if (s.TTLNs) b.Option("ttl", cmds::Value(platform::gotext::FormatDuration(*s.TTLNs)));
  EntryReply out;
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  IpnsEntry e{out.Name, out.Value, NewPath(out.Value)};
  std::optional<Error> check;
  if (auto v = e.path.IsValid(); !v) check = v.error();
  return std::pair{std::move(e), std::move(check)};
}

Result<Path> NameAPI::Resolve(const Context& ctx, const std::string& name, ResolveSettings s) const {
  auto b = ResolveRequest(api_, name, s);
  if (!b) return std::unexpected(b.error());
  PathReply out;
  if (auto r = b->Exec(ctx, out); !r) return std::unexpected(r.error());
  return NewPath(out.Path);
}

Result<cc::Chan<NameResult>> NameAPI::Search(const Context& ctx, const std::string& name,
                                             ResolveSettings s) const {
  auto b = ResolveRequest(api_, name, s);
  if (!b) return std::unexpected(b.error());
  b->Option("stream", cmds::Value(true));
  auto stream = OpenStream(*b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto ch = cc::Chan<NameResult>::Make();
  api_.Go("ipfs-name-srch", [ch, ctx, st = std::move(*stream)] {
    for (;;) {
      PathReply v;
      auto more = st->Next(v);
      if (more && !*more) break;
      if (!more) {
        (void)Deliver(ch, NameResult{std::nullopt, more.error()}, ctx);
        break;
      }
      (void)Deliver(ch, NameResult{NewPath(v.Path), std::nullopt}, ctx);
    }
    (void)st->Close();
    ch.Close();
  });
  return ch;
}

Result<KeyResult> KeyAPI::Generate(const Context& ctx, const std::string& name,
                                   const std::string& type, int size) const {
  auto b = api_.Request("key/gen", {name});
  b.Option("type", cmds::Value(type)).Option("size", cmds::Value(std::to_string(size)));
  KeyReply out;
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  return MakeKey(out.Name, out.Id);
}

Result<KeyResult> KeyAPI::Rename(const Context& ctx, const std::string& oldName,
                                 const std::string& newName, bool force) const {
  auto b = api_.Request("key/rename", {oldName, newName});
  b.Option("force", cmds::Value(force));
  RenameReply out;
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  auto k = MakeKey(out.Now, out.Id);
  k.overwrite = out.Overwrite;
  return k;
}

Result<std::vector<Key>> KeyAPI::List(const Context& ctx) const {
  KeysReply out;
  if (auto r = api_.Request("key/list").Exec(ctx, out); !r) return std::unexpected(r.error());
  std::vector<Key> keys;
  for (const auto& k : out.Keys) {
    auto r = MakeKey(k.Name, k.Id);
    if (r.err) return std::unexpected(*r.err);
    keys.push_back(std::move(r.key));
  }
  return keys;
}

Result<KeyResult> KeyAPI::Self(const Context& ctx) const {
  IdReply out;
  if (auto r = api_.Request("id").Exec(ctx, out); !r) return std::unexpected(r.error());
  return MakeKey("self", out.ID);
}

Result<KeyResult> KeyAPI::Remove(const Context& ctx, const std::string& name) const {
  KeysReply out;
  if (auto r = api_.Request("key/rm", {name}).Exec(ctx, out); !r) return std::unexpected(r.error());
  if (out.Keys.size() != 1) return std::unexpected(Error("got unexpected number of keys back"));
  return MakeKey(out.Keys[0].Name, out.Keys[0].Id);
}

}  // namespace ipfs::httpapi
