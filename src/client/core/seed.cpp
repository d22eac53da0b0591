#include "client/core/seed.h"

#include <arpa/inet.h>

#include "chain/node/chain_node.h"
#include "client/chain/node.h"
#include "client/ipfs/api/api_client.h"
#include "ipfs/httpapi/api.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/select.h"

namespace client::core {

namespace cc = platform::concurrency;
using platform::Err;
using platform::Result;

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsPort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::stoi(s);
  return v > 0 && v <= 65535;
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A node id goes into the chain's seed list as is: hexadecimal digits only.
bool IsNodeId(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Polls `fn` up to `checks` times, `poll` apart, until it holds; false at once when `ctx` ends.
bool PollUntil(const cc::Context& ctx, const SeedHooks& h, const std::function<bool()>& fn) {
  for (int i = 0; i < h.checks; ++i) {
    if (ctx.Err()) return false;
    if (fn()) return true;
    bool ended = false;
    cc::Select().Timeout(h.poll).Done(ctx, [&] { ended = true; }).Run();
    if (ended) return false;
  }
  return !ctx.Err() && fn();
}

}  // namespace

Result<SeedAddrs> DecodeSeed(const std::string& seed) {
  auto bad = [&] { return Err("invalid seed " + seed); };
  size_t bar1 = seed.find('|');
  if (bar1 == std::string::npos) return bad();
  size_t bar2 = seed.find('|', bar1 + 1);
  if (bar2 == std::string::npos || seed.find('|', bar2 + 1) != std::string::npos) return bad();
  std::string peer = seed.substr(0, bar1);
  std::string middle = seed.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string chainPort = seed.substr(bar2 + 1);
  size_t at = middle.find('@');
  size_t colon = middle.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return bad();
  std::string node = middle.substr(0, at);
  std::string ip = middle.substr(at + 1, colon - at - 1);
  std::string ipfsPort = middle.substr(colon + 1);
  if (!IsNodeId(node) || !IsIPv4(ip) || !IsPort(ipfsPort) || !IsPort(chainPort)) return bad();
  // The peer id becomes part of a multiaddress: it must be a peer id and nothing more.
  auto id = p2p::core::peer::Decode(peer);
  if (!id || id->String() != peer) return bad();
  return SeedAddrs{"/ip4/" + ip + "/udp/" + ipfsPort + "/quic/p2p/" + peer, node + "@" + ip + ":" + chainPort};
}

SeedTask SeedConnector::ST() const {
  cc::ScopedLock l(mu_);
  return st_;
}

void SeedConnector::Set(const std::function<void(SeedTask&)>& fn) {
  cc::ScopedLock l(mu_);
  fn(st_);
}

void SeedConnector::PushSeedTask(const std::string& seed) { PushSeedTask(cc::Background(), seed); }

void SeedConnector::PushSeedTask(const cc::Context& ctx, const std::string& seed) {
  Set([](SeedTask& t) {
    t.StartTime = NowUnix();
    t.EndTime = 0;
    t.Status = 2;
  });
  auto end = [&](int status) {
    Set([status](SeedTask& t) {
      t.Status = status;
      t.EndTime = NowUnix();
    });
  };
  auto addrs = DecodeSeed(seed);
  if (!addrs) return end(-1);

  auto peers = hooks_.ipfs_peer_count();
  if (!peers || *peers == 0) {
    if (!hooks_.replace_bootstrap(addrs->ipfs)) return end(-1);
    bool joined = PollUntil(ctx, hooks_, [&] {
      auto n = hooks_.ipfs_peer_count();
      return n && *n > 0;
    });
    if (!joined) return end(-1);
  }
  if (ctx.Err() || !hooks_.switch_seeds(addrs->chain)) return end(-1);
  bool connected = PollUntil(ctx, hooks_, [&] {
    auto n = hooks_.chain_outbound_peers();
    return n && *n >= 1;
  });
  end(connected ? 1 : -1);
}

SeedHooks NodeSeedHooks(std::shared_ptr<const ipfs::api::ApiClient> ipfs) {
  SeedHooks h;
  h.ipfs_peer_count = [ipfs]() -> Result<size_t> {
    auto p = ipfs->Peers();
    if (!p) return Err(p.error());
    return p->size();
  };
  h.replace_bootstrap = [ipfs](const std::string& addr) -> Result<void> {
    auto ctx = cc::Background();
    if (auto r = ipfs->Http().Request("bootstrap/rm/all").Exec(ctx); !r) return r;
    return ipfs->Http().Request("bootstrap/add", {addr}).Exec(ctx);
  };
  h.switch_seeds = [](const std::string& addr) { return client::chain::SwitchSeeds(addr); };
  h.chain_outbound_peers = []() -> Result<int> {
    auto st = client::chain::GetRunStatus();
    if (!st) return Err(st.error());
    return st->OutCoons;
  };
  return h;
}

Result<std::string> LocalNodeInfo() { return std::string(); }

}  // namespace client::core
