// The NAT manager: finds a UPnP or NAT-PMP gateway once, then keeps a port mapping on it for
// every TCP or UDP port the host listens on, adding and dropping mappings as listeners come
// and go. Closing it deletes every mapping. Discovery and synchronisations are tasks of the
// manager's process; Close blocks (not from the network pool) and waits for a discovery in
// progress (at most its 10 s).
#pragma once

#include <memory>

#include "p2p/core/network/network.h"
#include "p2p/nat/nat.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/log/logger.h"

namespace p2p::host::basic {

class NATManager {
 public:
  virtual ~NATManager() = default;
  // Stops the manager and removes all its port mappings.
  virtual platform::Result<void> Close() = 0;
  // The gateway found; null until discovery succeeded, and for good when it failed.
  virtual std::shared_ptr<nat::NAT> NAT() = 0;
  // Closed once discovery has ended, whether it found a gateway or not.
  virtual platform::concurrency::Chan<platform::concurrency::Empty> Ready() = 0;
};

// Builds the manager on `net` (which must outlive it) and starts discovery.
std::shared_ptr<NATManager> NewNATManager(core::network::Network& net, nat::DiscoverOptions opts = {},
                                          platform::log::Logger log = platform::log::Logger());

// True for an IP that is none of: unspecified, loopback, multicast, link-local, the IPv4
// broadcast address (private ranges count as global unicast).
bool IsGlobalUnicast(platform::ByteView ip);

}  // namespace p2p::host::basic
