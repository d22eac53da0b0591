#include "framework/x/simulation/simulation.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/types/bigint.h"
#include "platform/json/record.h"

namespace framework::x::simulation {

namespace ft = framework::types;

int Rand::Intn(int n) {
  if (n <= 0) throw platform::Panic("invalid argument to Intn");
  return static_cast<int>(std::uniform_int_distribution<int64_t>(0, n - 1)(gen_));
}

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) throw platform::Panic("invalid argument to Int63n");
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_);
}

int64_t Rand::Int63() { return static_cast<int64_t>(gen_() >> 1); }

ft::BigInteger Rand::BigIntnRaw(const ft::BigInteger& n) {
  if (n.v <= 0) return ft::BigInteger(ft::BigIntValue(0));
  const size_t bits = ft::bigint::BitLen(n.v);
  // Rejection sampling over the bit length keeps the draw uniform.
  while (true) {
    ft::BigIntValue x = 0;
    size_t have = 0;
    while (have < bits) {
      x <<= 64;
      x += gen_();
      have += 64;
    }
    x >>= (have - bits);
    if (x < n.v) return ft::BigInteger(x);
  }
}

ft::Int Rand::BigIntn(const ft::Int& n) { return ft::Int::NewIntFromBigInt(BigIntnRaw(n.BigInt())); }

std::pair<Account, bool> FindAccount(const std::vector<Account>& accounts, const AccAddress& address) {
  for (const auto& a : accounts) {
    if (a.Address == address) return {a, true};
  }
  return {Account{}, false};
}

const Account& RandomAcc(Rand& r, const std::vector<Account>& accounts) {
  return accounts[static_cast<size_t>(r.Intn(static_cast<int>(accounts.size())))];
}

namespace {

struct OperationMsgJson {
  std::string route, name, comment;
  bool ok = false;
  platform::json::RawMessage msg;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using O = OperationMsgJson;
    return j::Fields("simulation.OperationMsg", j::Field("route", &O::route), j::Field("name", &O::name),
                     j::Field("comment", &O::comment), j::Field("ok", &O::ok), j::Field("msg", &O::msg));
  }
};

}  // namespace

platform::Bytes OperationMsg::MustMarshal() const {
  OperationMsgJson j{Route, Name, Comment, OK, platform::json::RawMessage{Msg}};
  auto out = platform::json::Marshal(j);
  if (!out) throw platform::ErrorPanic(out.error());
  return platform::ToBytes(*out);
}

std::string OperationMsg::String() const {
  auto b = MustMarshal();
  return std::string(b.begin(), b.end());
}

void OperationMsg::LogEvent(const std::function<void(const std::string&)>& eventLogger) const {
  eventLogger(fmt::format("{}/{}/{}", Route, Name, OK ? "ok" : "failure"));
}

OperationMsg NewOperationMsg(const ft::Msg& msg, bool ok, std::string comment) {
  auto sb = msg.GetSignBytes();
  return OperationMsg{msg.Route(), msg.Type(), std::move(comment), ok, std::string(sb.begin(), sb.end())};
}

OperationMsg NoOpMsg(std::string route) { return OperationMsg{std::move(route), "no-operation", "", false, ""}; }

ParamChange NewSimParamChange(std::string subspace, std::string key, SimValFn simVal) {
  return ParamChange{std::move(subspace), std::move(key), std::move(simVal)};
}

std::string RandStringOfLength(Rand& r, int n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int kIdxBits = 6;
  constexpr int64_t kIdxMask = (1 << kIdxBits) - 1;
  constexpr int kIdxMax = 63 / kIdxBits;
  std::string b(static_cast<size_t>(std::max(n, 0)), ' ');
  int64_t cache = r.Int63();
  for (int i = n - 1, remain = kIdxMax; i >= 0;) {
    if (remain == 0) {
      cache = r.Int63();
      remain = kIdxMax;
    }
    const int64_t idx = cache & kIdxMask;
    if (idx < static_cast<int64_t>(kLetters.size())) {
      b[static_cast<size_t>(i)] = kLetters[static_cast<size_t>(idx)];
      --i;
    }
    cache >>= kIdxBits;
    --remain;
  }
  return b;
}

platform::Result<ft::Int> RandPositiveInt(Rand& r, const ft::Int& max) {
  if (!max.GTE(ft::Int::OneInt())) return platform::Err("max too small");
  ft::Int bound = max.Sub(ft::Int::OneInt());
  return r.BigIntn(bound).Add(ft::Int::OneInt());
}

ft::Dec RandomDecAmount(Rand& r, const ft::Dec& max) {
  switch (r.Intn(10)) {
    case 0: return ft::Dec::ZeroDec();
    case 1: return max;
    default: return ft::Dec::NewDecFromBigIntWithPrec(r.BigIntnRaw(ft::BigInteger(max.Raw().v)), 18);
  }
}

