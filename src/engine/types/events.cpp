#include "engine/types/events.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace engine::types {

namespace {
std::once_flag g_queriesOnce;
const EventQueries* g_queries = nullptr;  // written once under g_queriesOnce, then only read
}  // namespace

void RegisterEventDatas(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<TMEventData>("zidudodaro/event/TMEventData");
  cdc.RegisterConcrete<EventDataNewBlock>(std::string(kEventDataNewBlockName));
  cdc.RegisterConcrete<EventDataNewBlockHeader>(std::string(kEventDataNewBlockHeaderName));
  cdc.RegisterConcrete<EventDataTx>(std::string(kEventDataTxName));
  cdc.RegisterConcrete<EventDataRoundState>(std::string(kEventDataRoundStateName));
  cdc.RegisterConcrete<EventDataNewRound>(std::string(kEventDataNewRoundName));
  cdc.RegisterConcrete<EventDataCompleteProposal>(std::string(kEventDataCompleteProposalName));
  cdc.RegisterConcrete<EventDataVote>(std::string(kEventDataVoteName));
  cdc.RegisterConcrete<EventDataValidatorSetUpdates>(std::string(kEventDataValidatorSetUpdatesName));
  cdc.RegisterConcrete<EventDataString>(std::string(kEventDataStringName));
}

libs::pubsub::QueryPtr QueryForEvent(std::string_view eventType) {
  return libs::pubsub::query::Query::MustParse(fmt::format("{}='{}'", kEventTypeKey, eventType));
}

libs::pubsub::QueryPtr EventQueryTxFor(platform::ByteView tx) {
  return libs::pubsub::query::Query::MustParse(
      fmt::format("{}='{}' AND {}='{}'", kEventTypeKey, kEventTx, kTxHashKey,
                  platform::encoding::HexEncodeUpper(TxHash(tx))));
}

void InitEventQueries() {
  std::call_once(g_queriesOnce, [] {
    auto* q = new EventQueries{
        QueryForEvent(kEventCompleteProposal), QueryForEvent(kEventLock),
        QueryForEvent(kEventNewBlock),         QueryForEvent(kEventNewBlockHeader),
        QueryForEvent(kEventNewRound),         QueryForEvent(kEventNewRoundStep),
        QueryForEvent(kEventPolka),            QueryForEvent(kEventRelock),
        QueryForEvent(kEventTimeoutPropose),   QueryForEvent(kEventTimeoutWait),
        QueryForEvent(kEventTx),               QueryForEvent(kEventUnlock),
        QueryForEvent(kEventValidatorSetUpdates), QueryForEvent(kEventValidBlock),
        QueryForEvent(kEventVote)};
    g_queries = q;  // lives for the whole process
  });
}

const EventQueries& EventQuery() {
  if (g_queries == nullptr) throw platform::Panic("event queries used before InitEventQueries");
  return *g_queries;
}

}  // namespace engine::types
