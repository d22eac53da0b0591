#include "multiaddr/net/convert.h"

#include <fmt/format.h>

#include "multiaddr/net/ip.h"

namespace multiaddr::net {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;

namespace {

// The leading components of a thin-waist address: the zone (if any), the IP component and
// what follows it.
struct Waist {
  std::string zone;
  Component ip;
  std::optional<Component> next;
};

std::optional<Waist> SplitWaist(const Multiaddr& m) {
  auto parts = Split(m);
  size_t i = 0;
  Waist w;
  if (i < parts.size() && parts[i].Protocol().Code == P_IP6ZONE) {
    w.zone = platform::ToString(parts[i].RawValue());
    ++i;
    // A zone scopes only an IPv6 address.
    if (i >= parts.size() || parts[i].Protocol().Code != P_IP6) return std::nullopt;
  }
  if (i >= parts.size()) return std::nullopt;
  int code = parts[i].Protocol().Code;
  if (code != P_IP4 && code != P_IP6) return std::nullopt;
  w.ip = parts[i];
  if (i + 1 < parts.size()) w.next = parts[i + 1];
  return w;
}

platform::Error NotThinWaist(const Multiaddr& m) {
  return platform::Error(fmt::format("{} is not a 'thin waist' address", m.String()));
}

}  // namespace

std::string NetAddr::String() const {
  if (Network == "unix") return Path;
  std::string host = IPString(IP);
  if (!Zone.empty()) host += "%" + Zone;
  if (Network == "ip4" || Network == "ip6") return host;
  if (IP.size() == 16 && !IsV4Mapped(IP)) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

bool IsThinWaist(const Multiaddr& m) {
  auto w = SplitWaist(m);
  if (!w) return false;
  if (!w->next) return true;
  switch (w->next->Protocol().Code) {
    case P_TCP:
    case P_UDP:
    case P_IP4:
    case P_IP6:
      return true;
    default:
      return false;
  }
}

Result<NetAddr> ToNetAddr(const Multiaddr& m) {
  auto parts = Split(m);
  if (!parts.empty() && parts[0].Protocol().Code == P_UNIX) {
    NetAddr a;
    a.Network = "unix";
    a.Path = parts[0].Value();
    return a;
  }
  auto w = SplitWaist(m);
  if (!w) return Err(NotThinWaist(m));
  NetAddr a;
  a.Zone = w->zone;
  auto raw = w->ip.RawValue();
  a.IP.assign(raw.begin(), raw.end());
  const char* family = w->ip.Protocol().Code == P_IP4 ? "4" : "6";
  if (!w->next || w->next->Protocol().Code == P_IP4 || w->next->Protocol().Code == P_IP6) {
    a.Network = std::string("ip") + family;
    return a;
  }
  int code = w->next->Protocol().Code;
  if (code != P_TCP && code != P_UDP) return Err(NotThinWaist(m));
  auto port = w->next->RawValue();
  a.Port = uint16_t(port[0] << 8 | port[1]);
  a.Network = std::string(code == P_TCP ? "tcp" : "udp") + family;
  return a;
}

Result<std::pair<std::string, std::string>> DialArgs(const Multiaddr& m) {
  auto a = ToNetAddr(m);
  if (!a) return std::unexpected(a.error());
  return std::make_pair(a->Network, a->String());
}

Result<Multiaddr> FromIP(ByteView ip) {
  if (auto v4 = To4(ip); !v4.empty()) {
    return NewMultiaddr("/ip4/" + Dotted(v4));
  }
  if (ip.size() != 16) return Err("invalid ip address");
  return NewMultiaddr("/ip6/" + IPv6Text(ip));
}

Result<Multiaddr> FromNetAddr(const NetAddr& a) {
  if (a.Network == "unix") {
    auto c = NewComponent("unix", a.Path);
    if (!c) return std::unexpected(c.error());
    return c->AsMultiaddr();
  }
  const bool ip = a.Network == "ip4" || a.Network == "ip6";
  const bool tcp = a.Network.starts_with("tcp");
  const bool udp = a.Network.starts_with("udp");
  if (!ip && !tcp && !udp) return Err(fmt::format("unknown network {}", a.Network));
  auto base = FromIP(a.IP);
  if (!base) return base;
  Multiaddr out = *base;
  if (!a.Zone.empty()) {
    if (a.IP.size() != 16 || IsV4Mapped(a.IP)) return Err("invalid ip address");
    auto zone = NewComponent("ip6zone", a.Zone);
    if (!zone) return std::unexpected(zone.error());
    out = zone->Encapsulate(out);
  }
  if (ip) return out;
  auto port = NewComponent(tcp ? "tcp" : "udp", std::to_string(a.Port));
  if (!port) return std::unexpected(port.error());
  return out.Encapsulate(*port);
}

Result<Bytes> ToIP(const Multiaddr& m) {
  auto w = SplitWaist(m);
  if (!w) return Err(NotThinWaist(m));
  auto raw = w->ip.RawValue();
  return Bytes(raw.begin(), raw.end());
}

}  // namespace multiaddr::net
