// The client-side assembler of a transaction: everything a transaction carries besides its
// messages (chain id, account number, sequence, gas, fees or gas prices, memo), the encoder,
// and optionally the key base that signs. Turns messages into the sign document, computes the
// fee from gas prices (rounded up), signs through the key base and encodes the signed StdTx.
//
// A builder is a value: every With... returns a changed copy. One request or command owns it.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "framework/crypto/keys/keybase.h"
#include "framework/types/config.h"
#include "framework/types/dec_coin.h"
#include "framework/x/auth/types/stdtx.h"

namespace framework::x::auth::types {

class TxBuilder {
 public:
  TxBuilder() = default;

  const framework::types::TxEncoder& TxEncoder() const { return txEncoder_; }
  const crypto::keys::KeybasePtr& Keybase() const { return keybase_; }
  uint64_t AccountNumber() const { return accountNumber_; }
  uint64_t Sequence() const { return sequence_; }
  uint64_t Gas() const { return gas_; }
  double GasAdjustment() const { return gasAdjustment_; }
  bool SimulateAndExecute() const { return simulateAndExecute_; }
  const std::string& ChainID() const { return chainID_; }
  const std::string& Memo() const { return memo_; }
  const Coins& Fees() const { return fees_; }
  const framework::types::DecCoins& GasPrices() const { return gasPrices_; }

  TxBuilder WithTxEncoder(framework::types::TxEncoder enc) const;
  TxBuilder WithKeybase(crypto::keys::KeybasePtr kb) const;
  TxBuilder WithAccountNumber(uint64_t n) const;
  TxBuilder WithSequence(uint64_t n) const;
  TxBuilder WithGas(uint64_t gas) const;
  TxBuilder WithChainID(std::string chainID) const;
  // The memo without leading and trailing white space.
  TxBuilder WithMemo(const std::string& memo) const;
  // A coin list in standard units (ParseCoins converts to base units); its parse error.
  platform::Result<TxBuilder> WithFees(std::string_view fees) const;
  // A decimal coin list of prices in base units per unit of gas; its parse error.
  platform::Result<TxBuilder> WithGasPrices(std::string_view gasPrices) const;

  // "chain ID required but not specified" without a chain id; "cannot provide both fees and
  // gas prices" when a gas price and a fee are both non-zero. With a non-zero gas price the fee
  // is, per price in list order, price × gas rounded up to a whole base unit.
  platform::Result<StdSignMsg> BuildSignMsg(std::vector<MsgPtr> msgs) const;
  // Signs with the key base (opened from the settings when the builder has none) and encodes.
  platform::Result<platform::Bytes> Sign(const std::string& name, const std::string& passphrase,
                                         const StdSignMsg& msg) const;
  platform::Result<platform::Bytes> BuildAndSign(const std::string& name, const std::string& passphrase,
                                                 std::vector<MsgPtr> msgs) const;
  // The transaction with exactly one signature that has no key and no bytes (for simulation).
  platform::Result<platform::Bytes> BuildTxForSim(std::vector<MsgPtr> msgs) const;
  // A new transaction with this builder's signature added (append) or as the only one.
  platform::Result<StdTx> SignStdTx(const std::string& name, const std::string& passphrase, const StdTx& tx,
                                    bool appendSig) const;

 private:
  friend TxBuilder NewTxBuilder(framework::types::TxEncoder, uint64_t, uint64_t, uint64_t, double, bool, std::string,
                                std::string, Coins, framework::types::DecCoins);
  platform::Result<platform::Bytes> Encode(const StdTx& tx) const;

  framework::types::TxEncoder txEncoder_;
  crypto::keys::KeybasePtr keybase_;
  uint64_t accountNumber_ = 0;
  uint64_t sequence_ = 0;
  uint64_t gas_ = 0;
  double gasAdjustment_ = 0;
  bool simulateAndExecute_ = false;
  std::string chainID_;
  std::string memo_;
  Coins fees_;
  framework::types::DecCoins gasPrices_;
};

TxBuilder NewTxBuilder(framework::types::TxEncoder txEncoder, uint64_t accNumber, uint64_t seq, uint64_t gas,
                       double gasAdj, bool simulateAndExecute, std::string chainID, std::string memo, Coins fees,
                       framework::types::DecCoins gasPrices);

// A builder from the command-line settings ("account-number", "sequence", "gas-adjustment",
// "chain-id", "memo", the gas flag, "fees", "gas-prices") with the key base of the settings
// "keyring-backend" and "home" reading from `input`. No encoder is set.
platform::Result<TxBuilder> NewTxBuilderFromCLI(std::istream& input);

// Signs the sign bytes of `msg` with the named key; without a key base one is opened from the
// settings (service "zuln", backend "keyring-backend", folder "home", standard input).
platform::Result<StdSignature> MakeSignature(crypto::keys::KeybasePtr keybase, const std::string& name,
                                             const std::string& passphrase, const StdSignMsg& msg);

}  // namespace framework::x::auth::types
