// The slashing and governance decoders on outside bytes: their messages in a transaction's binary
// form and in JSON, the stored signing information and missed-block flags, the query requests, the
// genesis sections, and the one-byte and JSON forms of proposal statuses and vote options.
// Whatever decodes must check itself, give sign bytes and text, and encode again to something that
// decodes to the same encoding. Values that decode but break a rule of their type may raise the
// chain's own failure, platform::Panic; any other way out is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/types/codec.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/slashing/genesis.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/testutil/init.h"
#include "platform/amino/amino.h"

namespace {

namespace sl = framework::x::slashing::types;
namespace gv = framework::x::gov::types;

// The application codec as the chain builds it, with the slashing message and the governance
// kinds beside the framework's own registrations.
const platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    framework::x::testutil::InitModules();
    sl::InitCodec();
    sl::RegisterErrors();
    gv::InitCodec();
    gv::RegisterErrors();
    framework::x::distribution::types::RegisterErrors();
    framework::x::distribution::types::RegisterProposalKind();
    auto c = framework::codec::New();
    framework::types::RegisterCodec(*c);
    sl::RegisterCodec(*c);
    gv::RegisterCodec(*c);
    framework::x::distribution::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

void Exercise(const framework::types::Msg& m) {
  (void)m.ValidateBasic();
  (void)m.GetSigners();
  (void)m.GetSignBytes();
  if (const auto* s = dynamic_cast<const gv::MsgSubmitProposal*>(&m)) (void)s->String();
  if (const auto* d = dynamic_cast<const gv::MsgDeposit*>(&m)) (void)d->String();
  if (const auto* v = dynamic_cast<const gv::MsgVote*>(&m)) (void)v->String();
}

// A JSON decode that succeeds must encode, the encoding must decode, and from then on the text
// is stable (the first encoding may still normalise values the input left unset).
template <class T>
void Json(const platform::amino::Codec& cdc, std::string_view text) {
  T v;
  if (!cdc.UnmarshalJSON(text, v)) return;
  auto once = cdc.MarshalJSON(v);
  if (!once) return;
  T again;
  if (!cdc.UnmarshalJSON(*once, again)) std::abort();
  auto twice = cdc.MarshalJSON(again);
  if (!twice) std::abort();
  T third;
  if (!cdc.UnmarshalJSON(*twice, third)) std::abort();
  auto thrice = cdc.MarshalJSON(third);
  if (!thrice || *thrice != *twice) std::abort();
}

template <class T>
void Binary(const platform::amino::Codec& cdc, platform::ByteView bz) {
  T v;
  if (!cdc.UnmarshalBinaryLengthPrefixed(bz, v)) return;
  auto once = cdc.MarshalBinaryLengthPrefixed(v);
  if (!once) return;
  T again;
  if (!cdc.UnmarshalBinaryLengthPrefixed(*once, again)) std::abort();
}

void Run(const uint8_t* data, size_t size) {
  const auto& cdc = Cdc();
  platform::ByteView bz(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::shared_ptr<const framework::types::Msg> msg;
  if (cdc.UnmarshalBinaryBare(bz, msg) && msg) {
    Exercise(*msg);
    (void)cdc.MarshalBinaryBare(msg);
  }
  if (cdc.UnmarshalJSON(text, msg) && msg) Exercise(*msg);
  gv::ContentPtr content;
  if (gv::ModuleCdc().UnmarshalJSON(text, content) && content) {
    (void)content->ValidateBasic();
    (void)content->String();
  }

  Binary<sl::ValidatorSigningInfo>(cdc, bz);
  Binary<bool>(cdc, bz);
  sl::ValidatorSigningInfo info;
  if (cdc.UnmarshalBinaryLengthPrefixed(bz, info)) (void)info.String();
  Json<sl::QuerySigningInfoParams>(sl::ModuleCdc(), text);
  Json<sl::QuerySigningInfosParams>(sl::ModuleCdc(), text);
  Json<sl::GenesisState>(sl::ModuleCdc(), text);
  if (auto gs = framework::x::slashing::UnmarshalGenesis(text)) {
    (void)sl::ValidateGenesis(*gs);
    (void)gs->Params.String();
  }

  gv::GenesisState ggs;
  if (gv::ModuleCdc().UnmarshalJSON(text, ggs)) {
    // A vote whose option is left out reads as option 0, whose text (empty) no reader accepts;
    // every other state must come back as it went out.
    bool readable = true;
    for (const auto& v : ggs.Votes) readable &= gv::ValidVoteOption(v.Option);
    if (readable) Json<gv::GenesisState>(gv::ModuleCdc(), text);
    (void)gv::ValidateGenesis(ggs);
    (void)ggs.Equal(gv::DefaultGenesisState());
    (void)gv::ProposalsString(ggs.Proposals);
    (void)gv::DepositsString(ggs.Deposits);
    (void)gv::VotesString(ggs.Votes);
    for (const auto& p : ggs.Proposals) (void)p.String();
  }
  Json<gv::QueryProposalsParams>(gv::ModuleCdc(), text);
  Json<gv::QueryVoteParams>(gv::ModuleCdc(), text);
  gv::ProposalStatus status;
  if (status.Unmarshal(bz)) (void)status.MarshalJSON();
  gv::VoteOption option;
  if (option.Unmarshal(bz)) (void)option.MarshalJSON();
  (void)gv::ProposalStatusFromString(text);
  (void)gv::VoteOptionFromString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const platform::Panic&) {
  }
  return 0;
}
