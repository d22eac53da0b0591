#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/keystore/keystore.h"
#include "ipfs/namesys/publisher.h"
#include "p2p/core/crypto/key.h"
#include "platform/concurrency/select.h"

namespace ipfs::core::coreapi {

using platform::Err;
namespace crypto = p2p::core::crypto;

NameAPI CoreAPI::Name() const { return NameAPI(*this); }

namespace {

// The key `name` stands for: "self" (the node's key), a keystore name, or the keystore key whose
// peer ID text is `name`.
Result<crypto::PrivKeyPtr> keylookup(const crypto::PrivKeyPtr& self, keystore::Keystore& ks,
                                     const std::string& name) {
  if (name == "self") return self;
  auto k = ks.Get(name);
  if (k) return k;
  if (!k.error().Is(keystore::ErrNoSuchKey())) return std::unexpected(k.error());
  auto names = ks.List();
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    auto key = ks.Get(n);
    if (!key) return std::unexpected(key.error());
    auto id = p2p::core::peer::IDFromPublicKey(*(*key)->GetPublic());
    if (!id) return std::unexpected(id.error());
    if (id->String() == name) return key;
  }
  return Err("no key by the given name or PeerID was found");
}

}  // namespace

Result<std::shared_ptr<namesys::NameSystem>> NameAPI::nameSystem(bool cache) const {
  const auto& nd = api_.Node();
  if (!nd) return Err("cannot use the name system without a node");
  if (cache && !api_.Settings().Offline && nd->Namesys) return nd->Namesys;
  // An offline view keeps to the repository's datastore; without the cache a fresh name system
  // is made over the same routing.
  auto routing = api_.routing ? api_.routing : nd->Values;
  if (!routing) return Err(ErrOffline());
  int cacheSize = 0;
  if (cache) {
    auto cfg = api_.repo->Config();
    if (!cfg) return std::unexpected(cfg.error());
    cacheSize = static_cast<int>((*cfg)->Ipns.ResolveCacheSize);
    if (cacheSize == 0) cacheSize = 128;
    if (cacheSize < 0) return Err("cannot specify negative resolve cache size");
  }
  return namesys::NewNameSystem(routing, api_.repo->Datastore(), cacheSize);
}

Result<IpnsEntry> NameAPI::Publish(const Context& ctx, const std::string& path,
                                   NamePublishSettings s) const {
  if (auto r = api_.checkPublishAllowed(); !r) return std::unexpected(r.error());
  if (auto r = api_.checkOnline(s.AllowOffline); !r) return std::unexpected(r.error());
  auto parsed = namesys::ParsePath(path);
  if (!parsed) return std::unexpected(parsed.error());
  if (!api_.repo) return Err("no repository");
  auto ks = api_.repo->Keystore();
  if (!ks) return Err("no keystore");
  auto k = keylookup(api_.privateKey, *ks, s.Key);
  if (!k) return std::unexpected(k.error());
  Context pctx = ctx;
  if (s.TTL) pctx = cc::WithValue(ctx, namesys::PublishTTLKey(), *s.TTL);
  const auto eol = platform::gotext::Time::Now().Add(s.ValidTime.count());
  auto ns = nameSystem(true);
  if (!ns) return std::unexpected(ns.error());
  if (auto r = (*ns)->PublishWithEOL(pctx, **k, *parsed, eol); !r) return std::unexpected(r.error());
  auto id = p2p::core::peer::IDFromPrivateKey(**k);
  if (!id) return std::unexpected(id.error());
  return IpnsEntry{id->String(), path};
}

Result<std::unique_ptr<NameSearchStream>> NameAPI::Search(const Context& ctx, const std::string& name,
                                                          NameResolveSettings s) const {
  auto ns = nameSystem(s.Cache);
  if (!ns) return std::unexpected(ns.error());
  const std::string full = name.rfind("/ipns/", 0) == 0 ? name : "/ipns/" + name;
  auto [c, cancel] = cc::WithCancel(ctx);
  auto out = cc::Chan<IpnsResult>::Make(0);
  cc::Thread t("coreapi-name-search", [c = c, ns = *ns, full, opts = s.ResolveOpts, out] {
    auto results = ns->ResolveAsync(c, full, opts);
    for (;;) {
      auto r = results.Recv();
      if (!r.ok) break;
      bool sent = false;
      cc::Select().Send(out, IpnsResult{r.value.Path, r.value.Err}, [&] { sent = true; }).Done(c).Run();
      if (!sent) break;
    }
    out.Close();
  });
  return std::make_unique<NameSearchStream>(out, cancel, std::move(t));
}

std::pair<std::string, std::optional<Error>> NameAPI::Resolve(const Context& ctx,
                                                              const std::string& name,
                                                              NameResolveSettings s) const {
  auto stream = Search(ctx, name, std::move(s));
  if (!stream) return {"", stream.error()};
  std::string path;
  std::optional<Error> err = namesys::ErrResolveFailed();
  for (;;) {
    auto r = (*stream)->Results().Recv();
    if (!r.ok) break;
    path = r.value.Path;
    err = r.value.Err;
    if (err) break;
  }
  // Dropping the stream ends the search, also when it stopped at a failure.
  return {path, err};
}

}  // namespace ipfs::core::coreapi
