// Local-network discovery by multicast DNS service discovery: the service announces one
// record for the host (instance and text record: the host's peer id, service "_ipfs-discovery
// ._udp" by default, domain "local.") and answers queries for it, and every interval it asks
// the local network for that service for 5 s, turning each answer from another node into a
// peer record that it hands to every registered receiver, each call on a task of its own.
//
// The announced port is that of the host's first TCP listen address, else of its first QUIC
// listen address (a QUIC-only node would otherwise announce a TCP port that leads nowhere),
// else 4001; the announced IPs are those of the same kind of address. A found peer is handed
// on with both forms of its address, "/ip4/<a>/tcp/<port>" and "/ip4/<a>/udp/<port>/quic", as
// the announcement does not tell which kind its port is.
//
// Responder and querier share one socket on the multicast group (224.0.0.251:5353 by default),
// read by one task; a packet that does not decode is dropped with a debug line. Tasks run on
// the network pool and belong to the service: they end when the context given to
// NewMdnsService ends or the service is destroyed (destroy it outside the network pool: it
// waits for them). Close stops only the answering. Any thread may call.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "p2p/core/host/host.h"
#include "p2p/discovery/mdns/dns.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/log/logger.h"

namespace p2p::discovery::mdns {

inline constexpr char ServiceTag[] = "_ipfs-discovery._udp";
inline constexpr char mdnsDomain[] = "local";
inline constexpr int DefaultPort = 4001;
inline constexpr std::chrono::seconds mdnsQueryTimeout{5};
// A non-positive interval is taken as this one.
inline constexpr std::chrono::seconds DefaultInterval{5};
// Room in the queue of one query's found entries.
inline constexpr size_t entryQueueSize = 16;
// Instances remembered during one query; answers naming more are dropped.
inline constexpr size_t maxPendingEntries = 256;

class Notifee {
 public:
  virtual ~Notifee() = default;
  virtual platform::concurrency::Task<void> HandlePeerFound(core::peer::AddrInfo pi) = 0;
};
using NotifeePtr = std::shared_ptr<Notifee>;

class Service {
 public:
  virtual ~Service() = default;
  // Stops answering queries; the query loop goes on until the context ends.
  virtual platform::Result<void> Close() = 0;
  virtual void RegisterNotifee(NotifeePtr n) = 0;
  // Removes the first registration of `n`, keeping the order of the rest.
  virtual void UnregisterNotifee(const NotifeePtr& n) = 0;
};

// Where the service speaks (tests use their own group and port).
struct Settings {
  std::string Group = "224.0.0.251";
  uint16_t Port = 5353;
  // The interface to join and send on, by its IPv4 address; empty: the system's choice.
  std::string Interface;
  std::chrono::steady_clock::duration QueryTimeout = mdnsQueryTimeout;
};

// Announces the host and starts the query loop; the loop ends with `ctx`. The host must
// outlive the service. `log` is the "mdns" logger.
platform::Result<std::shared_ptr<Service>> NewMdnsService(const platform::concurrency::Context& ctx,
                                                          std::shared_ptr<core::host::Host> host,
                                                          std::chrono::nanoseconds interval, std::string serviceName,
                                                          platform::log::Logger log = {}, Settings settings = {});

// What one query found of one instance.
struct ServiceEntry {
  Name instance;
  Name host;
  platform::Bytes addrV4;  // 4 bytes, or empty
  platform::Bytes addrV6;  // 16 bytes, or empty
  uint16_t port = 0;
  std::string info;  // the text record's strings joined with "|"
  bool hasTXT = false;
  bool sent = false;
  bool complete() const { return (!addrV4.empty() || !addrV6.empty()) && port != 0 && hasTXT; }
};

}  // namespace p2p::discovery::mdns
