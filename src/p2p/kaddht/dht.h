// The Kademlia DHT of the content network ("/ipfs/kad/1.0.0"): peer routing, provider records
// and value records over the peers a node knows.
//
// A lookup walks toward a key: it asks the nearest peers it knows (Concurrency of them at once),
// learns nearer ones from their answers, and ends when the BucketSize nearest peers it has
// heard of have all answered, when no one is left to ask, or when the operation has what it
// needs. Peers that answer join the routing table; peers that fail leave it.
//
// In server mode the node answers the six requests on inbound streams (several per stream,
// each at most 4 MiB, a stream idle for a minute is reset); in client mode it asks and never
// answers, so servers never put it in their tables. Provider and value records live in the
// datastore given at construction: provider records expire after 24 hours (pruned every hour),
// value records after 36 hours; every value from the network is checked with the validator
// before it is stored and after it is fetched. The routing table is refreshed at start and
// every RoutingTableRefreshPeriod (a lookup of the node's own ID and one of a random ID, each
// bounded by RefreshQueryTimeout).
//
// Every request, lookup and inbound stream is a coroutine on the network pool. The blocking
// calls of the Routing interface run those coroutines and wait: call them from threads outside
// the network pool; coroutines use the Async forms. Close ends every task the DHT started and
// waits for them; the host must outlive the DHT.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/core/host/host.h"
#include "p2p/core/network/peer_stream_counts.h"
#include "p2p/core/routing/routing.h"
#include "p2p/kaddht/kbucket/table.h"
#include "p2p/kaddht/pb/dht.h"
#include "p2p/kaddht/providers/providers.h"
#include "p2p/record/validator.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/datastore/datastore.h"
#include "platform/log/logger.h"
#include "platform/net/message_budget.h"

namespace p2p::kaddht {

inline constexpr char ProtocolDHT[] = "/ipfs/kad/1.0.0";
inline constexpr size_t DefaultBucketSize = 20;  // k
inline constexpr int DefaultConcurrency = 3;     // alpha
inline constexpr int DefaultQuorum = 16;
inline constexpr std::chrono::hours MaxRecordAge{36};
// The most inbound streams one peer may hold open to this node at once; a further stream is
// reset as it arrives. A peer asks on a stream or two; each stream held costs its reader and
// its receive buffers.
inline constexpr size_t kMaxInboundStreamsPerPeer = 64;

// "failed to find any peer in table"
const platform::Error& ErrLookupFailure();
// "can't replace a newer value with an older value"
const platform::Error& ErrOlderValue();

enum class ModeOpt { ModeClient, ModeServer };

struct Config {
  ModeOpt Mode = ModeOpt::ModeServer;
  // Provider and value records; an in-memory store when null.
  std::shared_ptr<platform::datastore::Datastore> Datastore;
  // Checks values by the namespace of their key; one knowing only "/pk" when null.
  std::shared_ptr<record::NamespacedValidator> Validator;
  size_t BucketSize = DefaultBucketSize;
  int Concurrency = DefaultConcurrency;
  // How many valid values GetValue gathers before it stops asking (an option overrides it).
  int Quorum = DefaultQuorum;
  std::vector<core::peer::AddrInfo> BootstrapPeers;
  bool AutoRefresh = true;
  std::chrono::nanoseconds RoutingTableRefreshPeriod = std::chrono::minutes(5);
  std::chrono::nanoseconds RefreshQueryTimeout = std::chrono::seconds(10);
  // One request: opening the stream, writing, and reading the answer.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(10);
  // An inbound stream that brings no request for this long is reset.
  std::chrono::nanoseconds StreamIdleTimeout = std::chrono::minutes(1);
  std::chrono::nanoseconds ProviderValidity = providers::ProvideValidity;
  std::chrono::nanoseconds ProviderCleanupInterval = providers::CleanupInterval;
  std::chrono::nanoseconds MaxRecordAge = kaddht::MaxRecordAge;
  platform::log::Logger Log;
};

// A routing option setting how many values GetValue and SearchValue gather.
core::routing::Option Quorum(int n);

class IpfsDHT final : public core::routing::Routing, public std::enable_shared_from_this<IpfsDHT> {
 public:
  static platform::Result<std::shared_ptr<IpfsDHT>> New(std::shared_ptr<core::host::Host> h, Config cfg);
  ~IpfsDHT() override;

  // Routing (blocking forms; not from the network pool).
  platform::concurrency::Chan<core::peer::AddrInfo> FindProvidersAsync(const platform::concurrency::Context& ctx,
                                                                       const platform::cid::Cid& c,
                                                                       int count) override;
  platform::Result<void> Provide(const platform::concurrency::Context& ctx, const platform::cid::Cid& c,
                                 bool broadcast) override;
  platform::Result<core::peer::AddrInfo> FindPeer(const platform::concurrency::Context& ctx,
                                                  const core::peer::ID& id) override;
  platform::Result<platform::Bytes> GetValue(const platform::concurrency::Context& ctx, std::string_view key,
                                             const std::vector<core::routing::Option>& opts = {}) override;
  platform::Result<void> PutValue(const platform::concurrency::Context& ctx, std::string_view key,
                                  platform::ByteView value,
                                  const std::vector<core::routing::Option>& opts = {}) override;
  platform::Result<platform::concurrency::Chan<platform::Bytes>> SearchValue(
      const platform::concurrency::Context& ctx, std::string_view key,
      const std::vector<core::routing::Option>& opts = {}) override;
  // Connects to the bootstrap peers and refreshes the routing table; returns when done.
  platform::Result<void> Bootstrap(const platform::concurrency::Context& ctx) override;

