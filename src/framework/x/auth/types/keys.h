// The auth module's names and store keys.
#pragma once

#include <cstdint>

namespace framework::x::auth::types {

inline constexpr const char* ModuleName = "auth";
// The accounts store and the query route.
inline constexpr const char* StoreKey = "acc";
inline constexpr const char* QuerierRoute = "acc";
// The module account that collects fees.
inline constexpr const char* FeeCollectorName = "fee_collector";
inline constexpr const char* QueryAccount = "account";

// Accounts lie under 0x01 followed by their address; the counter of account numbers under the
// text "globalAccountNumber".
inline constexpr uint8_t AddressStoreKeyPrefix = 0x01;
inline constexpr const char* GlobalAccountNumberKey = "globalAccountNumber";

}  // namespace framework::x::auth::types
