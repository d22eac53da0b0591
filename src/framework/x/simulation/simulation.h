// The building blocks of a randomised simulation of the chain: simulated accounts, operation
// records, fixed application parameters for a run, random values drawn from one seeded source,
// Markov transition matrices and the test transaction builder. No driver runs them in this
// system; the two default transition matrices are the only thing made at start
// (InitDefaultMatrices).
//
// Every draw comes from the caller's `Rand`, in the order each function documents, so a run with
// the same seed draws the same values. A Rand belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/baseapp/baseapp.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/context.h"
#include "framework/types/dec.h"
#include "framework/types/int.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/types/stdtx.h"
#include "platform/amino/codec.h"

namespace framework::x::gov::types {
class Content;
}  // namespace framework::x::gov::types

namespace framework::x::simulation {

using framework::types::AccAddress;
using framework::types::Coins;

// Gas limit of generated transactions.
inline constexpr uint64_t DefaultGenTxGas = 1000000;

// A seeded pseudo-random source.
class Rand {
 public:
  explicit Rand(uint64_t seed) : gen_(seed) {}
  // Uniform in [0, n); n must be positive.
  int Intn(int n);
  int64_t Int63n(int64_t n);
  // A non-negative 63-bit number.
  int64_t Int63();
  // Uniform in [0, n); zero when n is not positive.
  framework::types::Int BigIntn(const framework::types::Int& n);
  framework::types::BigInteger BigIntnRaw(const framework::types::BigInteger& n);

 private:
  std::mt19937_64 gen_;
};

struct Account {
  engine::crypto::PrivKeyPtr PrivKey;
  engine::crypto::PubKeyPtr PubKey;
  AccAddress Address;
  bool Equals(const Account& other) const { return Address == other.Address; }
};

// The first account whose address is `address`, and whether there is one.
std::pair<Account, bool> FindAccount(const std::vector<Account>& accounts, const AccAddress& address);
// The account at Intn(number of accounts).
const Account& RandomAcc(Rand& r, const std::vector<Account>& accounts);

// The log record of one simulated operation (plain JSON).
struct OperationMsg {
  std::string Route;
  std::string Name;
  std::string Comment;
  bool OK = false;
  std::string Msg;  // the message's sign bytes, JSON; empty for none

  std::string String() const;
  platform::Bytes MustMarshal() const;
  // Calls the logger with "<route>/<name>/<ok|failure>".
  void LogEvent(const std::function<void(const std::string&)>& eventLogger) const;
};
OperationMsg NewOperationMsg(const framework::types::Msg& msg, bool ok, std::string comment);
// The record of an operation that did nothing.
OperationMsg NoOpMsg(std::string route);

struct FutureOperation;
using Operation = std::function<platform::Result<std::pair<OperationMsg, std::vector<FutureOperation>>>(
    Rand& r, baseapp::BaseApp& app, const framework::types::Context& ctx, const std::vector<Account>& accounts,
    const std::string& chainID)>;
struct FutureOperation {
  int64_t BlockHeight = 0;
  platform::proto::Time BlockTime;
  Operation Op;
};
struct WeightedOperation {
  int Weight = 0;
  Operation Op;
};
// Makes a governance proposal content for a run, or none.
using ContentSimulatorFn = std::function<std::shared_ptr<const gov::types::Content>(
    Rand& r, const framework::types::Context& ctx, const std::vector<Account>& accounts)>;

// Fixed values of a run: parameter name to raw JSON.
class AppParams : public std::map<std::string, std::string> {
 public:
  // Decodes the fixed value into `target` with the codec's JSON (a value that does not decode
  // raises), or else runs the generator.
  template <class T>
  void GetOrGenerate(const platform::amino::Codec& cdc, const std::string& name, T& target, Rand& r,
                     const std::function<void(Rand&)>& generator) const;
};

using SimValFn = std::function<std::string(Rand&)>;
struct ParamChange {
  std::string Subspace;
  std::string Key;
  SimValFn SimValue;
  // "<subspace>/<key>"
  std::string ComposedKey() const { return Subspace + "/" + Key; }
};
ParamChange NewSimParamChange(std::string subspace, std::string key, SimValFn simVal);

// n letters from the 52 ASCII letters; the first 63-bit number is drawn even when n is 0.
std::string RandStringOfLength(Rand& r, int n);
// "max too small" below 1; otherwise uniform in [1, max - 1] (1 for max 1).
platform::Result<framework::types::Int> RandPositiveInt(Rand& r, const framework::types::Int& max);
// Zero or max with probability 1/10 each, else uniform below max in units of 10^-18.
framework::types::Dec RandomDecAmount(Rand& r, const framework::types::Dec& max);
// A random non-empty subset with random positive amounts, or nothing.
Coins RandSubsetCoins(Rand& r, const Coins& coins);
// One coin of a random denomination with a random positive amount, or no fee.
platform::Result<Coins> RandomFees(Rand& r, const framework::types::Context& ctx, const Coins& spendableCoins);

class TransitionMatrix {
 public:
  // The next state from state `i`.
  int NextState(Rand& r, int i) const;
  const std::vector<std::vector<int>>& Weights() const { return weights_; }
  const std::vector<int>& Totals() const { return totals_; }

 private:
  friend platform::Result<TransitionMatrix> CreateTransitionMatrix(std::vector<std::vector<int>> weights);
  std::vector<std::vector<int>> weights_;
  std::vector<int> totals_;
  int n_ = 0;
};
// "transition matrix: non-square matrix provided, error on row <i>" for the first bad row.
platform::Result<TransitionMatrix> CreateTransitionMatrix(std::vector<std::vector<int>> weights);

// Builds the liveness and block-size matrices; later calls do nothing.
void InitDefaultMatrices();
const TransitionMatrix& DefaultLivenessTransitionMatrix();
const TransitionMatrix& DefaultBlockSizeTransitionMatrix();

// A transaction signed by each key over its account number and sequence, with a random memo of
// up to 99 letters drawn from a source of its own seeded with the clock.
auth::types::StdTx GenTx(std::vector<framework::types::MsgPtr> msgs, Coins feeAmt, uint64_t gas, const std::string& chainID,
                         const std::vector<uint64_t>& accnums, const std::vector<uint64_t>& seqs,
                         const std::vector<engine::crypto::PrivKeyPtr>& priv);

template <class T>
void AppParams::GetOrGenerate(const platform::amino::Codec& cdc, const std::string& name, T& target, Rand& r,
                              const std::function<void(Rand&)>& generator) const {
  auto it = find(name);
  if (it != end() && !it->second.empty()) {
    if (auto d = cdc.UnmarshalJSON(it->second, target); !d) throw platform::ErrorPanic(d.error());
    return;
  }
  generator(r);
}

}  // namespace framework::x::simulation

namespace framework::x::simulation {

// What a module's simulation hooks receive.
struct SimulationState {
  simulation::AppParams AppParams;
  const platform::amino::Codec* Cdc = nullptr;
  simulation::Rand* Rand = nullptr;
  std::map<std::string, std::string>* GenState = nullptr;  // module name → raw JSON
  std::vector<Account> Accounts;
  int64_t InitialStake = 0;
  int64_t NumBonded = 0;
  platform::proto::Time GenTimestamp;
  int64_t UnbondTime = 0;  // nanoseconds; chosen by the staking genesis
};

// A key/value entry of a store, as a store decoder compares two of them.
struct KVPair {
  platform::Bytes Key;
  platform::Bytes Value;
};

}  // namespace framework::x::simulation
