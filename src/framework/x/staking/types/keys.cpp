#include "framework/x/staking/types/keys.h"

#include <algorithm>

#include "framework/types/time_bytes.h"

namespace framework::x::staking::types {

namespace {

platform::Bytes Cat(uint8_t prefix, std::initializer_list<platform::ByteView> parts) {
  platform::Bytes out{prefix};
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An address in a fixed 20-byte slot: shorter ones are zero-filled, longer ones cut.
void PutSlot(platform::Bytes& out, size_t at, platform::ByteView addr) {
  std::copy_n(addr.begin(), std::min(addr.size(), AddrLen), out.begin() + static_cast<std::ptrdiff_t>(at));
}

platform::Bytes TimeKey(uint8_t prefix, const Time& t) {
  std::string s = framework::types::FormatTimeBytes(t);
  platform::Bytes out{prefix};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

platform::Bytes Red61(uint8_t prefix, platform::ByteView a, platform::ByteView b, platform::ByteView c) {
  platform::Bytes out(1 + 3 * AddrLen, 0);
  out[0] = prefix;
  PutSlot(out, 1, a);
  PutSlot(out, 1 + AddrLen, b);
  PutSlot(out, 1 + 2 * AddrLen, c);
  return out;
}

}  // namespace

platform::Bytes Prefix(uint8_t p) { return platform::Bytes{p}; }

platform::Bytes GetValidatorKey(const ValAddress& op) { return Cat(ValidatorsKey, {op.Bytes()}); }
platform::Bytes GetValidatorByConsAddrKey(const ConsAddress& addr) {
  return Cat(ValidatorsByConsAddrKey, {addr.Bytes()});
}
platform::Bytes GetLastValidatorPowerKey(const ValAddress& op) { return Cat(LastValidatorPowerKey, {op.Bytes()}); }

platform::Bytes GetValidatorsByPowerIndexKey(const Validator& v) {
  platform::Bytes key(1 + 8 + AddrLen, 0);
  key[0] = ValidatorsByPowerIndexKey;
  const auto power = static_cast<uint64_t>(v.PotentialConsensusPower());
  for (int i = 0; i < 8; ++i) key[1 + i] = static_cast<uint8_t>(power >> (8 * (7 - i)));
  auto op = v.OperatorAddress.Bytes();
  for (size_t i = 0; i < op.size() && i < AddrLen; ++i) key[9 + i] = static_cast<uint8_t>(~op[i]);
  return key;
}

ValAddress AddressFromLastValidatorPowerKey(platform::ByteView key) {
  return ValAddress(platform::Bytes(key.begin() + 1, key.end()));
}

platform::Bytes GetValidatorQueueTimeKey(const Time& t) { return TimeKey(ValidatorQueueKey, t); }

platform::Bytes GetDelegationKey(const AccAddress& del, const ValAddress& val) {
  return Cat(DelegationKey, {del.Bytes(), val.Bytes()});
}
platform::Bytes GetDelegationsKey(const AccAddress& del) { return Cat(DelegationKey, {del.Bytes()}); }

platform::Bytes GetUBDKey(const AccAddress& del, const ValAddress& val) {
  return Cat(UnbondingDelegationKey, {del.Bytes(), val.Bytes()});
}
platform::Bytes GetUBDByValIndexKey(const AccAddress& del, const ValAddress& val) {
  return Cat(UnbondingDelegationByValIndexKey, {val.Bytes(), del.Bytes()});
}
platform::Bytes GetUBDsKey(const AccAddress& del) { return Cat(UnbondingDelegationKey, {del.Bytes()}); }
platform::Bytes GetUBDsByValIndexKey(const ValAddress& val) {
  return Cat(UnbondingDelegationByValIndexKey, {val.Bytes()});
}

platform::Bytes GetUBDKeyFromValIndexKey(platform::ByteView indexKey) {
  if (indexKey.size() != 1 + 2 * AddrLen) throw platform::Panic("unexpected key length");
  auto val = indexKey.subspan(1, AddrLen);
  auto del = indexKey.subspan(1 + AddrLen, AddrLen);
  return Cat(UnbondingDelegationKey, {del, val});
}

platform::Bytes GetUnbondingDelegationTimeKey(const Time& t) { return TimeKey(UnbondingQueueKey, t); }

platform::Bytes GetREDKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst) {
  return Red61(RedelegationKey, del.Bytes(), src.Bytes(), dst.Bytes());
}
platform::Bytes GetREDByValSrcIndexKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst) {
  // The source as it is, then the two fixed slots.
  platform::Bytes out = Cat(RedelegationByValSrcIndexKey, {src.Bytes()});
  size_t at = out.size();
  out.resize(at + 2 * AddrLen, 0);
  PutSlot(out, at, del.Bytes());
  PutSlot(out, at + AddrLen, dst.Bytes());
  return out;
}
platform::Bytes GetREDByValDstIndexKey(const AccAddress& del, const ValAddress& src, const ValAddress& dst) {
  platform::Bytes out = Cat(RedelegationByValDstIndexKey, {dst.Bytes()});
  size_t at = out.size();
  out.resize(at + 2 * AddrLen, 0);
  PutSlot(out, at, del.Bytes());
  PutSlot(out, at + AddrLen, src.Bytes());
  return out;
}

platform::Bytes GetREDKeyFromValSrcIndexKey(platform::ByteView indexKey) {
  if (indexKey.size() != 1 + 3 * AddrLen) throw platform::Panic("unexpected key length");
  auto src = indexKey.subspan(1, AddrLen);
  auto del = indexKey.subspan(1 + AddrLen, AddrLen);
  auto dst = indexKey.subspan(1 + 2 * AddrLen, AddrLen);
  return Red61(RedelegationKey, del, src, dst);
}

platform::Bytes GetREDsKey(const AccAddress& del) { return Cat(RedelegationKey, {del.Bytes()}); }
platform::Bytes GetREDsFromValSrcIndexKey(const ValAddress& src) {
  return Cat(RedelegationByValSrcIndexKey, {src.Bytes()});
}
platform::Bytes GetREDsToValDstIndexKey(const ValAddress& dst) {
  return Cat(RedelegationByValDstIndexKey, {dst.Bytes()});
}
platform::Bytes GetREDsByDelToValDstIndexKey(const AccAddress& del, const ValAddress& dst) {
  return Cat(RedelegationByValDstIndexKey, {dst.Bytes(), del.Bytes()});
}
platform::Bytes GetRedelegationTimeKey(const Time& t) { return TimeKey(RedelegationQueueKey, t); }

platform::Bytes GetHistoricalInfoKey(int64_t height) {
  std::string h = std::to_string(height);
  platform::Bytes out{HistoricalInfoKey};
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

}  // namespace framework::x::staking::types
