// A discovery in front of another that searches a namespace at most once per backoff delay:
// callers during a search share it (getting the peers found so far, then the new ones), and
// callers between searches get the last result at once from the cache. The delay grows while
// the results stay the same and starts over when they change.
//
// The search hands each record to the callers attached to it without ever waiting for them: a
// caller whose context ended is detached, and a slow one only lets its pending list grow (by
// the records of one search at most). A search runs until the wrapped discovery closes its
// queue or the last attached caller has left, whichever comes first.
//
// Searches and the callers' deliveries are coroutines of the discovery's process; Close
// (blocking, not from the network pool) ends and joins them. FindPeers may be called from any
// thread; the wrapped discovery's FindPeers must not block for long.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "p2p/discovery/discovery.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"

namespace p2p::discovery {

class BackoffDiscovery final : public Discovery {
 public:
  using BackoffOption = std::function<platform::Result<void>(BackoffDiscovery&)>;
  // `disc` must outlive the result.
  static platform::Result<std::shared_ptr<BackoffDiscovery>> New(Discovery& disc, BackoffFactory stratFactory,
                                                                  std::vector<BackoffOption> opts = {});
  ~BackoffDiscovery() override;
  void Close();

  platform::Result<Duration> Advertise(const platform::concurrency::Context& ctx, const std::string& ns,
                                       const std::vector<Option>& opts) override {
    return disc_.Advertise(ctx, ns, opts);
  }
  platform::Result<platform::concurrency::Chan<core::peer::AddrInfo>> FindPeers(
      const platform::concurrency::Context& ctx, const std::string& ns, const std::vector<Option>& opts) override;

  size_t returnedBufSz = 32;

 private:
  struct Sink;
  struct backoffCache;
  BackoffDiscovery(Discovery& disc, BackoffFactory f);
  std::shared_ptr<backoffCache> cacheFor(const std::string& ns);
  static platform::concurrency::Task<void> findPeerDispatcher(std::shared_ptr<backoffCache> c,
                                                       platform::concurrency::Chan<core::peer::AddrInfo> in,
                                                       platform::concurrency::Context stop);
  static platform::concurrency::Task<void> findPeerReceiver(platform::concurrency::Context ctx,
                                                            platform::concurrency::Context closing,
                                                            std::shared_ptr<Sink> sink,
                                                            platform::concurrency::Chan<core::peer::AddrInfo> out);

  Discovery& disc_;
  BackoffFactory stratFactory_;
  platform::concurrency::Mutex peerCacheMux_;
  std::map<std::string, std::shared_ptr<backoffCache>> peerCache_ GUARDED_BY(peerCacheMux_);
  std::shared_ptr<platform::concurrency::Process> proc_;
};

// The union of both address lists (known ones first, each once by text); none when `next`
// brings no address `known` lacks.
std::optional<core::peer::AddrInfo> mergeAddrInfos(const core::peer::AddrInfo& known, const core::peer::AddrInfo& next);
// True when `next` differs from `old` by its size, a new peer or a new address of a peer.
bool checkUpdates(const std::map<std::string, core::peer::AddrInfo>& old,
                  const std::map<std::string, core::peer::AddrInfo>& next);

}  // namespace p2p::discovery
