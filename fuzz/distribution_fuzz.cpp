// The distribution decoders on outside bytes: every stored record kind (fee pool, reward
// records, starting info, slash event, previous proposer) and the key parsers. Whatever decodes
// must encode again to bytes that decode to the same record. Damaged input may raise the
// chain's own failure, platform::Panic; any other way out is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
