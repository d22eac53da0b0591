// The indexer service ("IndexerService"): takes, from the event bus, each committed block's
// header event and then its transaction events, and writes the block's results to the index in
// one batch. It subscribes without a buffer, so the bus waits for it and no event is lost.
//
// The service owns one indexing thread, started by OnStart and joined by OnStop (after the
// subscriptions are cancelled). Start and Stop come from the node's thread.
#pragma once

#include <memory>

#include "engine/libs/pubsub/subscription.h"
#include "engine/libs/service/service.h"
#include "engine/state/txindex/indexer.h"
#include "engine/types/event_bus.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"

namespace engine::state::txindex {

class IndexerService final : public libs::service::BaseService {
 public:
  IndexerService(std::shared_ptr<TxIndexer> idr, std::shared_ptr<types::EventBus> eventBus);
  ~IndexerService() override;

  // Subscribes to the header and transaction events (a failed subscription fails the start)
  // and starts the indexing thread.
  platform::Result<void> OnStart() override;
  // Cancels the subscriptions while the bus runs, then ends and joins the thread.
  void OnStop() override;

 private:
  void indexLoop(libs::pubsub::SubscriptionPtr headers, libs::pubsub::SubscriptionPtr txs);

  std::shared_ptr<TxIndexer> idr_;
  std::shared_ptr<types::EventBus> eventBus_;
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  platform::concurrency::Thread thread_;
};

inline std::shared_ptr<IndexerService> NewIndexerService(std::shared_ptr<TxIndexer> idr,
                                                         std::shared_ptr<types::EventBus> eventBus) {
  return std::make_shared<IndexerService>(std::move(idr), std::move(eventBus));
}

}  // namespace engine::state::txindex
