#include "framework/x/auth/types/txbuilder.h"

#include <iostream>

#include "framework/client/flags/flags.h"
#include "framework/version/version.h"

namespace framework::x::auth::types {

using platform::Err;
using platform::Result;
namespace flags = framework::client::flags;

namespace {

const char kNoChainID[] = "chain ID required but not specified";

std::string ServiceName() {
  std::string name = framework::version::NewInfo().Name;
  return name.empty() ? "zuln" : name;
}

Result<crypto::keys::KeybasePtr> KeybaseFromSettings(std::istream& input) {
  return crypto::keys::NewKeyring(ServiceName(), flags::Settings().GetString(flags::FlagKeyringBackend),
                                  flags::Settings().GetString(flags::FlagHome), input);
}

}  // namespace

TxBuilder NewTxBuilder(framework::types::TxEncoder txEncoder, uint64_t accNumber, uint64_t seq, uint64_t gas,
                       double gasAdj, bool simulateAndExecute, std::string chainID, std::string memo, Coins fees,
                       framework::types::DecCoins gasPrices) {
  TxBuilder b;
  b.txEncoder_ = std::move(txEncoder);
  b.accountNumber_ = accNumber;
  b.sequence_ = seq;
  b.gas_ = gas;
  b.gasAdjustment_ = gasAdj;
  b.simulateAndExecute_ = simulateAndExecute;
  b.chainID_ = std::move(chainID);
  b.memo_ = std::move(memo);
  b.fees_ = std::move(fees);
  b.gasPrices_ = std::move(gasPrices);
  return b;
}

TxBuilder TxBuilder::WithTxEncoder(framework::types::TxEncoder enc) const {
  TxBuilder b = *this;
  b.txEncoder_ = std::move(enc);
  return b;
}
TxBuilder TxBuilder::WithKeybase(crypto::keys::KeybasePtr kb) const {
  TxBuilder b = *this;
  b.keybase_ = std::move(kb);
  return b;
}
TxBuilder TxBuilder::WithAccountNumber(uint64_t n) const {
  TxBuilder b = *this;
  b.accountNumber_ = n;
  return b;
}
TxBuilder TxBuilder::WithSequence(uint64_t n) const {
  TxBuilder b = *this;
  b.sequence_ = n;
  return b;
}
TxBuilder TxBuilder::WithGas(uint64_t gas) const {
  TxBuilder b = *this;
  b.gas_ = gas;
  return b;
}
TxBuilder TxBuilder::WithChainID(std::string chainID) const {
  TxBuilder b = *this;
  b.chainID_ = std::move(chainID);
  return b;
}
TxBuilder TxBuilder::WithMemo(const std::string& memo) const {
  TxBuilder b = *this;
  b.memo_ = std::string(framework::types::TrimSpace(memo));
  return b;
}
Result<TxBuilder> TxBuilder::WithFees(std::string_view fees) const {
  auto parsed = framework::types::ParseCoins(fees);
  if (!parsed) return std::unexpected(parsed.error());
  TxBuilder b = *this;
  b.fees_ = std::move(*parsed);
  return b;
}
Result<TxBuilder> TxBuilder::WithGasPrices(std::string_view gasPrices) const {
  auto parsed = framework::types::ParseDecCoins(gasPrices);
  if (!parsed) return std::unexpected(parsed.error());
  TxBuilder b = *this;
  b.gasPrices_ = std::move(*parsed);
  return b;
}

Result<StdSignMsg> TxBuilder::BuildSignMsg(std::vector<MsgPtr> msgs) const {
  if (chainID_.empty()) return Err(kNoChainID);
  Coins fees = fees_;
  if (!gasPrices_.IsZero()) {
    if (!fees_.IsZero()) return Err("cannot provide both fees and gas prices");
    // The gas is taken exactly (it may exceed the signed 64-bit range).
    const auto gas = framework::types::Dec::NewDecFromInt(framework::types::Int::NewIntFromUint64(gas_));
    std::vector<framework::types::Coin> computed;
    for (const auto& gp : gasPrices_) {
      computed.push_back(framework::types::NewCoin(gp.Denom, gp.Amount.Mul(gas).Ceil().RoundInt()));
    }
    fees = Coins(std::move(computed));
  }
  StdSignMsg msg;
  msg.ChainID = chainID_;
  msg.AccountNumber = accountNumber_;
  msg.Sequence = sequence_;
  msg.Fee = NewStdFee(gas_, std::move(fees));
  msg.Msgs = std::move(msgs);
  msg.Memo = memo_;
  return msg;
}

Result<platform::Bytes> TxBuilder::Encode(const StdTx& tx) const {
  if (!txEncoder_) return Err("the transaction builder has no encoder");
  return txEncoder_(std::make_shared<StdTx>(tx));
}

Result<platform::Bytes> TxBuilder::Sign(const std::string& name, const std::string& passphrase,
                                        const StdSignMsg& msg) const {
  auto sig = MakeSignature(keybase_, name, passphrase, msg);
  if (!sig) return std::unexpected(sig.error());
  return Encode(NewStdTx(msg.Msgs, msg.Fee, {std::move(*sig)}, msg.Memo));
}

Result<platform::Bytes> TxBuilder::BuildAndSign(const std::string& name, const std::string& passphrase,
                                                std::vector<MsgPtr> msgs) const {
  auto msg = BuildSignMsg(std::move(msgs));
  if (!msg) return std::unexpected(msg.error());
  return Sign(name, passphrase, *msg);
}

Result<platform::Bytes> TxBuilder::BuildTxForSim(std::vector<MsgPtr> msgs) const {
  auto msg = BuildSignMsg(std::move(msgs));
  if (!msg) return std::unexpected(msg.error());
  return Encode(NewStdTx(msg->Msgs, msg->Fee, {StdSignature{}}, msg->Memo));
}

Result<StdTx> TxBuilder::SignStdTx(const std::string& name, const std::string& passphrase, const StdTx& tx,
                                   bool appendSig) const {
  if (chainID_.empty()) return Err(kNoChainID);
  StdSignMsg msg;
  msg.ChainID = chainID_;
  msg.AccountNumber = accountNumber_;
  msg.Sequence = sequence_;
  msg.Fee = tx.Fee;
  msg.Msgs = tx.Msgs;
  msg.Memo = tx.Memo;
  auto sig = MakeSignature(keybase_, name, passphrase, msg);
  if (!sig) return std::unexpected(sig.error());
  std::vector<StdSignature> sigs;
  if (!tx.Signatures.empty() && appendSig) sigs = tx.Signatures;
  sigs.push_back(std::move(*sig));
  return NewStdTx(tx.Msgs, tx.Fee, std::move(sigs), tx.Memo);
}

Result<StdSignature> MakeSignature(crypto::keys::KeybasePtr keybase, const std::string& name,
                                   const std::string& passphrase, const StdSignMsg& msg) {
  if (!keybase) {
    auto kb = KeybaseFromSettings(std::cin);
    if (!kb) return std::unexpected(kb.error());
    keybase = *kb;
  }
  auto signed_ = keybase->Sign(name, passphrase, msg.Bytes());
  if (!signed_) return std::unexpected(signed_.error());
  return StdSignature{signed_->second, std::move(signed_->first)};
}

Result<TxBuilder> NewTxBuilderFromCLI(std::istream& input) {
  auto kb = KeybaseFromSettings(input);
  if (!kb) return std::unexpected(kb.error());
  auto& s = flags::Settings();
  const auto gas = flags::GetGasFlagVar();
  TxBuilder b = NewTxBuilder(nullptr, s.GetUint64(flags::FlagAccountNumber), s.GetUint64(flags::FlagSequence), gas.Gas,
                             s.GetFloat64(flags::FlagGasAdjustment), gas.Simulate, s.GetString(flags::FlagChainID),
                             s.GetString(flags::FlagMemo), {}, {})
                    .WithKeybase(*kb);
  auto withFees = b.WithFees(s.GetString(flags::FlagFees));
  if (!withFees) return withFees;
  return withFees->WithGasPrices(s.GetString(flags::FlagGasPrices));
}

}  // namespace framework::x::auth::types
