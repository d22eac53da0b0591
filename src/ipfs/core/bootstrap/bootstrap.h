// Bootstrap: an online node keeps a minimum number of connections by dialling peers of its
// bootstrap list, once at start and then every period, and starts its router's own bootstrap.
//
// A pass asks the host how many peers are connected; below the threshold it dials a random
// choice of the bootstrap peers it is not connected to (threshold minus connected), all at
// once under one time limit. A pass fails when it has no candidate ("not enough bootstrap
// peers to bootstrap") or when every dial failed ("failed to bootstrap. %s"); failures are only
// logged, and the next pass comes a period later. Passes never overlap.
//
// Bootstrap returns once the first pass has ended and the router's bootstrap has started. The
// returned process is a child of the caller's process tree; closing it ends the passes and the
// running pass's dials. Logger: "bootstrap".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/process_tree.h"
#include "platform/error.h"

namespace ipfs::core::bootstrap {

using platform::Error;
using platform::Result;
using platform::concurrency::Context;
using platform::concurrency::Process;

// "not enough bootstrap peers to bootstrap"
const Error& ErrNotEnoughBootstrapPeers();

// What a pass needs of the host. Safe for concurrent use.
class Host {
 public:
  virtual ~Host() = default;
  virtual p2p::core::peer::ID ID() const = 0;
  virtual std::vector<p2p::core::peer::ID> ConnectedPeers() = 0;
  virtual bool IsConnected(const p2p::core::peer::ID& p) = 0;
  // Adds addresses to the peer store for good.
  virtual void AddPermanentAddrs(const p2p::core::peer::ID& p,
                                 const std::vector<multiaddr::Multiaddr>& addrs) = 0;
  virtual Result<void> Connect(const Context& ctx, const p2p::core::peer::AddrInfo& pi) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Result<void> Bootstrap(const Context& ctx) = 0;
};

struct BootstrapConfig {
  int MinPeerThreshold = 4;
  std::chrono::milliseconds Period{std::chrono::seconds(30)};
  std::chrono::milliseconds ConnectionTimeout{std::chrono::seconds(10)};
  // Called at the start of every pass (and once at start).
  std::function<std::vector<p2p::core::peer::AddrInfo>()> BootstrapPeers;
};

// 4 peers, 30 s, 10 s, no peer source.
BootstrapConfig DefaultBootstrapConfig();

// Starts bootstrapping as a child of `parent`. The router may be null. A failure of the
// router's bootstrap closes the process and is returned.
Result<std::shared_ptr<Process>> Bootstrap(const std::shared_ptr<Process>& parent,
                                           std::shared_ptr<Host> host,
                                           std::shared_ptr<Router> router, BootstrapConfig cfg);

// One pass.
Result<void> bootstrapRound(const Context& ctx, Host& host, const BootstrapConfig& cfg);
// Dials every peer at once under `ctx`; fails when the list is empty or every dial failed.
Result<void> bootstrapConnect(const Context& ctx, Host& host,
                              const std::vector<p2p::core::peer::AddrInfo>& peers);
// min(max, size) entries, in the order of a random permutation.
std::vector<p2p::core::peer::AddrInfo> randomSubsetOfPeers(
    const std::vector<p2p::core::peer::AddrInfo>& in, size_t max);

}  // namespace ipfs::core::bootstrap
