#include "multiaddr/net/classes.h"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "multiaddr/net/ip.h"

namespace multiaddr::net {
namespace {

struct Tables {
  std::vector<IPNet> private4, private6, unroutable4, unroutable6;
};

std::vector<IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<IPNet> out;
  for (const char* c : cidrs) out.push_back(*ParseCIDR(c));
  return out;
}

const Tables& Classes() {
  static const auto* t = new Tables{
      Nets({"127.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12", "192.168.0.0/16",
            "169.254.0.0/16"}),
      Nets({"::1/128", "fc00::/7", "fe80::/10"}),
      Nets({"0.0.0.0/8", "192.0.0.0/26", "192.0.2.0/24", "192.88.99.0/24", "198.18.0.0/15",
            "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4",
            "255.255.255.255/32"}),
      Nets({"ff00::/8"}),
  };
  return *t;
}

bool InAny(const std::vector<IPNet>& nets, platform::ByteView ip) {
  for (const auto& n : nets)
    if (n.Contains(ip)) return true;
  return false;
}

// The first component that is not an ip6zone; none for an address of zones only.
std::optional<Component> Deciding(const Multiaddr& m) {
  std::optional<Component> out;
  ForEach(m, [&out](const Component& c) {
    if (c.Protocol().Code == P_IP6ZONE) return true;
    out = c;
    return false;
  });
  return out;
}

}  // namespace

bool IsPrivateAddr(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return false;
  const auto& t = Classes();
  switch (c->Protocol().Code) {
    case P_IP4: return InAny(t.private4, c->RawValue());
    case P_IP6: return InAny(t.private6, c->RawValue());
    default: return false;
  }
}

bool IsPublicAddr(const Multiaddr& m) {
  auto c = Deciding(m);
  if (!c) return false;
  const auto& t = Classes();
  switch (c->Protocol().Code) {
    case P_IP4: return !InAny(t.private4, c->RawValue()) && !InAny(t.unroutable4, c->RawValue());
    case P_IP6: return !InAny(t.private6, c->RawValue()) && !InAny(t.unroutable6, c->RawValue());
    default: return false;
  }
}

bool IsIP6LinkLocal(const Multiaddr& m) {
  auto [first, rest] = SplitFirst(m);
  if (!first || first->Protocol().Code != P_IP6) return false;
  static const auto* unicast = new IPNet(*ParseCIDR("fe80::/10"));
  const auto ip = first->RawValue();
  // A multicast address is link-local by its scope (the low four bits of its second byte),
  // whatever its flags: ff02:: and ff12:: (transient) alike.
  const bool multicast = ip.size() == 16 && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
  return unicast->Contains(ip) || multicast;
}

namespace {
bool isLoopbackIP(const std::string& ip) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(ip, ec);
  return !ec && a.is_loopback();
}
}  // namespace

std::string HostGroup(const Multiaddr& remote, bool withLoopback) {
  if (auto ip4 = remote.ValueForProtocol(P_IP4)) {
    return withLoopback || !isLoopbackIP(*ip4) ? *ip4 : std::string();
  }
  auto ip6 = remote.ValueForProtocol(P_IP6);
  if (!ip6) return {};
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(*ip6, ec);
  if (ec) return {};
  // An IPv4 host reached over IPv6 (::ffff:a.b.c.d) is that IPv4 host: its /64 would be the
  // one all such hosts share.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return withLoopback || !v4.is_loopback() ? v4.to_string() : std::string();
  }
  if (!withLoopback && a.is_loopback()) return {};
  if (!a.is_v6()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace multiaddr::net
