// The key layout of the "staking" store. Addresses are raw bytes (20 on this chain); queue keys
// carry the 29-byte UTC time text, so byte order is time order; the power index orders
// validators by potential power, then by operator address, when walked in reverse.
#pragma once

#include <cstdint>
#include <string>

#include "framework/x/staking/types/validator.h"
#include "platform/bytes.h"

namespace framework::x::staking::types {

inline constexpr const char* ModuleName = "staking";
inline constexpr const char* StoreKey = "staking";
inline constexpr const char* QuerierRoute = "staking";
inline constexpr const char* RouterKey = "staking";
inline constexpr const char* DefaultParamspace = "staking";
inline constexpr const char* BondedPoolName = "bonded_tokens_pool";
inline constexpr const char* NotBondedPoolName = "not_bonded_tokens_pool";

inline constexpr uint8_t LastValidatorPowerKey = 0x11;
inline constexpr uint8_t LastTotalPowerKey = 0x12;
inline constexpr uint8_t ValidatorsKey = 0x21;
inline constexpr uint8_t ValidatorsByConsAddrKey = 0x22;
inline constexpr uint8_t ValidatorsByPowerIndexKey = 0x23;
inline constexpr uint8_t DelegationKey = 0x31;
inline constexpr uint8_t UnbondingDelegationKey = 0x32;
inline constexpr uint8_t UnbondingDelegationByValIndexKey = 0x33;
inline constexpr uint8_t RedelegationKey = 0x34;
inline constexpr uint8_t RedelegationByValSrcIndexKey = 0x35;
inline constexpr uint8_t RedelegationByValDstIndexKey = 0x36;
inline constexpr uint8_t UnbondingQueueKey = 0x41;
inline constexpr uint8_t RedelegationQueueKey = 0x42;
inline constexpr uint8_t ValidatorQueueKey = 0x43;
inline constexpr uint8_t HistoricalInfoKey = 0x50;

inline constexpr size_t AddrLen = 20;

platform::Bytes Prefix(uint8_t p);
platform::Bytes GetValidatorKey(const ValAddress& op);
platform::Bytes GetValidatorByConsAddrKey(const ConsAddress& addr);
platform::Bytes GetLastValidatorPowerKey(const ValAddress& op);
// 0x23, eight bytes of big-endian potential power, the first 20 inverted operator bytes.
platform::Bytes GetValidatorsByPowerIndexKey(const Validator& v);
// The operator address held in a last-power key (the key less its prefix byte).
ValAddress AddressFromLastValidatorPowerKey(platform::ByteView key);
platform::Bytes GetValidatorQueueTimeKey(const Time& t);

platform::Bytes GetDelegationKey(const AccAddress& del, const ValAddress& val);
platform::Bytes GetDelegationsKey(const AccAddress& del);

platform::Bytes GetUBDKey(const AccAddress& del, const ValAddress& val);
platform::Bytes GetUBDByValIndexKey(const AccAddress& del, const ValAddress& val);
platform::Bytes GetUBDsKey(const AccAddress& del);
platform::Bytes GetUBDsByValIndexKey(const ValAddress& val);
// The record key for a 41-byte index key; other lengths raise "unexpected key length".
platform::Bytes GetUBDKeyFromValIndexKey(platform::ByteView indexKey);
platform::Bytes GetUnbondingDelegationTimeKey(const Time& t);

// Fixed 61-byte keys: each address in a 20-byte slot.
platform::Bytes GetREDKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst);
platform::Bytes GetREDByValSrcIndexKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst);
platform::Bytes GetREDByValDstIndexKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst);
// 61-byte source-index key to record key; other lengths raise "unexpected key length".
platform::Bytes GetREDKeyFromValSrcIndexKey(platform::ByteView indexKey);
platform::Bytes GetREDsKey(const AccAddress& del);
platform::Bytes GetREDsFromValSrcIndexKey(const ValAddress& src);
platform::Bytes GetREDsToValDstIndexKey(const ValAddress& dst);
platform::Bytes GetREDsByDelToValDstIndexKey(const AccAddress& del, const ValAddress& dst);
platform::Bytes GetRedelegationTimeKey(const Time& t);

platform::Bytes GetHistoricalInfoKey(int64_t height);

}  // namespace framework::x::staking::types
