#include "engine/consensus/messages.h"

#include <fmt/format.h>

#include <mutex>

#include "engine/consensus/wal.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"

namespace engine::consensus {

using platform::Err;
using platform::Result;

std::shared_ptr<BitArrayWire> ToWire(const libs::bits::BitArray* a) {
  if (!a) return nullptr;
  auto w = std::make_shared<BitArrayWire>();
  w->Bits = a->Size();
  w->Elems.assign(static_cast<size_t>((w->Bits + 63) / 64), 0);
  for (int64_t i = 0; i < w->Bits; ++i) {
    if (a->GetIndex(i)) w->Elems[static_cast<size_t>(i / 64)] |= uint64_t(1) << (i % 64);
  }
  return w;
}

libs::bits::BitArrayPtr FromWire(const BitArrayWire* w) {
  if (!w || w->Bits <= 0) return nullptr;
  // The words must cover the declared length exactly: a peer's length alone never decides
  // how much memory is taken.
  if (static_cast<int64_t>(w->Elems.size()) != (w->Bits + 63) / 64) return nullptr;
  auto a = libs::bits::NewBitArray(w->Bits);
  for (int64_t i = 0; i < w->Bits; ++i) {
    if (w->Elems[static_cast<size_t>(i / 64)] >> (i % 64) & 1) a->SetIndex(i, true);
  }
  return a;
}

int64_t WireSize(const BitArrayWire* w) { return w ? w->Bits : 0; }

namespace {
std::string WireString(const BitArrayWire* w) {
  if (!w) return "nil-BitArray";
  if (static_cast<int64_t>(w->Elems.size()) != (w->Bits + 63) / 64 || w->Bits <= 0) {
    return fmt::format("BA{{{}:?}}", w->Bits);
  }
  return libs::bits::String(FromWire(w).get());
}
}  // namespace

Result<void> NewRoundStepMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (!types::IsValid(Step)) return Err("invalid Step");
  if ((Height == 1 && LastCommitRound != -1) || (Height > 1 && LastCommitRound < -1)) {
    return Err("invalid LastCommitRound (for 1st block: -1, for others: >= 0)");
  }
  return {};
}
std::string NewRoundStepMessage::String() const {
  return fmt::format("[NewRoundStep H:{} R:{} S:{} LCR:{}]", Height, Round, types::StepString(Step), LastCommitRound);
}

Result<void> NewValidBlockMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (auto r = BlockPartsHeader.ValidateBasic(); !r) return Err(fmt::format("wrong BlockPartsHeader: {}", r.error().Text()));
  if (WireSize(BlockParts.get()) == 0) return Err("empty blockParts");
  if (WireSize(BlockParts.get()) != BlockPartsHeader.Total) {
    return Err(fmt::format("blockParts bit array size {} not equal to BlockPartsHeader.Total {}",
                           WireSize(BlockParts.get()), BlockPartsHeader.Total));
  }
  if (WireSize(BlockParts.get()) > kMaxBlockPartsCount) {
    return Err(fmt::format("blockParts bit array is too big: {}, max: {}", WireSize(BlockParts.get()),
                           kMaxBlockPartsCount));
  }
  return {};
}
std::string NewValidBlockMessage::String() const {
  return fmt::format("[ValidBlockMessage H:{} R:{} BP:{} BA:{} IsCommit:{}]", Height, Round, BlockPartsHeader.String(),
                     WireString(BlockParts.get()), IsCommit);
}

Result<void> ProposalMessage::ValidateBasic() const {
  if (!Proposal) return Err("nil Proposal");
  return Proposal->ValidateBasic();
}
std::string ProposalMessage::String() const {
  return fmt::format("[Proposal {}]", Proposal ? Proposal->String() : "nil-Proposal");
}

Result<void> ProposalPOLMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (ProposalPOLRound < 0) return Err("negative ProposalPOLRound");
  if (WireSize(ProposalPOL.get()) == 0) return Err("empty ProposalPOL bit array");
  if (WireSize(ProposalPOL.get()) > kMaxVotesCount) {
    return Err(fmt::format("ProposalPOL bit array is too big: {}, max: {}", WireSize(ProposalPOL.get()), kMaxVotesCount));
  }
  return {};
}
std::string ProposalPOLMessage::String() const {
  return fmt::format("[ProposalPOL H:{} POLR:{} POL:{}]", Height, ProposalPOLRound, WireString(ProposalPOL.get()));
}

