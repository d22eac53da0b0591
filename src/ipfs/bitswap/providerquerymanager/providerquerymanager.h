// The provider query manager: searches for providers of a CID are shared by everyone who asks
// for that CID while it runs. A search asks content routing for up to 10 providers, connects
// to each one found, and streams to every requester the providers it could connect to, within
// 10 s of its start. At most 6 searches run at once; the others wait in arrival order. A
// requester that leaves stops receiving; the last one to leave stops the search.
//
// The loop, the request buffer, the 6 search workers, one task per provider being connected
// and one per requester are coroutines of the owner process. Any thread may call.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>

#include "ipfs/bitswap/network/network.h"
#include "ipfs/bitswap/sessiondata/sessiondata.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"

namespace ipfs::bitswap::providerquerymanager {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::cid::Cid;

inline constexpr int maxProviders = 10;
inline constexpr int maxInProcessRequests = 6;
inline constexpr std::chrono::seconds defaultTimeout{10};
inline constexpr size_t kMessageBuffer = 16;

struct providerQueryMessage;
struct findProviderRequest;

class ProviderQueryManager final : public sessiondata::PeerProviderFinder,
                                   public std::enable_shared_from_this<ProviderQueryManager> {
 public:
  static std::shared_ptr<ProviderQueryManager> New(const cc::Context& ctx,
                                                   std::shared_ptr<network::BitSwapNetwork> network);
  // Starts the loop and its workers under `px`.
  void Startup(const std::shared_ptr<cc::Process>& px);
  void SetFindProviderTimeout(std::chrono::steady_clock::duration d);
  cc::Task<cc::Chan<ID>> FindProvidersAsync(cc::Context sessionCtx, Cid k) override;

 private:
  ProviderQueryManager(const cc::Context& ctx, std::shared_ptr<network::BitSwapNetwork> network)
      : ctx_(ctx),
        network_(std::move(network)),
        providerQueryMessages_(cc::Chan<std::shared_ptr<providerQueryMessage>>::Make(kMessageBuffer)),
        providerRequestsProcessing_(cc::Chan<std::shared_ptr<findProviderRequest>>::Make()),
        incomingFindProviderRequests_(cc::Chan<std::shared_ptr<findProviderRequest>>::Make()) {}

  struct inProgressRequestStatus {
    cc::Context ctx;
    cc::CancelFunc cancelFn;
    std::vector<ID> providersSoFar;
    std::vector<cc::Chan<ID>> listeners;
  };
  struct inProgressRequest {
    std::vector<ID> providersSoFar;
    cc::Chan<ID> incoming;
  };
  friend struct providerQueryMessage;

  cc::Task<bool> post(std::shared_ptr<providerQueryMessage> m, cc::Context also);
  cc::Task<void> run();
  cc::Task<void> providerRequestBufferWorker();
  cc::Task<void> findProviderWorker();
  cc::Task<void> connectProvider(cc::Context qctx, Cid k, ID p, cc::Chan<cc::Empty> done);
  cc::Task<void> receiveProviders(cc::Context sessionCtx, Cid k, inProgressRequest req, cc::Chan<ID> out);
  cc::Task<void> cancelProviderRequest(Cid k, cc::Chan<ID> listener);

  cc::Task<void> handleNew(Cid k, cc::Chan<inProgressRequest> reply);
  cc::Task<void> handleReceived(Cid k, ID p);
  void handleFinished(const Cid& k);
  void handleCancel(const Cid& k, const cc::Chan<ID>& listener);
  void cleanupInProcessRequests();

  const cc::Context ctx_;
  std::shared_ptr<network::BitSwapNetwork> network_;
  std::shared_ptr<cc::Process> px_;
  cc::Chan<std::shared_ptr<providerQueryMessage>> providerQueryMessages_;
  cc::Chan<std::shared_ptr<findProviderRequest>> providerRequestsProcessing_;
  cc::Chan<std::shared_ptr<findProviderRequest>> incomingFindProviderRequests_;
  cc::Mutex timeoutMutex_;
  std::chrono::steady_clock::duration findProviderTimeout_ GUARDED_BY(timeoutMutex_) = defaultTimeout;
  // The loop's alone.
  std::unordered_map<Cid, inProgressRequestStatus> inProgressRequestStatuses_;
};

}  // namespace ipfs::bitswap::providerquerymanager