  // The same as coroutines.
  platform::concurrency::Task<platform::Result<std::vector<core::peer::ID>>> AsyncGetClosestPeers(
      platform::concurrency::Context ctx, std::string key);
  platform::concurrency::Task<platform::Result<core::peer::AddrInfo>> AsyncFindPeer(
      platform::concurrency::Context ctx, core::peer::ID id);
  platform::concurrency::Task<platform::Result<void>> AsyncProvide(platform::concurrency::Context ctx,
                                                                   platform::cid::Cid c, bool broadcast);
  platform::concurrency::Task<platform::Result<platform::Bytes>> AsyncGetValue(
      platform::concurrency::Context ctx, std::string key, std::vector<core::routing::Option> opts);
  platform::concurrency::Task<platform::Result<void>> AsyncPutValue(platform::concurrency::Context ctx,
                                                                    std::string key, platform::Bytes value,
                                                                    std::vector<core::routing::Option> opts);
  platform::concurrency::Task<platform::Result<void>> AsyncBootstrap(platform::concurrency::Context ctx);

  // Up to BucketSize peers nearest `key` that answered a lookup, nearest first.
  platform::Result<std::vector<core::peer::ID>> GetClosestPeers(const platform::concurrency::Context& ctx,
                                                                std::string_view key);

  // Stops answering, ends the background tasks and in-flight work and waits for them.
  void Close();

  const core::peer::ID& Self() const { return self_; }
  ModeOpt Mode() const { return cfg_.Mode; }
  kbucket::RoutingTable& RoutingTable() { return rt_; }
  providers::ProviderStore& ProviderStore() { return providers_; }
  const Config& Settings() const { return cfg_; }

  // One request/answer exchange with `p` on a new stream (no answer read when `reply` is
  // false). The answer is decoded; its type must match the request's.
  platform::concurrency::Task<platform::Result<pb::Message>> SendRequest(platform::concurrency::Context ctx,
                                                                         core::peer::ID p, pb::Message req,
                                                                         bool reply = true);

  // Answers one request from `from`: the answer, none (ADD_PROVIDER), or why it was refused
  // (the stream is then reset). Public for tests of the handlers without a network.
  platform::concurrency::Task<platform::Result<std::optional<pb::Message>>> HandleMessage(core::peer::ID from,
                                                                                          pb::Message req);

 private:
  IpfsDHT(std::shared_ptr<core::host::Host> h, Config cfg);
  void start();

  // The walk toward `target`; `ask` sends the operation's request to one peer and gives the
  // closer peers it answered; `done` (may be empty) ends the walk early.
  using AskFn = std::function<platform::concurrency::Task<platform::Result<std::vector<core::peer::AddrInfo>>>(
      platform::concurrency::Context, core::peer::ID)>;
  platform::concurrency::Task<std::vector<core::peer::ID>> runLookup(platform::concurrency::Context ctx,
                                                                    std::string key, AskFn ask,
                                                                    std::function<bool()> done);

  platform::concurrency::Task<void> handleStream(core::network::StreamPtr s);
  platform::concurrency::Task<void> considerInbound(core::peer::ID p);
  platform::concurrency::Task<void> refreshLoop();
  platform::concurrency::Task<void> pruneLoop();
  platform::concurrency::Task<platform::Result<void>> refresh(platform::concurrency::Context ctx);

  // Value records in the datastore.
  platform::Result<std::optional<pb::Record>> getLocal(std::string_view key);
  platform::Result<void> putLocal(std::string_view key, pb::Record rec);

  // The peers nearest `key` in the table, with the addresses the peer store has, in wire form.
  std::vector<pb::Peer> closerPeers(platform::ByteView key, const core::peer::ID& requester);
  // The peers of an answer, their addresses remembered for a while; self and address-less
  // unknown peers dropped.
  std::vector<core::peer::AddrInfo> learnPeers(const std::vector<pb::Peer>& peers);
  int quorumOf(const std::vector<core::routing::Option>& opts) const;

  // Runs `task` on the network pool as part of the DHT (Close waits for it); refused (false)
  // after Close.
  bool spawn(platform::concurrency::Task<void> task);
  // Counts one more task unless closed; `counted` wraps a task so that its end is counted.
  bool admit();
  platform::concurrency::Task<void> counted(platform::concurrency::Task<void> task);

  std::shared_ptr<core::host::Host> host_;
  Config cfg_;
  core::peer::ID self_;
  kbucket::RoutingTable rt_;
  providers::ProviderStore providers_;
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::WaitGroup tasks_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::set<core::network::StreamPtr> inbound_;  // guarded by mu_; reset at Close
  core::network::PeerStreamCounts inboundPerPeer_;  // guarded by mu_; streams in inbound_ per peer
  // What the requests of all peers being read, decoded and handled may take (two of the largest
  // size), one remote host at most half of it; a request that finds no room in its sender's
  // share within kDecodeBudgetWait, or none in the budget within it once its bytes are in, ends
  // its stream. Its body must come within the request time-out, holding only its share meanwhile.
  static constexpr auto kDecodeBudgetWait = std::chrono::seconds(30);
  platform::net::MessageBudget decodeBudget_{8 << 20, 4 << 20};
};

}  // namespace p2p::kaddht
