// The vocabulary of the engine's events: the event type names carried in the "tm.event" tag,
// the records published with each event, their Amino registration, and the queries with which
// subscribers select events. The records are values, not changed after publication; the query
// values are made once at start (InitEventQueries) and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/types/abci_amino.h"
#include "engine/libs/pubsub/query/query.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"
#include "engine/types/validator.h"
#include "engine/types/vote.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"

namespace engine::types {

// Event types (values of the "tm.event" tag).
inline constexpr std::string_view kEventNewBlock = "NewBlock";
inline constexpr std::string_view kEventNewBlockHeader = "NewBlockHeader";
inline constexpr std::string_view kEventTx = "Tx";
inline constexpr std::string_view kEventValidatorSetUpdates = "ValidatorSetUpdates";
inline constexpr std::string_view kEventCompleteProposal = "CompleteProposal";
inline constexpr std::string_view kEventLock = "Lock";
inline constexpr std::string_view kEventNewRound = "NewRound";
inline constexpr std::string_view kEventNewRoundStep = "NewRoundStep";
inline constexpr std::string_view kEventPolka = "Polka";
inline constexpr std::string_view kEventRelock = "Relock";
inline constexpr std::string_view kEventTimeoutPropose = "TimeoutPropose";
inline constexpr std::string_view kEventTimeoutWait = "TimeoutWait";
inline constexpr std::string_view kEventUnlock = "Unlock";
inline constexpr std::string_view kEventValidBlock = "ValidBlock";
inline constexpr std::string_view kEventVote = "Vote";

// Tag keys fixed by the engine.
inline constexpr std::string_view kEventTypeKey = "tm.event";
inline constexpr std::string_view kTxHashKey = "tx.hash";
inline constexpr std::string_view kTxHeightKey = "tx.height";

// One executed transaction: its height, position in the block, bytes and delivery result.
// The delivery result has no Amino binary form (abci_amino.h), so neither has this record; its
// JSON form is complete.
struct TxResult {
  int64_t Height = 0;
  uint32_t Index = 0;
  types::Tx Tx;
  abci::types::ResponseDeliverTx Result;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TxResult", a::Field(1, "height", &TxResult::Height),
                     a::Field(2, "index", &TxResult::Index), a::Field(3, "tx", &TxResult::Tx),
                     a::Field(4, "result", &TxResult::Result));
  }
};

// The type of every event record.
class TMEventData : public platform::amino::Registered {};

// The three records below carry application responses, which have no Amino binary form:
// they travel as JSON only, and the binary encoder refuses them (abci_amino.h).
struct EventDataNewBlock final : TMEventData {
  std::shared_ptr<types::Block> Block;
  abci::types::ResponseBeginBlock ResultBeginBlock;
  abci::types::ResponseEndBlock ResultEndBlock;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataNewBlock", a::Field(1, "block", &EventDataNewBlock::Block),
                     a::Field(2, "result_begin_block", &EventDataNewBlock::ResultBeginBlock),
                     a::Field(3, "result_end_block", &EventDataNewBlock::ResultEndBlock));
  }
};

struct EventDataNewBlockHeader final : TMEventData {
  types::Header Header;
  int64_t NumTxs = 0;
  abci::types::ResponseBeginBlock ResultBeginBlock;
  abci::types::ResponseEndBlock ResultEndBlock;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataNewBlockHeader",
                     a::Field(1, "header", &EventDataNewBlockHeader::Header),
                     a::Field(2, "num_txs", &EventDataNewBlockHeader::NumTxs),
                     a::Field(3, "result_begin_block", &EventDataNewBlockHeader::ResultBeginBlock),
                     a::Field(4, "result_end_block", &EventDataNewBlockHeader::ResultEndBlock));
  }
};

// The transaction result is embedded without a JSON key, so the JSON form uses its type name.
struct EventDataTx final : TMEventData {
  types::TxResult TxResult;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataTx", a::Field(1, "TxResult", &EventDataTx::TxResult));
  }
};

struct ValidatorInfo {
  libs::bytes::HexBytes Address;
  int64_t Index = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorInfo", a::Field(1, "address", &ValidatorInfo::Address),
                     a::Field(2, "index", &ValidatorInfo::Index));
  }
};

