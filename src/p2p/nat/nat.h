// Port mappings on one gateway of the local network, kept alive for the NAT manager: each
// mapping asks the gateway to forward an external TCP or UDP port to a local port, asks again
// every 20 s (60 s lifetime, then 0 when refused) and tells the external address peers should
// dial. Closing a mapping, or the NAT with all of its mappings, deletes them on the gateway.
//
// Requests to the gateway block: they run on the blocking pool, one at a time per NAT. The
// renewals are coroutines of the mappings' processes. Close blocks: not from the network pool.
// Any other call may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/nat/gateway.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/log/logger.h"

namespace p2p::nat {

// "mapping not established"
const platform::Error& ErrNoMapping();

inline constexpr std::chrono::seconds MappingDuration{60};
inline constexpr std::chrono::seconds MappingRenewal{20};
inline constexpr std::chrono::seconds CacheTime{15};
inline constexpr char MappingDescription[] = "libp2p";

// An external TCP or UDP address.
struct NetAddr {
  std::string Network;  // "tcp" or "udp"
  std::string IP;
  int Port = 0;
  std::string String() const;
};

class NAT;

class Mapping {
 public:
  virtual ~Mapping() = default;
  // Stops renewing and deletes the mapping on the gateway.
  virtual platform::Result<void> Close() = 0;
  // ErrNoMapping() while no port is granted; else the gateway's external IP (asked at most
  // every 15 s) and the external port.
  virtual platform::Result<NetAddr> ExternalAddr() = 0;
  virtual int ExternalPort() const = 0;
  virtual int InternalPort() const = 0;
  virtual nat::NAT& NAT() const = 0;
  virtual std::string Protocol() const = 0;
};

class NAT : public std::enable_shared_from_this<NAT> {
 public:
  // A NAT over a gateway already found.
  static std::shared_ptr<NAT> New(std::shared_ptr<Gateway> gw, platform::log::Logger log = platform::log::Logger(),
                                  std::chrono::steady_clock::duration renewal = MappingRenewal);
  ~NAT();

  // Maps `proto` ("tcp" or "udp") port `port`: the first attempt runs now, later ones every
  // 20 s; the mapping is returned even when the first attempt failed.
  platform::concurrency::Task<platform::Result<std::shared_ptr<Mapping>>> NewMapping(std::string proto, int port);
  // The live mappings, in no defined order.
  std::vector<std::shared_ptr<Mapping>> Mappings();
  std::shared_ptr<platform::concurrency::Process> Process() { return proc_; }
  platform::Result<void> Close() { return proc_->Close(); }

 private:
  friend class mapping;
  NAT(std::shared_ptr<Gateway> gw, platform::log::Logger log, std::chrono::steady_clock::duration renewal);

  // Serialises every request to the gateway.
  platform::concurrency::Mutex natmu_;
  std::shared_ptr<Gateway> nat_ GUARDED_BY(natmu_);
  std::shared_ptr<platform::concurrency::Process> proc_;
  platform::concurrency::Mutex mappingmu_;
  std::vector<std::shared_ptr<Mapping>> mappings_ GUARDED_BY(mappingmu_);
  platform::log::Logger log_;
  const std::chrono::steady_clock::duration renewal_;
};

// Finds a gateway (DiscoverGateway on the blocking pool) and wraps it, or fails with the
// search's error, or with the context's as soon as `ctx` ends (the search cannot be
// interrupted: it goes on to its own time limit, and its result is then dropped). Without a
// default route (HasDefaultRoute) and with no gateway named in `opts`, nothing is searched: the
// error says that the ports are not mapped.
platform::concurrency::Task<platform::Result<std::shared_ptr<NAT>>> DiscoverNAT(
    platform::concurrency::Context ctx, DiscoverOptions opts, platform::log::Logger log = platform::log::Logger());

}  // namespace p2p::nat
