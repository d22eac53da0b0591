#include "multiaddr/net/interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "multiaddr/net/convert.h"

namespace multiaddr::net {

platform::Result<std::vector<Multiaddr>> InterfaceMultiaddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return platform::Err(std::string("interface addresses: ") + std::strerror(errno));
  }
  std::vector<Multiaddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    platform::Result<Multiaddr> m = platform::Err("");
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      m = FromIP(platform::ByteView(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      m = FromIP(platform::ByteView(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
    } else {
      continue;
    }
    if (m) out.push_back(*m);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace multiaddr::net