struct EventDataRoundState final : TMEventData {
  int64_t Height = 0;
  int64_t Round = 0;
  std::string Step;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataRoundState", a::Field(1, "height", &EventDataRoundState::Height),
                     a::Field(2, "round", &EventDataRoundState::Round),
                     a::Field(3, "step", &EventDataRoundState::Step));
  }
};

struct EventDataNewRound final : TMEventData {
  int64_t Height = 0;
  int64_t Round = 0;
  std::string Step;
  ValidatorInfo Proposer;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataNewRound", a::Field(1, "height", &EventDataNewRound::Height),
                     a::Field(2, "round", &EventDataNewRound::Round),
                     a::Field(3, "step", &EventDataNewRound::Step),
                     a::Field(4, "proposer", &EventDataNewRound::Proposer));
  }
};

struct EventDataCompleteProposal final : TMEventData {
  int64_t Height = 0;
  int64_t Round = 0;
  std::string Step;
  types::BlockID BlockID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataCompleteProposal",
                     a::Field(1, "height", &EventDataCompleteProposal::Height),
                     a::Field(2, "round", &EventDataCompleteProposal::Round),
                     a::Field(3, "step", &EventDataCompleteProposal::Step),
                     a::Field(4, "block_id", &EventDataCompleteProposal::BlockID));
  }
};

// No JSON key is declared for the vote, so the JSON form uses the member name.
struct EventDataVote final : TMEventData {
  VotePtr Vote;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataVote", a::Field(1, "Vote", &EventDataVote::Vote));
  }
};

struct EventDataValidatorSetUpdates final : TMEventData {
  std::vector<ValidatorPtr> ValidatorUpdates;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.EventDataValidatorSetUpdates",
                     a::Field(1, "validator_updates", &EventDataValidatorSetUpdates::ValidatorUpdates));
  }
};

struct EventDataString final : TMEventData {
  std::string Value;
  std::string MarshalAmino() const { return Value; }
  platform::Result<void> UnmarshalAmino(std::string v) {
    Value = std::move(v);
    return {};
  }
};

// Registered names of the event records.
inline constexpr std::string_view kEventDataNewBlockName = "zidudodaro/event/NewBlock";
inline constexpr std::string_view kEventDataNewBlockHeaderName = "zidudodaro/event/NewBlockHeader";
inline constexpr std::string_view kEventDataTxName = "zidudodaro/event/Tx";
inline constexpr std::string_view kEventDataRoundStateName = "zidudodaro/event/RoundState";
inline constexpr std::string_view kEventDataNewRoundName = "zidudodaro/event/NewRound";
inline constexpr std::string_view kEventDataCompleteProposalName = "zidudodaro/event/CompleteProposal";
inline constexpr std::string_view kEventDataVoteName = "zidudodaro/event/Vote";
inline constexpr std::string_view kEventDataValidatorSetUpdatesName = "zidudodaro/event/ValidatorSetUpdates";
inline constexpr std::string_view kEventDataStringName = "zidudodaro/event/ProposalString";

// Registers TMEventData and the nine event records under their names, in the order of the name
// list above.
void RegisterEventDatas(platform::amino::Codec& cdc);

// tm.event='<eventType>'.
libs::pubsub::QueryPtr QueryForEvent(std::string_view eventType);
// tm.event='Tx' AND tx.hash='<SHA-256 of tx, upper-case hexadecimal>'.
libs::pubsub::QueryPtr EventQueryTxFor(platform::ByteView tx);

// The query of each event type, made by InitEventQueries (once, at start, before other threads).
struct EventQueries {
  libs::pubsub::QueryPtr CompleteProposal, Lock, NewBlock, NewBlockHeader, NewRound, NewRoundStep,
      Polka, Relock, TimeoutPropose, TimeoutWait, Tx, Unlock, ValidatorSetUpdates, ValidBlock, Vote;
};
void InitEventQueries();
// Raises platform::Panic before InitEventQueries.
const EventQueries& EventQuery();

}  // namespace engine::types
