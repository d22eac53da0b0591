// Address classes. The test walks the address's components from the first, skips ip6zone
// components and decides on the first other one: an ip4 or ip6 component is looked up in the
// tables below; any other first component (a DNS name, say) makes the address neither private
// nor public.
//
//   private     IPv4 127.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 172.16.0.0/12, 192.168.0.0/16,
//                    169.254.0.0/16;  IPv6 ::1/128, fc00::/7, fe80::/10
//   unroutable  IPv4 0.0.0.0/8, 192.0.0.0/26, 192.0.2.0/24, 192.88.99.0/24, 198.18.0.0/15,
//                    198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4, 240.0.0.0/4,
//                    255.255.255.255/32;  IPv6 ff00::/8
//   public      an IP address that is neither private nor unroutable
//
// The tables are built once, on first use; any thread.
#pragma once

#include <string>

#include "multiaddr/multiaddr.h"

namespace multiaddr::net {

bool IsPrivateAddr(const Multiaddr& m);
bool IsPublicAddr(const Multiaddr& m);
// True when the first component is ip6 with a link-local unicast (fe80::/10) or link-local
// multicast (scope 2: ff02::/16, ff12::/16, ...) address.
bool IsIP6LinkLocal(const Multiaddr& m);

// The remote host an address stands for, where one host cannot cheaply be many: its IPv4
// address (also when written as an IPv4-mapped IPv6 address), or the /64 its IPv6 address lies
// in (one host is given a whole /64 and may use any address of it). Empty for an address with
// no IP, and for loopback unless `withLoopback` (every local process shares it).
std::string HostGroup(const Multiaddr& remote, bool withLoopback);

}  // namespace multiaddr::net
