// The staking decoders on outside bytes: the five messages in a transaction's binary form and in
// JSON (the create-validator message of a genesis transaction), stored validators and delegation
// records, query requests and the delegation answers the REST server reads back, and the genesis
// sections. Whatever decodes must check itself, give sign bytes and encode again. Values that
// decode but break a rule of their type may raise the chain's own failure, platform::Panic; any
// other way out is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/types/codec.h"
#include "framework/x/genutil/genutil.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/genesis.h"
#include "framework/x/staking/types/msgs.h"
#include "framework/x/staking/types/querier.h"
#include "framework/x/testutil/init.h"
#include "platform/amino/amino.h"

namespace {

namespace st = framework::x::staking::types;

const platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    framework::x::testutil::InitModules();
    st::InitCodec();
    st::RegisterErrors();
    framework::x::genutil::InitCodec();
    auto c = framework::codec::New();
    framework::types::RegisterCodec(*c);
    st::RegisterCodec(*c);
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
}

template <class T>
void Json(std::string_view text) {
  T v;
  if (Cdc().UnmarshalJSON(text, v)) (void)Cdc().MarshalJSON(v);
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
  st::MsgCreateValidator create;
  if (create.UnmarshalJSON(text)) {
    Exercise(create);
    (void)create.MarshalJSON();
  }

  if (auto v = st::UnmarshalValidator(cdc, bz)) {
    (void)v->MarshalJSON();
    (void)v->ConsensusPower();
    if (v->ConsPubKey) (void)v->String();
  }
  st::Validator fromJson;
  if (fromJson.UnmarshalJSON(text)) (void)fromJson.MarshalJSON();
  st::UnbondingDelegation ubd;
  if (cdc.UnmarshalBinaryLengthPrefixed(bz, ubd)) (void)ubd.String();
  st::Redelegation red;
  if (cdc.UnmarshalBinaryLengthPrefixed(bz, red)) (void)red.String();

  st::DelegationResponse dr;
  if (dr.UnmarshalJSON(text)) (void)dr.MarshalJSON();
  st::RedelegationResponse rr;
  if (rr.UnmarshalJSON(text)) (void)rr.MarshalJSON();

  Json<st::QueryValidatorsParams>(text);
  Json<st::QueryBondsParams>(text);
  Json<st::QueryRedelegationParams>(text);
  Json<st::QueryDelegationPreviewParams>(text);
  Json<st::QueryDelegatorByConsAddrParams>(text);
  Json<st::GenesisState>(text);

  framework::x::genutil::GenesisState gen;
  if (framework::x::genutil::ModuleCdc().UnmarshalJSON(text, gen)) (void)framework::x::genutil::ValidateGenesis(gen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const platform::Panic&) {
  }
  return 0;
}
