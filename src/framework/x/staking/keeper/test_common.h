// Test support for the staking module: the chain's keepers over a real store with a staking
// keeper beside them, consensus keys and addresses made from one-byte seeds, and a hook receiver
// that records every call. Included by tests only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/ed25519/ed25519.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/testutil/chain_fixture.h"

namespace framework::x::staking::testing {

namespace ft = framework::types;

inline void InitStaking() {
  testutil::InitModules();
  types::InitCodec();
  types::RegisterErrors();
}

// An ed25519 consensus key from a seed byte.
inline engine::crypto::PubKeyPtr ConsKey(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  k.fill(seed);
  k[0] = 0xED;
  return std::make_shared<engine::crypto::ed25519::PubKeyEd25519>(k);
}

// Operator addresses whose bytes are 0x00..0x00 then `last`, with the same bytes as accounts.
inline ft::ValAddress ValAddr(uint8_t last) {
  platform::Bytes b(20, 0);
  b[19] = last;
  return ft::ValAddress(b);
}
inline ft::AccAddress AccOf(const ft::ValAddress& v) {
  auto b = v.Bytes();
  return ft::AccAddress(platform::Bytes(b.begin(), b.end()));
}
inline ft::AccAddress AccAddr(uint8_t last) {
  platform::Bytes b(20, 0xA0);
  b[19] = last;
  return ft::AccAddress(b);
}

// Records the hook calls as "<name> <first argument text>".
class RecordingHooks final : public types::StakingHooks {
 public:
  std::vector<std::string> calls;
  void AfterValidatorCreated(const ft::Context&, const ft::ValAddress& v) override { Add("AfterValidatorCreated", v.String()); }
  void BeforeValidatorModified(const ft::Context&, const ft::ValAddress& v) override { Add("BeforeValidatorModified", v.String()); }
  void AfterValidatorRemoved(const ft::Context&, const ft::ConsAddress&, const ft::ValAddress& v) override {
    Add("AfterValidatorRemoved", v.String());
  }
  void AfterValidatorBonded(const ft::Context&, const ft::ConsAddress&, const ft::ValAddress& v) override {
    Add("AfterValidatorBonded", v.String());
  }
  void AfterValidatorBeginUnbonding(const ft::Context&, const ft::ConsAddress&, const ft::ValAddress& v) override {
    Add("AfterValidatorBeginUnbonding", v.String());
  }
  void BeforeDelegationCreated(const ft::Context&, const ft::AccAddress& d, const ft::ValAddress&) override {
    Add("BeforeDelegationCreated", d.String());
  }
  void BeforeDelegationSharesModified(const ft::Context&, const ft::AccAddress& d, const ft::ValAddress&) override {
    Add("BeforeDelegationSharesModified", d.String());
  }
  void BeforeDelegationRemoved(const ft::Context&, const ft::AccAddress& d, const ft::ValAddress&) override {
    Add("BeforeDelegationRemoved", d.String());
  }
  void AfterDelegationModified(const ft::Context&, const ft::AccAddress& d, const ft::ValAddress&) override {
    Add("AfterDelegationModified", d.String());
  }
  void BeforeValidatorSlashed(const ft::Context&, const ft::ValAddress&, const ft::Dec& f) override {
    Add("BeforeValidatorSlashed", f.String());
  }
  void BeforeDelegationSlashed(const ft::Context&, const ft::AccAddress& d, const ft::ValAddress&,
                               const ft::Int& amt) override {
    Add("BeforeDelegationSlashed", d.String() + " " + amt.String());
  }
  void AfterDelegationUnbondingDone(const ft::Context&, const ft::ValAddress&, const ft::AccAddress& d,
                                    const ft::Coin& c, const ft::Dec& bal) override {
    Add("AfterDelegationUnbondingDone", d.String() + " " + c.String() + " " + bal.String());
  }
  // Only the names, in order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }

 private:
  void Add(const char* name, const std::string& arg) { calls.push_back(std::string(name) + " " + arg); }
};

// The chain's keepers with a staking keeper over the fixture's "main" store.
class StakingFixture {
 public:
  StakingFixture() : k(MakeKeeper(chain)) {
    hooks = std::make_shared<RecordingHooks>();
    k.SetHooks(hooks);
    ctx = chain.store.Ctx();
    k.SetParams(ctx, types::DefaultParams());
  }

  static keeper::Keeper MakeKeeper(testutil::ChainFixture& chain) {
    InitStaking();
    return keeper::Keeper(testutil::AppCodec(), chain.store.main, chain.sk, chain.pk.Subspace("staking"), chain.ak);
  }

  // A validator created from the operator's own account with `tokens` of self-delegation.
  types::Validator Create(uint8_t seed, int64_t tokens, int64_t minSelf = 1) {
    auto val = ValAddr(seed);
    chain.Fund(ctx, AccOf(val), tokens);
    auto msg = types::NewMsgCreateValidator(
        val, ConsKey(seed), ft::NewInt64Coin("kqz", tokens), types::NewDescription("v" + std::to_string(seed), "", "", "", ""),
        types::NewCommissionRates(ft::Dec::NewDecWithPrec(1, 1), ft::Dec::NewDecWithPrec(2, 1),
                                  ft::Dec::NewDecWithPrec(1, 2)),
        ft::Int::NewInt(minSelf));
    auto r = k.CreateValidator(ctx, msg);
    if (!r) throw platform::Panic(r.error().Text());
    return *k.GetValidator(ctx, val);
  }

  ft::Int Balance(const ft::AccAddress& a) const {
    auto acc = chain.ak.GetAccount(ctx, a);
    return acc ? acc->GetCoins().AmountOf("kqz") : ft::Int::ZeroInt();
  }
  ft::Int PoolBalance(const char* name) const {
    return chain.sk->GetModuleAccount(ctx, name)->GetCoins().AmountOf("kqz");
  }
  // Moves the block on to `seconds` after the fixture's start time, at the next height.
  void AdvanceTo(int64_t seconds, int64_t nanos = 0) {
    chain.store.header.Height += 1;
    chain.store.header.Time = platform::proto::Time::Unix(1'600'000'000 + seconds, nanos);
    ctx = ctx.WithBlockHeader(chain.store.header);
  }

  testutil::ChainFixture chain;
  keeper::Keeper k;
  std::shared_ptr<RecordingHooks> hooks;
  ft::Context ctx;
};

}  // namespace framework::x::staking::testing