Coins RandSubsetCoins(Rand& r, const Coins& coins) {
  if (coins.empty()) return {};
  const size_t denomIdx = static_cast<size_t>(r.Intn(static_cast<int>(coins.size())));
  const ft::Coin& coin = coins[denomIdx];
  auto amt = RandPositiveInt(r, coin.Amount);
  if (!amt) return {};
  Coins subset{ft::NewCoin(coin.Denom, *amt)};
  for (size_t i = 0; i < coins.size(); ++i) {
    if (i == denomIdx) continue;
    if (r.Intn(2) == 0) continue;
    auto a = RandPositiveInt(r, coins[i].Amount);
    if (!a) continue;
    subset.push_back(ft::NewCoin(coins[i].Denom, *a));
  }
  subset.Sort();
  return subset;
}

platform::Result<Coins> RandomFees(Rand& r, const ft::Context&, const Coins& spendableCoins) {
  if (spendableCoins.empty()) return Coins{};
  const ft::Coin& randCoin = spendableCoins[static_cast<size_t>(r.Intn(static_cast<int>(spendableCoins.size())))];
  if (randCoin.Amount.IsZero()) return Coins{};
  auto amt = RandPositiveInt(r, randCoin.Amount);
  if (!amt) return std::unexpected(amt.error());
  return Coins{ft::NewCoin(randCoin.Denom, *amt)};
}

platform::Result<TransitionMatrix> CreateTransitionMatrix(std::vector<std::vector<int>> weights) {
  const size_t n = weights.size();
  for (size_t i = 0; i < n; ++i) {
    if (weights[i].size() != n) {
      return platform::Err(fmt::format("transition matrix: non-square matrix provided, error on row {}", i));
    }
  }
  TransitionMatrix m;
  m.totals_.assign(n, 0);
  for (size_t row = 0; row < n; ++row) {
    for (size_t col = 0; col < n; ++col) m.totals_[col] += weights[row][col];
  }
  m.weights_ = std::move(weights);
  m.n_ = static_cast<int>(n);
  return m;
}

int TransitionMatrix::NextState(Rand& r, int i) const {
  int randNum = r.Intn(totals_[static_cast<size_t>(i)]);
  for (int row = 0; row < n_; ++row) {
    const int w = weights_[static_cast<size_t>(row)][static_cast<size_t>(i)];
    if (randNum < w) return row;
    randNum -= w;
  }
  return -1;
}

namespace {
std::unique_ptr<TransitionMatrix>& Liveness() {
  static std::unique_ptr<TransitionMatrix> m;
  return m;
}
std::unique_ptr<TransitionMatrix>& BlockSize() {
  static std::unique_ptr<TransitionMatrix> m;
  return m;
}
}  // namespace

void InitDefaultMatrices() {
  static std::once_flag once;
  std::call_once(once, [] {
    Liveness() = std::make_unique<TransitionMatrix>(*CreateTransitionMatrix({{90, 20, 1}, {10, 50, 5}, {0, 10, 1000}}));
    BlockSize() = std::make_unique<TransitionMatrix>(*CreateTransitionMatrix({{85, 5, 0}, {15, 92, 1}, {0, 3, 99}}));
  });
}

const TransitionMatrix& DefaultLivenessTransitionMatrix() {
  if (!Liveness()) throw platform::Panic("transition matrices used before InitDefaultMatrices");
  return *Liveness();
}

const TransitionMatrix& DefaultBlockSizeTransitionMatrix() {
  if (!BlockSize()) throw platform::Panic("transition matrices used before InitDefaultMatrices");
  return *BlockSize();
}

auth::types::StdTx GenTx(std::vector<ft::MsgPtr> msgs, Coins feeAmt, uint64_t gas, const std::string& chainID,
                         const std::vector<uint64_t>& accnums, const std::vector<uint64_t>& seqs,
                         const std::vector<engine::crypto::PrivKeyPtr>& priv) {
  auth::types::StdFee fee = auth::types::NewStdFee(gas, std::move(feeAmt));
  Rand r(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const int memoLen = r.Intn(100);
  std::string memo = RandStringOfLength(r, memoLen);
  std::vector<auth::types::StdSignature> sigs;
  for (size_t i = 0; i < priv.size(); ++i) {
    auto bz = auth::types::StdSignBytes(chainID, accnums.at(i), seqs.at(i), fee, msgs, memo);
    auto sig = priv[i]->Sign(bz);
    if (!sig) throw platform::ErrorPanic(sig.error());
    sigs.push_back(auth::types::StdSignature{priv[i]->PubKey(), *sig});
  }
  return auth::types::NewStdTx(std::move(msgs), fee, std::move(sigs), std::move(memo));
}

}  // namespace framework::x::simulation
