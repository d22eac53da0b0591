// The distribution decoders on outside bytes: every stored record kind (fee pool, reward
// records, starting info, slash event, previous proposer), the key parsers and the genesis
// section. Whatever decodes
// must encode again to bytes that decode to the same record. Damaged input may raise the
// chain's own failure, platform::Panic; any other way out is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/x/distribution/genesis.h"
#include "framework/x/distribution/types/types.h"

namespace {

namespace dt = framework::x::distribution::types;

template <class Decode, class Encode>
void RoundTrip(platform::ByteView bz, Decode decode, Encode encode) {
  try {
    auto v = decode(bz);
    auto again = encode(v);
    if (encode(decode(again)) != again) std::abort();
  } catch (const platform::Panic&) {
  }
}

void Run(const uint8_t* data, size_t size) {
  platform::ByteView bz(data, size);
  RoundTrip(bz, dt::DecodeDecCoins, dt::EncodeDecCoins);
  RoundTrip(bz, dt::DecodeFeePool, dt::EncodeFeePool);
  RoundTrip(bz, dt::DecodeHistorical, dt::EncodeHistorical);
  RoundTrip(bz, dt::DecodeCurrent, dt::EncodeCurrent);
  RoundTrip(bz, dt::DecodeStartingInfo, dt::EncodeStartingInfo);
  RoundTrip(bz, dt::DecodeSlashEvent, dt::EncodeSlashEvent);
  RoundTrip(bz, dt::DecodeConsAddress, dt::EncodeConsAddress);
  try {
    (void)dt::GetValidatorHistoricalRewardsAddressPeriod(bz);
  } catch (const platform::Panic&) {
  }
  try {
    (void)dt::GetValidatorSlashEventAddressHeight(bz);
  } catch (const platform::Panic&) {
  }
  try {
    (void)dt::GetDelegatorStartingInfoAddresses(bz);
  } catch (const platform::Panic&) {
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto gs = framework::x::distribution::UnmarshalGenesis(text)) {
    (void)framework::x::distribution::ValidateGenesis(*gs);
    try {
      (void)framework::x::distribution::MarshalGenesis(*gs);
    } catch (const platform::Panic&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