Result<void> BlockPartMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (!Part) return Err("wrong Part: nil Part");
  if (auto r = Part->ValidateBasic(); !r) return Err(fmt::format("wrong Part: {}", r.error().Text()));
  return {};
}
std::string BlockPartMessage::String() const {
  return fmt::format("[BlockPart H:{} R:{} P:{}]", Height, Round, Part ? Part->String() : "nil-Part");
}

Result<void> VoteMessage::ValidateBasic() const {
  if (!Vote) return Err("nil Vote");
  return Vote->ValidateBasic();
}
std::string VoteMessage::String() const { return fmt::format("[Vote {}]", engine::types::VoteString(Vote.get())); }

Result<void> HasVoteMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (!engine::types::IsVoteTypeValid(Type)) return Err("invalid Type");
  if (Index < 0) return Err("negative Index");
  return {};
}
std::string HasVoteMessage::String() const {
  return fmt::format("[HasVote VI:{} V:{{{}/{:02}/{}}}]", Index, Height, Round, uint8_t(Type));
}

Result<void> VoteSetMaj23Message::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (!engine::types::IsVoteTypeValid(Type)) return Err("invalid Type");
  if (auto r = BlockID.ValidateBasic(); !r) return Err(fmt::format("wrong BlockID: {}", r.error().Text()));
  return {};
}
std::string VoteSetMaj23Message::String() const {
  return fmt::format("[VSM23 {}/{:02}/{} {}]", Height, Round, uint8_t(Type), BlockID.String());
}

Result<void> VoteSetBitsMessage::ValidateBasic() const {
  if (Height < 0) return Err("negative Height");
  if (Round < 0) return Err("negative Round");
  if (!engine::types::IsVoteTypeValid(Type)) return Err("invalid Type");
  if (auto r = BlockID.ValidateBasic(); !r) return Err(fmt::format("wrong BlockID: {}", r.error().Text()));
  if (WireSize(Votes.get()) > kMaxVotesCount) {
    return Err(fmt::format("votes bit array is too big: {}, max: {}", WireSize(Votes.get()), kMaxVotesCount));
  }
  return {};
}
std::string VoteSetBitsMessage::String() const {
  return fmt::format("[VSB {}/{:02}/{} {} {}]", Height, Round, uint8_t(Type), BlockID.String(), WireString(Votes.get()));
}

void RegisterMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Message>("consensus.ConsensusMessage");
  cdc.RegisterConcrete<NewRoundStepMessage>("zidudodaro/NewRoundStepMessage");
  cdc.RegisterConcrete<NewValidBlockMessage>("zidudodaro/NewValidBlockMessage");
  cdc.RegisterConcrete<ProposalMessage>("zidudodaro/Proposal");
  cdc.RegisterConcrete<ProposalPOLMessage>("zidudodaro/ProposalPOL");
  cdc.RegisterConcrete<BlockPartMessage>("zidudodaro/BlockPart");
  cdc.RegisterConcrete<VoteMessage>("zidudodaro/Vote");
  cdc.RegisterConcrete<HasVoteMessage>("zidudodaro/HasVote");
  cdc.RegisterConcrete<VoteSetMaj23Message>("zidudodaro/VoteSetMaj23");
  cdc.RegisterConcrete<VoteSetBitsMessage>("zidudodaro/VoteSetBits");
}

namespace {
std::once_flag g_once;
platform::amino::Codec* g_cdc = nullptr;
}  // namespace

const platform::amino::Codec& Cdc() {
  std::call_once(g_once, [] {
    auto* c = new platform::amino::Codec();
    RegisterMessages(*c);
    RegisterWALMessages(*c);
    engine::types::RegisterBlockAmino(*c);
    c->Seal();
    g_cdc = c;
  });
  return *g_cdc;
}

Result<MessagePtr> DecodeMsg(platform::ByteView bz) {
  if (bz.size() > kMaxMsgSize) return Err(fmt::format("msg exceeds max size ({} > {})", bz.size(), kMaxMsgSize));
  MessagePtr msg;
  if (auto r = Cdc().UnmarshalBinaryBare(bz, msg); !r) return std::unexpected(r.error());
  if (!msg) return Err("nil message");
  return msg;
}

platform::Bytes EncodeMsg(const MessagePtr& msg) { return Cdc().MustMarshalBinaryBare(msg); }

}  // namespace engine::consensus
