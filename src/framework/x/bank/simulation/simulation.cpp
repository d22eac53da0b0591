#include "framework/x/bank/simulation/simulation.h"

#include <cstdio>
#include <set>

#include "framework/codec/codec.h"
#include "framework/x/bank/internal/types/types.h"

namespace framework::x::bank::simulation {

namespace ft = framework::types;

void RandomizedGenState(sim::SimulationState& simState) {
  bool sendEnabled = false;
  simState.AppParams.GetOrGenerate(*simState.Cdc, "send_enabled", sendEnabled, *simState.Rand,
                                   [&](sim::Rand& r) { sendEnabled = r.Int63n(101) <= 95; });
  types::GenesisState state = types::NewGenesisState(sendEnabled);
  std::printf("Selected randomly generated bank parameters:\n%s\n",
              codec::MustMarshalJSONIndent(*simState.Cdc, state).c_str());
  (*simState.GenState)[types::ModuleName] = simState.Cdc->MustMarshalJSON(state);
}

std::vector<sim::ParamChange> ParamChanges(sim::Rand&) {
  return {sim::NewSimParamChange(types::ModuleName, types::ParamStoreKeySendEnabled,
                                 [](sim::Rand& r) { return std::string(r.Int63n(101) <= 95 ? "true" : "false"); })};
}

namespace {

struct SendFields {
  sim::Account from;
  sim::Account to;
  ft::Coins amount;
  bool skip = true;
};

// A sender with an account and coins it may spend now, a different receiver, and an amount.
SendFields RandomSendFields(sim::Rand& r, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                            const auth::keeper::AccountKeeper& ak) {
  SendFields f;
  f.from = sim::RandomAcc(r, accs);
  f.to = sim::RandomAcc(r, accs);
  while (f.from.PubKey->Equals(*f.to.PubKey)) f.to = sim::RandomAcc(r, accs);
  auto acc = ak.GetAccount(ctx, f.from.Address);
  if (!acc) return f;
  f.amount = sim::RandSubsetCoins(r, acc->SpendableCoins(ctx.BlockTime()));
  f.skip = f.amount.empty();
  return f;
}

// Signs and delivers `msgs` for the given signers; the first pays a random fee from what its
// coins leave after `spent`.
platform::Result<void> Deliver(sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::string& chainID,
                               const auth::keeper::AccountKeeper& ak, std::vector<ft::MsgPtr> msgs,
                               const std::vector<sim::Account>& signers, const ft::Coins& spent) {
  std::vector<uint64_t> nums, seqs;
  std::vector<engine::crypto::PrivKeyPtr> keys;
  ft::Coins fees;
  for (size_t i = 0; i < signers.size(); ++i) {
    auto acc = ak.GetAccount(ctx, signers[i].Address);
    if (!acc) return platform::Err("account " + signers[i].Address.String() + " does not exist");
    nums.push_back(acc->GetAccountNumber());
    seqs.push_back(acc->GetSequence());
    keys.push_back(signers[i].PrivKey);
    if (i == 0) {
      auto [left, neg] = acc->SpendableCoins(ctx.BlockTime()).SafeSub(spent);
      if (!neg) {
        auto f = sim::RandomFees(r, ctx, left);
        if (!f) return std::unexpected(f.error());
        fees = *f;
      }
    }
  }
  auto tx = sim::GenTx(std::move(msgs), fees, sim::DefaultGenTxGas, chainID, nums, seqs, keys);
  auto res = app.Deliver(std::make_shared<auth::types::StdTx>(std::move(tx)));
  if (res.err) return std::unexpected(*res.err);
  return {};
}

}  // namespace

sim::Operation SimulateMsgSend(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> bk) {
  return [ak, bk](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                  const std::string& chainID) -> platform::Result<std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>> {
    using Out = std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>;
    if (!bk->GetSendEnabled(ctx)) return Out{sim::NoOpMsg(types::ModuleName), {}};
    SendFields f = RandomSendFields(r, ctx, accs, ak);
    if (f.skip) return Out{sim::NoOpMsg(types::ModuleName), {}};
    auto msg = std::make_shared<types::MsgSend>(types::NewMsgSend(f.from.Address, f.to.Address, f.amount));
    if (auto d = Deliver(r, app, ctx, chainID, ak, {msg}, {f.from}, f.amount); !d) {
      return std::unexpected(d.error());
    }
    return Out{sim::NewOperationMsg(*msg, true, ""), {}};
  };
}

sim::Operation SimulateMsgMultiSend(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> bk) {
  return [ak, bk](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                  const std::string& chainID) -> platform::Result<std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>> {
    using Out = std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>;
    if (!bk->GetSendEnabled(ctx)) return Out{sim::NoOpMsg(types::ModuleName), {}};
    std::vector<types::Input> inputs(static_cast<size_t>(r.Intn(3) + 1));
    std::vector<types::Output> outputs(static_cast<size_t>(r.Intn(3) + 1));
    std::vector<sim::Account> signers;
    std::set<std::string> used;
    ft::Coins total;
    for (auto& in : inputs) {
      SendFields f = RandomSendFields(r, ctx, accs, ak);
      while (used.contains(f.from.Address.String())) f = RandomSendFields(r, ctx, accs, ak);
      if (f.skip) return Out{sim::NoOpMsg(types::ModuleName), {}};
      used.insert(f.from.Address.String());
      signers.push_back(f.from);
      in = types::NewInput(f.from.Address, f.amount);
      total = total.Add(f.amount);
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      const sim::Account& receiver = sim::RandomAcc(r, accs);
      ft::Coins coins;
      if (i == outputs.size() - 1) {
        coins = total;
      } else {
        coins = sim::RandSubsetCoins(r, total);
        total = total.Sub(coins);
      }
      outputs[i] = types::NewOutput(receiver.Address, coins);
    }
    // Outputs without coins are replaced by the last one.
    for (size_t i = 0; i < outputs.size();) {
      if (outputs[i].Coins.empty()) {
        outputs[i] = outputs.back();
        outputs.pop_back();
      } else {
        ++i;
      }
    }
    auto msg = std::make_shared<types::MsgMultiSend>(types::NewMsgMultiSend(inputs, outputs));
    if (auto d = Deliver(r, app, ctx, chainID, ak, {msg}, signers, inputs.front().Coins); !d) {
      return std::unexpected(d.error());
    }
    return Out{sim::NewOperationMsg(*msg, true, ""), {}};
  };
}

std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> bk) {
  int weightMsgSend = 0, weightMsgMultiSend = 0;
  sim::Rand unused(0);
  appParams.GetOrGenerate(cdc, OpWeightMsgSend, weightMsgSend, unused, [&](sim::Rand&) { weightMsgSend = 100; });
  appParams.GetOrGenerate(cdc, OpWeightMsgMultiSend, weightMsgMultiSend, unused,
                          [&](sim::Rand&) { weightMsgMultiSend = 10; });
  return {sim::WeightedOperation{weightMsgSend, SimulateMsgSend(ak, bk)},
          sim::WeightedOperation{weightMsgMultiSend, SimulateMsgMultiSend(ak, bk)}};
}

}  // namespace framework::x::bank::simulation
