// The consensus messages peers exchange (and that the write-ahead log carries): round-step and
// valid-block news, proposals, proof-of-lock bit arrays, block parts, votes, has-vote news,
// claims of a two-thirds majority and the answering vote bit arrays. Each is a registered Amino
// record behind the `Message` interface; `DecodeMsg` reads one from outside bytes (at most
// kMaxMsgSize) and `ValidateBasic` is the check every received message passes before anything
// else looks at it. Records are values; the codec is built once at start and then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/consensus/types/round_state.h"
#include "engine/libs/bits/bit_array.h"
#include "engine/types/block_id.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::consensus {

using types::RoundStepType;

inline constexpr size_t kMaxMsgSize = 1048576;
inline constexpr int64_t kMaxBlockPartsCount = 1601;
inline constexpr int64_t kMaxVotesCount = 10000;

// A bit array as it travels: its length and its 64-bit words.
struct BitArrayWire {
  int64_t Bits = 0;
  std::vector<uint64_t> Elems;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("bits.BitArray", a::Field(1, "bits", &BitArrayWire::Bits),
                     a::Field(2, "elems", &BitArrayWire::Elems));
  }
};
std::shared_ptr<BitArrayWire> ToWire(const libs::bits::BitArray* a);
// Null for a missing array or one whose words do not cover its length.
libs::bits::BitArrayPtr FromWire(const BitArrayWire* w);
int64_t WireSize(const BitArrayWire* w);

struct Message : platform::amino::Registered {
  virtual platform::Result<void> ValidateBasic() const = 0;
  virtual std::string String() const = 0;
};
using MessagePtr = std::shared_ptr<const Message>;

struct NewRoundStepMessage final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  RoundStepType Step = RoundStepType{0};
  int64_t SecondsSinceStartTime = 0;
  int64_t LastCommitRound = 0;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.NewRoundStepMessage", a::Field(1, "Height", &NewRoundStepMessage::Height),
                     a::Field(2, "Round", &NewRoundStepMessage::Round), a::Field(3, "Step", &NewRoundStepMessage::Step),
                     a::Field(4, "SecondsSinceStartTime", &NewRoundStepMessage::SecondsSinceStartTime),
                     a::Field(5, "LastCommitRound", &NewRoundStepMessage::LastCommitRound));
  }
};

struct NewValidBlockMessage final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  engine::types::PartSetHeader BlockPartsHeader;
  std::shared_ptr<BitArrayWire> BlockParts;
  bool IsCommit = false;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.NewValidBlockMessage", a::Field(1, "Height", &NewValidBlockMessage::Height),
                     a::Field(2, "Round", &NewValidBlockMessage::Round),
                     a::Field(3, "BlockPartsHeader", &NewValidBlockMessage::BlockPartsHeader),
                     a::Field(4, "BlockParts", &NewValidBlockMessage::BlockParts),
                     a::Field(5, "IsCommit", &NewValidBlockMessage::IsCommit));
  }
};

struct ProposalMessage final : Message {
  std::shared_ptr<engine::types::Proposal> Proposal;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.ProposalMessage", a::Field(1, "Proposal", &ProposalMessage::Proposal));
  }
};

struct ProposalPOLMessage final : Message {
  int64_t Height = 0;
  int64_t ProposalPOLRound = 0;
  std::shared_ptr<BitArrayWire> ProposalPOL;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.ProposalPOLMessage", a::Field(1, "Height", &ProposalPOLMessage::Height),
                     a::Field(2, "ProposalPOLRound", &ProposalPOLMessage::ProposalPOLRound),
                     a::Field(3, "ProposalPOL", &ProposalPOLMessage::ProposalPOL));
  }
};

struct BlockPartMessage final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  std::shared_ptr<engine::types::Part> Part;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.BlockPartMessage", a::Field(1, "Height", &BlockPartMessage::Height),
                     a::Field(2, "Round", &BlockPartMessage::Round), a::Field(3, "Part", &BlockPartMessage::Part));
  }
};

struct VoteMessage final : Message {
  std::shared_ptr<engine::types::Vote> Vote;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.VoteMessage", a::Field(1, "Vote", &VoteMessage::Vote));
  }
};

struct HasVoteMessage final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  engine::types::SignedMsgType Type = engine::types::SignedMsgType{0};
  int64_t Index = 0;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.HasVoteMessage", a::Field(1, "Height", &HasVoteMessage::Height),
                     a::Field(2, "Round", &HasVoteMessage::Round), a::Field(3, "Type", &HasVoteMessage::Type),
                     a::Field(4, "Index", &HasVoteMessage::Index));
  }
};

struct VoteSetMaj23Message final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  engine::types::SignedMsgType Type = engine::types::SignedMsgType{0};
  engine::types::BlockID BlockID;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.VoteSetMaj23Message", a::Field(1, "Height", &VoteSetMaj23Message::Height),
                     a::Field(2, "Round", &VoteSetMaj23Message::Round), a::Field(3, "Type", &VoteSetMaj23Message::Type),
                     a::Field(4, "BlockID", &VoteSetMaj23Message::BlockID));
  }
};

struct VoteSetBitsMessage final : Message {
  int64_t Height = 0;
  int64_t Round = 0;
  engine::types::SignedMsgType Type = engine::types::SignedMsgType{0};
  engine::types::BlockID BlockID;
  std::shared_ptr<BitArrayWire> Votes;
  platform::Result<void> ValidateBasic() const override;
  std::string String() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.VoteSetBitsMessage", a::Field(1, "Height", &VoteSetBitsMessage::Height),
                     a::Field(2, "Round", &VoteSetBitsMessage::Round), a::Field(3, "Type", &VoteSetBitsMessage::Type),
                     a::Field(4, "BlockID", &VoteSetBitsMessage::BlockID),
                     a::Field(5, "Votes", &VoteSetBitsMessage::Votes));
  }
};

// Registers the Message interface and the nine records, in the order above.
void RegisterMessages(platform::amino::Codec& cdc);

// The consensus codec: the messages, the write-ahead-log records and the block records. Built
// on first use (thread-safe), then only read.
const platform::amino::Codec& Cdc();

// One message from outside bytes: longer than kMaxMsgSize is refused, otherwise the decoder's
// errors are returned unchanged.
platform::Result<MessagePtr> DecodeMsg(platform::ByteView bz);
platform::Bytes EncodeMsg(const MessagePtr& msg);

}  // namespace engine::consensus
