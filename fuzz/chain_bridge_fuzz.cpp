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
  return 0;
}
