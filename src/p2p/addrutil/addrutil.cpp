#include "p2p/addrutil/addrutil.h"

#include <string>
#include <unordered_set>

#include "multiaddr/net/classes.h"
#include "multiaddr/net/convert.h"

namespace p2p::addrutil {

using multiaddr::Multiaddr;

std::vector<Multiaddr> FilterAddrs(const std::vector<Multiaddr>& addrs, const std::vector<Filter>& filters) {
  std::vector<Multiaddr> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    bool good = true;
    for (const auto& f : filters) {
      if (!f(a)) {
        good = false;
        break;
      }
    }
    if (good) out.push_back(a);
  }
  return out;
}

Filter FilterNeg(Filter f) {
  return [f = std::move(f)](const Multiaddr& a) { return !f(a); };
}

std::vector<Multiaddr> Subtract(const std::vector<Multiaddr>& a, const std::vector<Multiaddr>& b) {
  std::unordered_set<std::string> drop;
  for (const auto& x : b) drop.insert(platform::ToString(x.Bytes()));
  std::vector<Multiaddr> out;
  out.reserve(a.size());
  for (const auto& x : a) {
    if (!drop.contains(platform::ToString(x.Bytes()))) out.push_back(x);
  }
  return out;
}

bool IsFDCostlyTransport(const Multiaddr& a) {
  auto parts = multiaddr::Split(a);
  return parts.size() == 2 &&
         (parts[0].Protocol().Code == multiaddr::P_IP4 || parts[0].Protocol().Code == multiaddr::P_IP6) &&
         parts[1].Protocol().Code == multiaddr::P_TCP;
}

namespace {
bool isUnspecified(platform::ByteView ip) {
  for (uint8_t b : ip) {
    if (b != 0) return false;
  }
  return true;
}
}  // namespace

platform::Result<std::vector<Multiaddr>> ResolveUnspecifiedAddresses(
    const std::vector<Multiaddr>& listenAddrs, const std::vector<Multiaddr>& ifaceAddrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : listenAddrs) {
    auto [first, rest] = multiaddr::SplitFirst(a);
    if (!first) continue;
    int code = first->Protocol().Code;
    if ((code != multiaddr::P_IP4 && code != multiaddr::P_IP6) || !isUnspecified(first->RawValue())) {
      out.push_back(a);
      continue;
    }
    for (const auto& ia : ifaceAddrs) {
      auto [ifirst, irest] = multiaddr::SplitFirst(ia);
      if (!ifirst || ifirst->Protocol().Code != code) continue;
      if (code == multiaddr::P_IP6 && multiaddr::net::IsIP6LinkLocal(ia)) continue;
      out.push_back(rest ? ifirst->Encapsulate(*rest) : ifirst->AsMultiaddr());
    }
  }
  if (out.empty()) return platform::Err("failed to resolve any addresses");
  return out;
}

}  // namespace p2p::addrutil
