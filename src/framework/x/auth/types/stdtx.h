// The standard transaction: messages, a fee, the signatures and a memo; the document every
// signer signs; and the default encoder and decoder of transaction bytes.
//
// Bytes on the wire: the Amino binary of the registered type "framework/StdTx" behind a length
// prefix. Sign bytes: the sorted, compact JSON of the sign document (account number, chain id,
// fee, memo, the messages' own sign bytes, sequence).
//
// Records are values; the views below are what the ante chain asks of a transaction. Any
// thread may use a transaction that nobody changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types/coin_amino.h"
#include "framework/types/context.h"
#include "framework/types/dec_coin.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/types/account.h"
#include "platform/amino/amino.h"

namespace framework::x::auth::types {

using framework::types::MsgPtr;

// The largest gas a transaction may ask for (2^63 - 1).
inline constexpr uint64_t maxGasWanted = (uint64_t{1} << 63) - 1;

struct StdFee {
  Coins Amount;
  uint64_t Gas = 0;

  // The fee's Amino JSON through ModuleCdc: {"amount":[...],"gas":"<n>"}.
  platform::Bytes Bytes() const;
  // Each amount divided by the gas; the gas must not be 0.
  framework::types::DecCoins GasPrices() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StdFee", a::Field(1, "amount", &StdFee::Amount),
                     a::Field(2, "gas", &StdFee::Gas));
  }
};
StdFee NewStdFee(uint64_t gas, Coins amount);

struct StdSignature {
  PubKeyPtr PubKey;
  platform::Bytes Signature;

  platform::Result<std::string> MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StdSignature", a::Field(1, "pub_key", &StdSignature::PubKey),
                     a::Field(2, "signature", &StdSignature::Signature));
  }
};

// What the ante chain reads of a transaction.
class GasTx {
 public:
  virtual ~GasTx() = default;
  virtual uint64_t GetGas() const = 0;
};
class FeeTx : public GasTx {
 public:
  virtual Coins GetFee() const = 0;
  virtual AccAddress FeePayer() const = 0;
};
class TxWithMemo {
 public:
  virtual ~TxWithMemo() = default;
  virtual const std::string& GetMemo() const = 0;
};
class SigVerifiableTx {
 public:
  virtual ~SigVerifiableTx() = default;
  virtual std::vector<platform::Bytes> GetSignatures() const = 0;
  virtual std::vector<AccAddress> GetSigners() const = 0;
  virtual std::vector<PubKeyPtr> GetPubKeys() const = 0;
  virtual platform::Bytes GetSignBytes(const framework::types::Context& ctx,
                                       const Account& acc) const = 0;
};

class StdTx final : public framework::types::Tx, public FeeTx, public TxWithMemo,
                    public SigVerifiableTx {
 public:
  std::vector<MsgPtr> Msgs;
  StdFee Fee;
  std::vector<StdSignature> Signatures;
  std::string Memo;

  std::vector<MsgPtr> GetMsgs() const override { return Msgs; }
  // Gas bound, fee sign, a signature present, one signature per signer; the first failure.
  platform::Result<void> ValidateBasic() const override;
  uint64_t GetGas() const override { return Fee.Gas; }
  Coins GetFee() const override { return Fee.Amount; }
  // The first signer, or the empty address.
  AccAddress FeePayer() const override;
  const std::string& GetMemo() const override { return Memo; }
  std::vector<platform::Bytes> GetSignatures() const override;
  // The distinct signers of all messages in order of first appearance.
  std::vector<AccAddress> GetSigners() const override;
  std::vector<PubKeyPtr> GetPubKeys() const override;
  // The sign bytes for `acc` under the context's chain id (account number 0 at height 0).
  platform::Bytes GetSignBytes(const framework::types::Context& ctx,
                               const Account& acc) const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StdTx", a::Field(1, "msg", &StdTx::Msgs), a::Field(2, "fee", &StdTx::Fee),
                     a::Field(3, "signatures", &StdTx::Signatures),
                     a::Field(4, "memo", &StdTx::Memo));
  }
};

StdTx NewStdTx(std::vector<MsgPtr> msgs, StdFee fee, std::vector<StdSignature> sigs,
               std::string memo);

// Signing keys of a key: the sum over a threshold key's members, 1 for any other (or no) key.
uint64_t CountSubKeys(const PubKeyPtr& pub);

struct StdSignMsg {
  std::string ChainID;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
  StdFee Fee;
  std::vector<MsgPtr> Msgs;
  std::string Memo;

  platform::Bytes Bytes() const;

  // The document as the command line shows it before signing (not the sign bytes).
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StdSignMsg", a::Field(1, "chain_id", &StdSignMsg::ChainID),
                     a::Field(2, "account_number", &StdSignMsg::AccountNumber),
                     a::Field(3, "sequence", &StdSignMsg::Sequence), a::Field(4, "fee", &StdSignMsg::Fee),
                     a::Field(5, "msgs", &StdSignMsg::Msgs), a::Field(6, "memo", &StdSignMsg::Memo));
  }
};

// The canonical sign bytes.
platform::Bytes StdSignBytes(const std::string& chainID, uint64_t accnum, uint64_t sequence,
                             const StdFee& fee, const std::vector<MsgPtr>& msgs,
                             const std::string& memo);

// Sign bytes built ahead of a transaction's check, for the check on the same thread to take
// instead of building them again. They are kept for one decoded transaction object, which is
// held here so that no other object can take its address while they wait, under the chain id,
// account number and sequence they were built from: `StdTx::GetSignBytes` of that object with
// those three takes them, once; every other call builds its own as before. A call for another
// object drops what was kept for the last. Per thread; nothing is shared.
void KeepSignBytes(const std::shared_ptr<const StdTx>& tx, std::string_view chainID, uint64_t accountNumber,
                   uint64_t sequence, platform::Bytes signBytes);

// Length-prefixed Amino binary of a StdTx under the codec.
framework::types::TxEncoder DefaultTxEncoder(const platform::amino::Codec& cdc);
// Empty bytes: tx parse error "tx bytes are empty"; undecodable bytes: tx parse error with the
// codec's text. The codec must outlive the decoder.
framework::types::TxDecoder DefaultTxDecoder(const platform::amino::Codec& cdc);

}  // namespace framework::x::auth::types
