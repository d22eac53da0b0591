// The event bus: the engine's typed front to the publish/subscribe server. Consensus publishes
// round events on it, block execution block, header, transaction and validator-update events;
// the transaction indexer and the RPC server subscribe with queries over the tags.
//
// The bus owns its server and holds no other state; any thread may call it. With buffer
// capacity 0 (the node's choice) every publication waits until the server's loop takes it, and
// the loop waits on every unbuffered subscriber until it takes the message: a slow unbuffered
// subscriber slows the publisher and never loses an event. Published messages carry a
// std::shared_ptr<const TMEventData> that subscribers cast to the record of the event type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/pubsub/pubsub.h"
#include "engine/libs/service/service.h"
#include "engine/types/events.h"

namespace engine::types {

inline constexpr int kDefaultEventBusCapacity = 0;

// The application's events as tags: "<type>.<key>" -> values in order; events with an empty
// type and attributes with an empty key are skipped (and logged at debug level).
libs::pubsub::Events ValidateAndStringifyEvents(const std::vector<abci::types::Event>& events,
                                                const libs::log::LoggerPtr& logger);

// What block execution publishes through.
class BlockEventPublisher {
 public:
  virtual ~BlockEventPublisher() = default;
  virtual platform::Result<void> PublishEventNewBlock(const EventDataNewBlock& data) = 0;
  virtual platform::Result<void> PublishEventNewBlockHeader(const EventDataNewBlockHeader& data) = 0;
  virtual platform::Result<void> PublishEventTx(const EventDataTx& data) = 0;
  virtual platform::Result<void> PublishEventValidatorSetUpdates(
      const EventDataValidatorSetUpdates& data) = 0;
};

class EventBus final : public libs::service::BaseService, public BlockEventPublisher {
 public:
  explicit EventBus(int bufferCapacity = kDefaultEventBusCapacity);
  ~EventBus() override;

  void SetLogger(libs::log::LoggerPtr logger) override;
  platform::Result<void> OnStart() override;
  void OnStop() override;

  int NumClients() const { return pubsub_.NumClients(); }
  int NumClientSubscriptions(const std::string& subscriber) const {
    return pubsub_.NumClientSubscriptions(subscriber);
  }
  platform::Result<libs::pubsub::SubscriptionPtr> Subscribe(
      const platform::concurrency::Context& ctx, const std::string& subscriber,
      libs::pubsub::QueryPtr query, std::vector<int> outCapacity = {});
  platform::Result<libs::pubsub::SubscriptionPtr> SubscribeUnbuffered(
      const platform::concurrency::Context& ctx, const std::string& subscriber,
      libs::pubsub::QueryPtr query);
  platform::Result<void> Unsubscribe(const platform::concurrency::Context& ctx,
                                     const std::string& subscriber, const libs::pubsub::QueryPtr& query);
  platform::Result<void> UnsubscribeAll(const platform::concurrency::Context& ctx,
                                        const std::string& subscriber);

  // Publishes `data` with the single tag tm.event=eventType.
  platform::Result<void> Publish(std::string_view eventType, std::shared_ptr<const TMEventData> data);

  platform::Result<void> PublishEventNewBlock(const EventDataNewBlock& data) override;
  platform::Result<void> PublishEventNewBlockHeader(const EventDataNewBlockHeader& data) override;
  platform::Result<void> PublishEventTx(const EventDataTx& data) override;
  platform::Result<void> PublishEventValidatorSetUpdates(const EventDataValidatorSetUpdates& data) override;
  platform::Result<void> PublishEventVote(const EventDataVote& data);
  platform::Result<void> PublishEventNewRound(const EventDataNewRound& data);
  platform::Result<void> PublishEventCompleteProposal(const EventDataCompleteProposal& data);
  platform::Result<void> PublishEventNewRoundStep(const EventDataRoundState& data);
  platform::Result<void> PublishEventTimeoutPropose(const EventDataRoundState& data);
  platform::Result<void> PublishEventTimeoutWait(const EventDataRoundState& data);
  platform::Result<void> PublishEventValidBlock(const EventDataRoundState& data);
  platform::Result<void> PublishEventPolka(const EventDataRoundState& data);
  platform::Result<void> PublishEventUnlock(const EventDataRoundState& data);
  platform::Result<void> PublishEventRelock(const EventDataRoundState& data);
  platform::Result<void> PublishEventLock(const EventDataRoundState& data);

 private:
  platform::Result<void> PublishWithTags(std::shared_ptr<const TMEventData> data,
                                         libs::pubsub::Events tags, std::string_view eventType);

  libs::pubsub::Server pubsub_;
};

// A bus that accepts everything and delivers nothing.
class NopEventBus final : public BlockEventPublisher {
 public:
  platform::Result<void> Subscribe(const platform::concurrency::Context&, const std::string&,
                                   libs::pubsub::QueryPtr, const void* = nullptr) {
    return {};
  }
  platform::Result<void> Unsubscribe(const platform::concurrency::Context&, const std::string&,
                                     const libs::pubsub::QueryPtr&) {
    return {};
  }
  platform::Result<void> UnsubscribeAll(const platform::concurrency::Context&, const std::string&) {
    return {};
  }
  platform::Result<void> PublishEventNewBlock(const EventDataNewBlock&) override { return {}; }
  platform::Result<void> PublishEventNewBlockHeader(const EventDataNewBlockHeader&) override { return {}; }
  platform::Result<void> PublishEventTx(const EventDataTx&) override { return {}; }
  platform::Result<void> PublishEventValidatorSetUpdates(const EventDataValidatorSetUpdates&) override {
    return {};
  }
  platform::Result<void> PublishEventVote(const EventDataVote&) { return {}; }
  platform::Result<void> PublishEventNewRound(const EventDataNewRound&) { return {}; }
  platform::Result<void> PublishEventCompleteProposal(const EventDataCompleteProposal&) { return {}; }
  platform::Result<void> PublishEventNewRoundStep(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventTimeoutPropose(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventTimeoutWait(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventPolka(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventUnlock(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventRelock(const EventDataRoundState&) { return {}; }
  platform::Result<void> PublishEventLock(const EventDataRoundState&) { return {}; }
};

}  // namespace engine::types
