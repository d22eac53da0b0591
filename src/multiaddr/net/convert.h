// Multiaddresses and the network addresses of the operating system's sockets. A "thin waist"
// address is an IP address, optionally followed by a TCP or UDP port (or another IP layer):
// the only kind that converts to a socket address directly. A leading ip6zone component
// scopes the IPv6 address that follows it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "multiaddr/multiaddr.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace multiaddr::net {

// A socket address. `Network` is "tcp4", "tcp6", "udp4", "udp6" (with an IP and a port),
// "ip4", "ip6" (an IP alone) or "unix" (a path).
struct NetAddr {
  std::string Network;
  platform::Bytes IP;  // 4 bytes for the *4 networks, 16 for the *6 ones
  std::string Zone;    // IPv6 scope ("eth0"), possibly empty
  uint16_t Port = 0;
  std::string Path;    // unix only

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80", "1.2.3.4" (an IP alone), the path for unix.
  std::string String() const;
  bool operator==(const NetAddr&) const = default;
};

// True for an IP address alone or followed by tcp, udp, ip4 or ip6 (an ip6zone first is
// skipped).
bool IsThinWaist(const Multiaddr& m);

// The socket address of a thin-waist address (the components after the port are ignored) or
// of a /unix address. Errors: "%s is not a 'thin waist' address" and "unknown network %s".
platform::Result<NetAddr> ToNetAddr(const Multiaddr& m);
// The network ("tcp4", "udp6", ...) and "host:port" text a dialer takes for `m`.
platform::Result<std::pair<std::string, std::string>> DialArgs(const Multiaddr& m);
// The multiaddress of a socket address. Errors: "unknown network %s", "invalid ip address".
platform::Result<Multiaddr> FromNetAddr(const NetAddr& a);
// "/ip4/a.b.c.d" for a 4-byte or IPv4-mapped address, "/ip6/..." for another 16-byte one.
platform::Result<Multiaddr> FromIP(platform::ByteView ip);
// The IP of the first (zone-skipping) component: 4 bytes for ip4, 16 for ip6. Error: "%s is
// not a 'thin waist' address" when the address starts otherwise.
platform::Result<platform::Bytes> ToIP(const Multiaddr& m);

}  // namespace multiaddr::net
