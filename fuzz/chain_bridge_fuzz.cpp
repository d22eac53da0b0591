// The chain bridge's decoders of REST replies: the error-body mapping, the Base64 envelope data
// and the reply records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/records.h"
#include "platform/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)client::chain::ParseErr(in);
  (void)client::chain::UnmarshalData(in);
  (void)client::chain::DecodeTradeList(in);
  (void)platform::json::Unmarshal<client::chain::RouteRecord>(in);
  (void)platform::json::Unmarshal<client::chain::TxReply>(in);
  (void)platform::json::Unmarshal<client::chain::AccountRecord>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::ChainCopyright>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::Record>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::SingleVote>>(in);
  (void)platform::json::Unmarshal<client::chain::ChainResponse>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::SingleDelegation>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::SingleUnDelegation>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::RewardRecord>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::SingleDelegationSlash>>(in);
  (void)platform::json::Unmarshal<client::chain::DelegationPreviewResponse>(in);
  (void)platform::json::Unmarshal<client::chain::UnbondingDelegationPreviewResponse>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::CopyrightListRes>>(in);
  (void)platform::json::Unmarshal<std::vector<client::chain::CopyrightReleaseRes>>(in);
  (void)platform::json::Unmarshal<client::chain::ClassifyAndCopyrightList>(in);
  return 0;
}
