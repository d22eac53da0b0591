// A gateway of the local network that forwards ports: UPnP Internet gateway devices
// (libminiupnpc) and NAT-PMP gateways (libnatpmp), behind one small interface so the port
// mapper above can be tested against a gateway of its own.
//
// Every call blocks on the network (bounded by the library's own time-outs): call them from
// the blocking pool, never from the network pool. A gateway is not safe for concurrent use:
// its owner serialises the calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace p2p::nat {

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Asks for `proto` ("tcp" or "udp") port `intport` of this host to be forwarded, kept for
  // `lifetime` (0: as long as the gateway keeps it); returns the external port granted.
  virtual platform::Result<int> AddPortMapping(const std::string& proto, int intport, const std::string& desc,
                                               std::chrono::seconds lifetime) = 0;
  virtual platform::Result<void> DeletePortMapping(const std::string& proto, int intport) = 0;
  // The gateway's own address on the local network.
  virtual platform::Result<std::string> DeviceAddress() = 0;
  // The gateway's address on the outside.
  virtual platform::Result<std::string> ExternalIP() = 0;
};

// Where to look for gateways. By default: UPnP devices answering the SSDP search, and a
// NAT-PMP gateway at the default route's gateway.
struct DiscoverOptions {
  bool upnp = true;
  bool natpmp = true;
  // The device description URL of a known UPnP gateway: no SSDP search then.
  std::string upnpRootDescURL;
  // The IPv4 address of the NAT-PMP gateway instead of the default route's.
  std::string natpmpGateway;
  // How long the searches may take together.
  std::chrono::milliseconds timeout{10000};
};

// Whether the kernel's IPv4 routing table holds a default route that is up. Without one there
// is no gateway to ask: the searches could only fail (the SSDP search with "sendto: Network is
// unreachable" on standard error).
bool HasDefaultRoute();

// "no NAT found"
const platform::Error& ErrNoNATFound();

// Searches for UPnP and NAT-PMP gateways at once and returns one (a gateway at the default
// route's address preferred), within `opts.timeout`. Blocks; cannot be cancelled.
platform::Result<std::shared_ptr<Gateway>> DiscoverGateway(const DiscoverOptions& opts);

// The two kinds on their own (tests).
platform::Result<std::shared_ptr<Gateway>> DiscoverUPnP(const DiscoverOptions& opts);
platform::Result<std::shared_ptr<Gateway>> DiscoverNATPMP(const DiscoverOptions& opts);

}  // namespace p2p::nat
