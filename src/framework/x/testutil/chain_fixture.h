// Test support: the auth, bank, supply and params keepers of the chain application over a real
// store, the chain's module-account table, keys that sign, and signed standard transactions.
// Included by tests only.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/params/keeper.h"
#include "framework/x/supply/internal/keeper/keeper.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/store_fixture.h"

namespace framework::x::testutil {

namespace ft = framework::types;

inline const std::map<std::string, std::vector<std::string>>& MaccPerms() {
  static const std::map<std::string, std::vector<std::string>> perms = {
      {"fee_collector", {}},
      {"distribution", {}},
      {"bonded_tokens_pool", {"burner", "staking"}},
      {"not_bonded_tokens_pool", {"burner", "staking"}},
  };
  return perms;
}

inline std::map<std::string, bool> BlacklistedAddrs() {
  std::map<std::string, bool> out;
  for (const auto& [name, _] : MaccPerms()) out[supply::types::NewModuleAddress(name).String()] = true;
  return out;
}

// A secp256k1 key made from a one-byte seed, and its address.
struct TestKey {
  explicit TestKey(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    k.fill(seed);
    priv = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
    pub = priv->PubKey();
    auto a = pub->Address();
    addr = ft::AccAddress(platform::Bytes(a.begin(), a.end()));
  }
  std::shared_ptr<const engine::crypto::PrivKey> priv;
  engine::crypto::PubKeyPtr pub;
  ft::AccAddress addr;
};

inline ft::Coins Kqz(int64_t n) { return n == 0 ? ft::Coins{} : ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }

inline ft::MsgPtr SendMsg(const ft::AccAddress& from, const ft::AccAddress& to, int64_t amount) {
  return std::make_shared<bank::types::MsgSend>(bank::types::NewMsgSend(from, to, Kqz(amount)));
}

// What one signer puts on a transaction.
struct Signer {
  const TestKey* key;
  uint64_t accountNumber = 0;
  uint64_t sequence = 0;
  bool carryKey = true;
};

inline auth::types::StdTx SignedTx(std::vector<ft::MsgPtr> msgs, auth::types::StdFee fee,
                                   const std::vector<Signer>& signers, std::string memo = "",
                                   const std::string& chainID = "copyright") {
  auth::types::StdTx tx = auth::types::NewStdTx(std::move(msgs), std::move(fee), {}, std::move(memo));
  for (const auto& s : signers) {
    auto bz = auth::types::StdSignBytes(chainID, s.accountNumber, s.sequence, tx.Fee, tx.Msgs, tx.Memo);
    auto sig = s.key->priv->Sign(bz);
    if (!sig) throw platform::Panic(sig.error().Text());
    tx.Signatures.push_back(auth::types::StdSignature{s.carryKey ? s.key->pub : nullptr, *sig});
  }
  return tx;
}

// The keepers as the chain application builds them.
class ChainFixture {
 public:
  explicit ChainFixture(std::vector<std::shared_ptr<store::types::KVStoreKey>> extraStores = {})
      : store(std::move(extraStores)) {
    InitModules();
    pk = params::NewKeeper(AppCodec(), store.params, store.tparams);
    ak = auth::keeper::AccountKeeper(AppCodec(), store.acc, pk.Subspace("auth"), auth::types::ProtoBaseAccount);
    bk = std::make_shared<bank::keeper::BaseKeeper>(ak, pk.Subspace("bank"), BlacklistedAddrs());
    sk = std::make_shared<supply::keeper::Keeper>(AppCodec(), store.supply, ak, bk, MaccPerms());
    auto ctx = store.Ctx();
    ak.SetParams(ctx, auth::types::DefaultParams());
    bk->SetSendEnabled(ctx, true);
    sk->SetSupply(ctx, supply::types::DefaultSupply());
  }

  // Gives `addr` coins and raises the stored total with them.
  void Fund(const ft::Context& ctx, const ft::AccAddress& addr, int64_t amount) {
    if (!bk->AddCoins(ctx, addr, Kqz(amount))) throw platform::Panic("funding failed");
    sk->SetSupply(ctx, sk->GetSupply(ctx).Inflate(Kqz(amount)));
  }

  StoreFixture store;
  params::Keeper pk;
  auth::keeper::AccountKeeper ak;
  std::shared_ptr<bank::keeper::BaseKeeper> bk;
  std::shared_ptr<supply::keeper::Keeper> sk;
};

}  // namespace framework::x::testutil
