// The end-of-block validator-set update and the bond-status transitions beneath it.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "framework/types/events.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/errors.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;

namespace {

Time NowOf(const Context& ctx) {
  const auto bt = ctx.BlockTime();
  return Time::Unix(bt.seconds, bt.nanos);
}

std::string Addr20(platform::ByteView b) {
  std::string out(types::AddrLen, '\0');
  std::copy_n(b.begin(), std::min(b.size(), types::AddrLen), out.begin());
  return out;
}

}  // namespace

std::vector<engine::abci::types::ValidatorUpdate> Keeper::BlockValidatorUpdates(const Context& ctx) const {
  auto updates = ApplyAndReturnValidatorSetUpdates(ctx);
  UnbondAllMatureValidatorQueue(ctx);

  auto em = ctx.EventManager();
  const Time now = NowOf(ctx);
  for (const auto& pair : DequeueAllMatureUBDQueue(ctx, now)) {
    // A completion runs on a branch of the state: when its coin transfer fails, nothing of it
    // (earlier payouts of the same record included) is kept, and the pair goes back on the
    // queue under this block's time so that a later block tries again. A pair whose record is
    // already gone (queued twice for one instant) simply has nothing left to do.
    auto [cctx, write] = ctx.CacheContext();
    auto r = CompleteUnbonding(cctx, pair.DelegatorAddress, pair.ValidatorAddress);
    if (!r) {
      if (!r.error().Is(types::ErrNoUnbondingDelegation)) {
        auto slice = GetUBDQueueTimeSlice(ctx, now);
        slice.push_back(pair);
        SetUBDQueueTimeSlice(ctx, now, slice);
      }
      continue;
    }
    write();
    for (const auto& ev : cctx.EventManager()->events()) em->EmitEvent(ev);
    em->EmitEvent(ft::NewEvent("complete_unbonding", {{"validator", pair.ValidatorAddress.String()},
                                                      {"delegator", pair.DelegatorAddress.String()}}));
  }

  const Time now2 = NowOf(ctx);
  for (const auto& t : DequeueAllMatureRedelegationQueue(ctx, now2)) {
    if (!CompleteRedelegation(ctx, t.DelegatorAddress, t.ValidatorSrcAddress, t.ValidatorDstAddress)) continue;
    em->EmitEvent(ft::NewEvent("complete_redelegation", {{"delegator", t.DelegatorAddress.String()},
                                                         {"source_validator", t.ValidatorSrcAddress.String()},
                                                         {"destination_validator", t.ValidatorDstAddress.String()}}));
  }
  return updates;
}

std::vector<engine::abci::types::ValidatorUpdate> Keeper::ApplyAndReturnValidatorSetUpdates(
    const Context& ctx) const {
  const uint16_t maxValidators = GetParams(ctx).MaxValidators;
  Int totalPower = Int::ZeroInt();
  Int amtFromBondedToNotBonded = Int::ZeroInt();
  Int amtFromNotBondedToBonded = Int::ZeroInt();
  std::vector<engine::abci::types::ValidatorUpdate> updates;

  // The last set: 20-byte operator address -> the stored bytes of its power record.
  std::map<std::string, platform::Bytes> last;
  {
    auto it = LastValidatorsIterator(ctx);
    for (; it->Valid(); it->Next()) {
      last[Addr20(it->Key().subspan(1))] = platform::Bytes(it->Value().begin(), it->Value().end());
    }
  }

  {
    auto it = ValidatorsPowerStoreIterator(ctx);
    for (uint32_t count = 0; it->Valid() && count < maxValidators; it->Next()) {
      ValAddress valAddr(platform::Bytes(it->Value().begin(), it->Value().end()));
      types::Validator validator = mustGetValidator(ctx, valAddr);
      if (validator.Jailed) throw platform::Panic("should never retrieve a jailed validator from the power store");
      if (validator.PotentialConsensusPower() == 0) break;

      switch (validator.Status) {
        case BondStatus::Unbonded:
          validator = unbondedToBonded(ctx, validator);
          amtFromNotBondedToBonded = amtFromNotBondedToBonded.Add(validator.Tokens);
          break;
        case BondStatus::Unbonding:
          validator = unbondingToBonded(ctx, validator);
          amtFromNotBondedToBonded = amtFromNotBondedToBonded.Add(validator.Tokens);
          break;
        case BondStatus::Bonded:
          break;
        default:
          throw platform::Panic("unexpected validator status");
      }

      const std::string key = Addr20(valAddr.Bytes());
      const int64_t newPower = validator.ConsensusPower();
      const platform::Bytes newBytes = cdc_->MustMarshalBinaryLengthPrefixed(newPower);
      auto found = last.find(key);
      if (found == last.end() || found->second != newBytes) {
        updates.push_back(validator.ABCIValidatorUpdate());
        SetLastValidatorPower(ctx, valAddr, newPower);
      }
      if (found != last.end()) last.erase(found);
      totalPower = totalPower.Add(Int::NewInt(newPower));
      ++count;
    }
  }

  // What remains of the last set left it; std::map walks it in ascending byte order.
  for (const auto& [addr, _] : last) {
    types::Validator validator = mustGetValidator(ctx, ValAddress(platform::Bytes(addr.begin(), addr.end())));
    validator = bondedToUnbonding(ctx, validator);
    amtFromBondedToNotBonded = amtFromBondedToNotBonded.Add(validator.Tokens);
    DeleteLastValidatorPower(ctx, validator.OperatorAddress);
    updates.push_back(validator.ABCIValidatorUpdateZero());
  }

  if (amtFromNotBondedToBonded.GT(amtFromBondedToNotBonded)) {
    notBondedTokensToBonded(ctx, amtFromNotBondedToBonded.Sub(amtFromBondedToNotBonded));
  } else if (amtFromNotBondedToBonded.LT(amtFromBondedToNotBonded)) {
    bondedTokensToNotBonded(ctx, amtFromBondedToNotBonded.Sub(amtFromNotBondedToBonded));
  }

  if (!updates.empty()) SetLastTotalPower(ctx, totalPower);
  return updates;
}

