#include "engine/types/event_bus.h"

#include <fmt/format.h>

#include "platform/encoding/hex.h"

namespace engine::types {

namespace {

// The text form of an application event for log lines.
std::string EventText(const abci::types::Event& ev) {
  std::string out = "{" + ev.Type + " [";
  for (size_t i = 0; i < ev.Attributes.size(); ++i) {
    if (i) out += " ";
    out += platform::ToString(ev.Attributes[i].Key) + "=" + platform::ToString(ev.Attributes[i].Value);
  }
  return out + "]}";
}

std::vector<abci::types::Event> Join(const std::vector<abci::types::Event>& a,
                                     const std::vector<abci::types::Event>& b) {
  std::vector<abci::types::Event> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

namespace {

// The tags of `events`; `logger()` gives the logger for the skipped ones, and is called only
// when one is skipped: building a transaction's logger (its whole text) for every published
// transaction cost more than the rest of the tags, and almost no event is ever skipped.
template <class MakeLogger>
libs::pubsub::Events StringifyEvents(const std::vector<abci::types::Event>& events, MakeLogger&& logger) {
  libs::pubsub::Events result;
  for (const auto& ev : events) {
    if (ev.Type.empty()) {
      logger()->Debug("Got an event with an empty type (skipping)", {"event", EventText(ev)});
      continue;
    }
    for (const auto& attr : ev.Attributes) {
      if (attr.Key.empty()) {
        logger()->Debug("Got an event attribute with an empty key(skipping)", {"event", EventText(ev)});
        continue;
      }
      result[fmt::format("{}.{}", ev.Type, platform::AsStringView(attr.Key))].push_back(
          platform::ToString(attr.Value));
    }
  }
  return result;
}

}  // namespace

libs::pubsub::Events ValidateAndStringifyEvents(const std::vector<abci::types::Event>& events,
                                                const libs::log::LoggerPtr& logger) {
  return StringifyEvents(events, [&]() -> const libs::log::LoggerPtr& { return logger; });
}

EventBus::EventBus(int bufferCapacity)
    : BaseService(nullptr, "EventBus"),
      pubsub_({libs::pubsub::BufferCapacity(bufferCapacity)}) {}

EventBus::~EventBus() {
  if (IsRunning()) (void)Stop();
}

void EventBus::SetLogger(libs::log::LoggerPtr logger) {
  BaseService::SetLogger(logger);
  pubsub_.SetLogger(logger->With({"module", "pubsub"}));
}

platform::Result<void> EventBus::OnStart() { return pubsub_.Start(); }

void EventBus::OnStop() { (void)pubsub_.Stop(); }

platform::Result<libs::pubsub::SubscriptionPtr> EventBus::Subscribe(
    const platform::concurrency::Context& ctx, const std::string& subscriber,
    libs::pubsub::QueryPtr query, std::vector<int> outCapacity) {
  return pubsub_.Subscribe(ctx, subscriber, std::move(query), std::move(outCapacity));
}

platform::Result<libs::pubsub::SubscriptionPtr> EventBus::SubscribeUnbuffered(
    const platform::concurrency::Context& ctx, const std::string& subscriber,
    libs::pubsub::QueryPtr query) {
  return pubsub_.SubscribeUnbuffered(ctx, subscriber, std::move(query));
}

platform::Result<void> EventBus::Unsubscribe(const platform::concurrency::Context& ctx,
                                             const std::string& subscriber,
                                             const libs::pubsub::QueryPtr& query) {
  return pubsub_.Unsubscribe(ctx, subscriber, query);
}

platform::Result<void> EventBus::UnsubscribeAll(const platform::concurrency::Context& ctx,
                                                const std::string& subscriber) {
  return pubsub_.UnsubscribeAll(ctx, subscriber);
}

platform::Result<void> EventBus::PublishWithTags(std::shared_ptr<const TMEventData> data,
                                                 libs::pubsub::Events tags,
                                                 std::string_view eventType) {
  tags[std::string(kEventTypeKey)].emplace_back(eventType);
  return pubsub_.PublishWithEvents(platform::concurrency::Context(), std::move(data), std::move(tags));
}

platform::Result<void> EventBus::Publish(std::string_view eventType,
                                         std::shared_ptr<const TMEventData> data) {
  return PublishWithTags(std::move(data), {}, eventType);
}

platform::Result<void> EventBus::PublishEventNewBlock(const EventDataNewBlock& data) {
  auto logger = Logger()->With({"block", BlockStringShort(data.Block.get())});
  auto tags = ValidateAndStringifyEvents(Join(data.ResultBeginBlock.Events, data.ResultEndBlock.Events),
                                         logger);
  return PublishWithTags(std::make_shared<EventDataNewBlock>(data), std::move(tags), kEventNewBlock);
}

platform::Result<void> EventBus::PublishEventNewBlockHeader(const EventDataNewBlockHeader& data) {
  auto logger = Logger()->With({"header", data.Header.StringIndented("")});
  auto tags = ValidateAndStringifyEvents(Join(data.ResultBeginBlock.Events, data.ResultEndBlock.Events),
                                         logger);
  return PublishWithTags(std::make_shared<EventDataNewBlockHeader>(data), std::move(tags),
                         kEventNewBlockHeader);
}

platform::Result<void> EventBus::PublishEventTx(const EventDataTx& data) {
  libs::log::LoggerPtr logger;
  auto tags = StringifyEvents(data.TxResult.Result.Events, [&]() -> const libs::log::LoggerPtr& {
    if (!logger) logger = Logger()->With({"tx", TxString(data.TxResult.Tx)});
    return logger;
  });
  tags[std::string(kEventTypeKey)].emplace_back(kEventTx);
  tags[std::string(kTxHashKey)].push_back(platform::encoding::HexEncodeUpper(TxHash(data.TxResult.Tx)));
  tags[std::string(kTxHeightKey)].push_back(std::to_string(data.TxResult.Height));
  return pubsub_.PublishWithEvents(platform::concurrency::Context(),
                                   std::shared_ptr<const TMEventData>(std::make_shared<EventDataTx>(data)),
                                   std::move(tags));
}

platform::Result<void> EventBus::PublishEventValidatorSetUpdates(const EventDataValidatorSetUpdates& data) {
  return Publish(kEventValidatorSetUpdates, std::make_shared<EventDataValidatorSetUpdates>(data));
}
platform::Result<void> EventBus::PublishEventVote(const EventDataVote& data) {
  return Publish(kEventVote, std::make_shared<EventDataVote>(data));
}
platform::Result<void> EventBus::PublishEventNewRound(const EventDataNewRound& data) {
  return Publish(kEventNewRound, std::make_shared<EventDataNewRound>(data));
}
platform::Result<void> EventBus::PublishEventCompleteProposal(const EventDataCompleteProposal& data) {
  return Publish(kEventCompleteProposal, std::make_shared<EventDataCompleteProposal>(data));
}
platform::Result<void> EventBus::PublishEventNewRoundStep(const EventDataRoundState& data) {
  return Publish(kEventNewRoundStep, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventTimeoutPropose(const EventDataRoundState& data) {
  return Publish(kEventTimeoutPropose, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventTimeoutWait(const EventDataRoundState& data) {
  return Publish(kEventTimeoutWait, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventValidBlock(const EventDataRoundState& data) {
  return Publish(kEventValidBlock, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventPolka(const EventDataRoundState& data) {
  return Publish(kEventPolka, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventUnlock(const EventDataRoundState& data) {
  return Publish(kEventUnlock, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventRelock(const EventDataRoundState& data) {
  return Publish(kEventRelock, std::make_shared<EventDataRoundState>(data));
}
platform::Result<void> EventBus::PublishEventLock(const EventDataRoundState& data) {
  return Publish(kEventLock, std::make_shared<EventDataRoundState>(data));
}

}  // namespace engine::types
