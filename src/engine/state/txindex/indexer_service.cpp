#include "engine/state/txindex/indexer_service.h"

#include "platform/concurrency/select.h"

namespace engine::state::txindex {

namespace cc = platform::concurrency;

namespace {
constexpr const char* kSubscriber = "IndexerService";

// The event record a message carries, or null when it carries another.
template <class T>
std::shared_ptr<const T> EventData(const libs::pubsub::Message& msg) {
  const auto* data = std::any_cast<std::shared_ptr<const types::TMEventData>>(&msg.Data());
  if (!data) return nullptr;
  return std::dynamic_pointer_cast<const T>(*data);
}
}  // namespace

IndexerService::IndexerService(std::shared_ptr<TxIndexer> idr,
                               std::shared_ptr<types::EventBus> eventBus)
    : BaseService(nullptr, "IndexerService"), idr_(std::move(idr)), eventBus_(std::move(eventBus)) {}

IndexerService::~IndexerService() {
  if (quit_ && !quit_.TryRecv()) quit_.Close();
  thread_.Join();
}

platform::Result<void> IndexerService::OnStart() {
  const cc::Context ctx = cc::Background();
  auto headers = eventBus_->SubscribeUnbuffered(ctx, kSubscriber, types::EventQuery().NewBlockHeader);
  if (!headers) return std::unexpected(headers.error());
  auto txs = eventBus_->SubscribeUnbuffered(ctx, kSubscriber, types::EventQuery().Tx);
  if (!txs) return std::unexpected(txs.error());
  quit_ = cc::Chan<cc::Empty>::Make(0);
  thread_ = cc::Thread("IndexerService", [this, h = *headers, t = *txs] { indexLoop(h, t); });
  return {};
}

void IndexerService::OnStop() {
  if (eventBus_->IsRunning()) (void)eventBus_->UnsubscribeAll(cc::Background(), kSubscriber);
  if (quit_) quit_.Close();
  thread_.Join();
}

void IndexerService::indexLoop(libs::pubsub::SubscriptionPtr headers,
                               libs::pubsub::SubscriptionPtr txs) {
  // Takes the next message of `sub`; false once the service stops or the subscription ends.
  auto next = [&](const libs::pubsub::SubscriptionPtr& sub, libs::pubsub::Message& out) {
    bool got = false;
    cc::Select()
        .Recv(sub->Out(), [&](libs::pubsub::Message m, bool ok) {
          got = ok;
          out = std::move(m);
        })
        .Recv(sub->Cancelled())
        .Recv(quit_)
        .Run();
    return got;
  };
  for (;;) {
    libs::pubsub::Message msg;
    if (!next(headers, msg)) return;
    auto header = EventData<types::EventDataNewBlockHeader>(msg);
    if (!header) continue;
    const int64_t height = header->Header.Height;
    Batch batch(header->NumTxs);
    bool added = true;
    for (int64_t i = 0; i < header->NumTxs; ++i) {
      if (!next(txs, msg)) return;
      auto tx = EventData<types::EventDataTx>(msg);
      if (!tx) continue;
      if (auto r = batch.Add(std::make_shared<const types::TxResult>(tx->TxResult)); !r) {
        Logger()->Error("Failed to index block", {"height", height, "err", r.error()});
        added = false;
      }
    }
    if (!added) continue;
    if (auto r = idr_->AddBatch(batch); !r) {
      Logger()->Error("Failed to index block", {"height", height, "err", r.error()});
    } else {
      Logger()->Info("Indexed block", {"height", height});
    }
  }
}

}  // namespace engine::state::txindex