types::Validator Keeper::bondedToUnbonding(const Context& ctx, const types::Validator& v) const {
  if (!v.IsBonded()) {
    throw platform::Panic(fmt::format("bad state transition bondedToUnbonding, validator: {}\n", v.String()));
  }
  return beginUnbondingValidator(ctx, v);
}

types::Validator Keeper::unbondingToBonded(const Context& ctx, const types::Validator& v) const {
  if (!v.IsUnbonding()) {
    throw platform::Panic(fmt::format("bad state transition unbondingToBonded, validator: {}\n", v.String()));
  }
  return bondValidator(ctx, v);
}

types::Validator Keeper::unbondedToBonded(const Context& ctx, const types::Validator& v) const {
  if (!v.IsUnbonded()) {
    throw platform::Panic(fmt::format("bad state transition unbondedToBonded, validator: {}\n", v.String()));
  }
  return bondValidator(ctx, v);
}

types::Validator Keeper::unbondingToUnbonded(const Context& ctx, const types::Validator& v) const {
  if (!v.IsUnbonding()) {
    throw platform::Panic(fmt::format("bad state transition unbondingToUnbonded, validator: {}\n", v.String()));
  }
  types::Validator nv = v.UpdateStatus(BondStatus::Unbonded);
  SetValidator(ctx, nv);
  return nv;
}

types::Validator Keeper::bondValidator(const Context& ctx, types::Validator v) const {
  DeleteValidatorByPowerIndex(ctx, v);
  v = v.UpdateStatus(BondStatus::Bonded);
  SetValidator(ctx, v);
  SetValidatorByPowerIndex(ctx, v);
  DeleteValidatorQueue(ctx, v);
  AfterValidatorBonded(ctx, v.ConsAddr(), v.OperatorAddress);
  return v;
}

types::Validator Keeper::beginUnbondingValidator(const Context& ctx, types::Validator v) const {
  const types::Params params = GetParams(ctx);
  DeleteValidatorByPowerIndex(ctx, v);
  if (!v.IsBonded()) {
    throw platform::Panic(fmt::format("should not already be unbonded or unbonding, validator: {}\n", v.String()));
  }
  v = v.UpdateStatus(BondStatus::Unbonding);
  v.UnbondingCompletionTime = NowOf(ctx).Add(params.UnbondingTime);
  v.UnbondingHeight = ctx.BlockHeight();
  SetValidator(ctx, v);
  SetValidatorByPowerIndex(ctx, v);
  InsertValidatorQueue(ctx, v);
  AfterValidatorBeginUnbonding(ctx, v.ConsAddr(), v.OperatorAddress);
  return v;
}

}  // namespace framework::x::staking::keeper
