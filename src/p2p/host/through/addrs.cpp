#include "p2p/host/through/addrs.h"

#include <algorithm>
#include <map>
#include <set>

#include "multiaddr/net/classes.h"
#include "multiaddr/protocol.h"

namespace p2p::host::through {

using multiaddr::Multiaddr;

bool isThroughAddr(const Multiaddr& a) {
  bool found = false;
  multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
    found = c.Protocol().Code == multiaddr::P_THROUGH;
    return !found;
  });
  return found;
}

bool isDNSAddr(const Multiaddr& a) {
  auto [first, rest] = multiaddr::SplitFirst(a);
  if (!first) return false;
  const int code = first->Protocol().Code;
  return code == multiaddr::P_DNS4 || code == multiaddr::P_DNS6 || code == multiaddr::P_DNSADDR;
}

std::vector<Multiaddr> Filter(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs)
    if (!isThroughAddr(a)) out.push_back(a);
  return out;
}

std::pair<std::string, int> addrKeyAndPort(const Multiaddr& a) {
  std::string key;
  int port = 0;
  multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
    const int code = c.Protocol().Code;
    if (code == multiaddr::P_TCP || code == multiaddr::P_UDP) {
      platform::ByteView raw = c.RawValue();
      port = raw.size() >= 2 ? (int(raw[0]) << 8 | int(raw[1])) : 0;
      key += "/" + c.Protocol().Name;
    } else {
      std::string v = c.Value();
      key += "/" + (v.empty() ? c.Protocol().Name : v);
    }
    return true;
  });
  return {key, port};
}

bool hasAddrsplosion(const std::vector<Multiaddr>& addrs) {
  std::map<std::string, int> seen;
  for (const auto& a : addrs) {
    auto [key, port] = addrKeyAndPort(a);
    auto it = seen.find(key);
    if (it != seen.end() && it->second != port) return true;
    seen[key] = port;
  }
  return false;
}

std::vector<Multiaddr> sanitizeAddrsplodedSet(const std::vector<Multiaddr>& pub, const std::vector<Multiaddr>& priv) {
  std::set<int> privPorts;
  for (const auto& a : priv) privPorts.insert(addrKeyAndPort(a).second);
  // Groups in the order their keys first appear, so the result is the same on every call.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<int, Multiaddr>>> groups;
  for (const auto& a : pub) {
    auto [key, port] = addrKeyAndPort(a);
    if (!groups.contains(key)) order.push_back(key);
    groups[key].emplace_back(port, a);
  }
  std::vector<Multiaddr> out;
  for (const auto& key : order) {
    const auto& g = groups[key];
    if (g.size() == 1) {
      out.push_back(g[0].second);
      continue;
    }
    std::vector<Multiaddr> kept;
    for (const auto& [port, a] : g) {
      const bool isDefault = std::find(std::begin(kDefaultPorts), std::end(kDefaultPorts), port) != std::end(kDefaultPorts);
      if (privPorts.contains(port) || isDefault) kept.push_back(a);
    }
    if (kept.empty())
      for (const auto& [port, a] : g) kept.push_back(a);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

std::vector<Multiaddr> cleanupAddressSet(const std::vector<Multiaddr>& addrs, bool keepPrivate) {
  std::vector<Multiaddr> pub, priv;
  for (const auto& a : addrs) {
    if (isThroughAddr(a)) continue;
    if (multiaddr::net::IsPublicAddr(a) || isDNSAddr(a)) {
      pub.push_back(a);
    } else if (multiaddr::net::IsPrivateAddr(a)) {
      (keepPrivate ? pub : priv).push_back(a);
    }
  }
  if (hasAddrsplosion(pub)) return sanitizeAddrsplodedSet(pub, priv);
  return pub;
}

}  // namespace p2p::host::through
