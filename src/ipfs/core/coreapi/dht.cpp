#include "ipfs/core/coreapi/dht.h"

#include <set>

#include "platform/blockstore/blockservice.h"

namespace ipfs::core::coreapi {

namespace peer = p2p::core::peer;

const Error& ErrOfflineRouting() {
  static const auto* e = new Error("routing system in offline mode");
  return *e;
}

DhtAPI CoreAPI::Dht() const { return DhtAPI(*this); }

Result<p2p::core::routing::Routing*> DhtAPI::routing() const {
  if (auto r = api_.checkOnline(false); !r) return std::unexpected(r.error());
  if (!api_.net.Routing) return platform::Err(ErrOfflineRouting());
  return api_.net.Routing.get();
}

Result<peer::AddrInfo> DhtAPI::FindPeer(const Context& ctx, const peer::ID& p) const {
  auto r = routing();
  if (!r) return std::unexpected(r.error());
  return (*r)->FindPeer(ctx, p);
}

Result<cc::Chan<peer::AddrInfo>> DhtAPI::FindProviders(const Context& ctx, const Path& p,
                                                       int numProviders) const {
  if (auto r = api_.checkOnline(false); !r) return std::unexpected(r.error());
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  if (numProviders < 1) return platform::Err("number of providers must be greater than 0");
  if (!api_.net.Routing) {
    auto closed = cc::Chan<peer::AddrInfo>::Make(0);
    closed.Close();
    return closed;
  }
  return api_.net.Routing->FindProvidersAsync(ctx, rp->cid, numProviders);
}

Result<void> DhtAPI::Provide(const Context& ctx, const Path& p, bool recursive) const {
  auto r = routing();
  if (!r) return std::unexpected(r.error());
  auto rp = api_.ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto has = api_.blockstore->Has(rp->cid);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    return platform::Err("block " + rp->cid.String() + " not found locally, cannot provide");
  }
  if (!recursive) return (*r)->Provide(ctx, rp->cid, true);

  // Only what is stored here is walked: announcing must never start fetching.
  auto local = std::make_shared<bs::BlockService>(api_.blockstore,
                                                  std::make_shared<OfflineExchange>(api_.blockstore));
  bs::DAGService dag(local);
  std::set<Cid> seen;
  std::vector<Cid> stack{rp->cid};
  while (!stack.empty()) {
    if (ctx.Err()) return std::unexpected(*ctx.Err());
    Cid c = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(c).second) continue;
    if (auto a = (*r)->Provide(ctx, c, true); !a) return a;
    auto n = dag.Get(ctx, c);
    if (!n) return std::unexpected(n.error());
    auto links = (*n)->Links();
    // Pushed in reverse so the first link is walked first.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (!seen.count(it->Cid)) stack.push_back(it->Cid);
    }
  }
  return {};
}

}  // namespace ipfs::core::coreapi
