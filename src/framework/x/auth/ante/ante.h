// The ante chain: eleven steps that run before the messages of every transaction, in check,
// re-check, simulation and deliver mode. In order: a gas meter for the transaction, the minimum
// gas prices (check mode), the stateless checks, the memo length, gas for the transaction's size,
// the signers' public keys, the number of signing keys, the fee (from the first signer to the
// fee collector), gas for each signature by key kind, signature verification, and the signers'
// sequences.
//
// Every failure is a registered error of codespace "sdk" wrapped with its description; running
// out of gas anywhere after step 1 is reported by step 1 with the descriptor of the charge that
// crossed the limit. Faults that only a broken state or configuration produces raise. The steps
// hold only what they were built with and keep no state between transactions; the base
// application runs them one call at a time.
#pragma once

#include <functional>
#include <memory>

#include "framework/store/types/gas.h"
#include "framework/types/ante.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/expected_keepers.h"
#include "framework/x/auth/types/params.h"
#include "framework/x/auth/types/stdtx.h"

namespace engine::crypto::multisig {
struct Multisignature;
class PubKeyMultisigThreshold;
}  // namespace engine::crypto::multisig

namespace framework::x::auth::ante {

using framework::types::AnteDecorator;
using framework::types::AnteHandler;
using framework::types::AnteResult;
using framework::types::Context;
using framework::types::TxPtr;
using keeper::AccountKeeper;

// Charges the gas of verifying one signature.
using SignatureVerificationGasConsumer =
    std::function<platform::Result<void>(store::types::GasMeter& meter, platform::ByteView sig,
                                         const types::PubKeyPtr& pubkey, const types::Params& params)>;

// The chain of the eleven steps, ended by a Terminator.
AnteHandler NewAnteHandler(AccountKeeper ak, std::shared_ptr<const types::SupplyKeeper> supplyKeeper,
                           SignatureVerificationGasConsumer sigGasConsumer);

// secp256k1: its cost; ed25519: its cost, then "ED25519 public keys are unsupported";
// threshold keys: the signing sub-keys' costs; any other (or no) key: "unrecognized public key
// type: <type>". A multisignature that does not decode raises.
platform::Result<void> DefaultSigVerificationGasConsumer(store::types::GasMeter& meter, platform::ByteView sig,
                                                         const types::PubKeyPtr& pubkey, const types::Params& params);
// The costs of the members whose bits are set; their errors are not passed on. A bit beyond the
// keys or the signatures raises.
void ConsumeMultisignatureVerificationGas(store::types::GasMeter& meter,
                                          const engine::crypto::multisig::Multisignature& sig,
                                          const engine::crypto::multisig::PubKeyMultisigThreshold& pubkey,
                                          const types::Params& params);

// The signer's account, created (with the next number) and stored when it has none.
types::AccountPtr GetSignerAcc(const Context& ctx, const AccountKeeper& ak, const framework::types::AccAddress& addr);

// Checks the account can pay and moves the fees to the fee collector.
platform::Result<void> DeductFees(const types::SupplyKeeper& supplyKeeper, const Context& ctx,
                                  const types::Account& acc, const framework::types::Coins& fees);

// An unlimited meter in simulation and at height 0, otherwise one limited to `gasLimit`.
Context SetGasMeter(bool simulate, const Context& ctx, uint64_t gasLimit);

// Whether the key's address is `addr`. The addresses of the secp256k1 keys seen last on the
// calling thread are remembered (see the definition): whoever reads a transaction's keys ahead
// of its check on the same thread leaves the check that memory.
bool KeyHasAddress(const engine::crypto::PubKey& pk, platform::ByteView addr);

// The placeholders of simulation: a valid compressed secp256k1 key and 64 zero bytes.
const types::PubKeyPtr& SimSecp256k1Pubkey();
const platform::Bytes& SimSecp256k1Sig();

class SetUpContextDecorator final : public AnteDecorator {
 public:
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;
};

class MempoolFeeDecorator final : public AnteDecorator {
 public:
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;
};

class ValidateBasicDecorator final : public AnteDecorator {
 public:
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;
};

class ValidateMemoDecorator final : public AnteDecorator {
 public:
  explicit ValidateMemoDecorator(AccountKeeper ak);
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

  // The parameters as last read on a transaction's state, for the next transactions on it.
  struct StateParams;

 private:
  AccountKeeper ak_;
  std::shared_ptr<StateParams> stateParams_;
};

class ConsumeTxSizeGasDecorator final : public AnteDecorator {
 public:
  explicit ConsumeTxSizeGasDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
};

class SetPubKeyDecorator final : public AnteDecorator {
 public:
  explicit SetPubKeyDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
};

class ValidateSigCountDecorator final : public AnteDecorator {
 public:
  explicit ValidateSigCountDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
};

class DeductFeeDecorator final : public AnteDecorator {
 public:
  DeductFeeDecorator(AccountKeeper ak, std::shared_ptr<const types::SupplyKeeper> sk)
      : ak_(std::move(ak)), supplyKeeper_(std::move(sk)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
  std::shared_ptr<const types::SupplyKeeper> supplyKeeper_;
};

class SigGasConsumeDecorator final : public AnteDecorator {
 public:
  SigGasConsumeDecorator(AccountKeeper ak, SignatureVerificationGasConsumer consumer)
      : ak_(std::move(ak)), sigGasConsumer_(std::move(consumer)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
  SignatureVerificationGasConsumer sigGasConsumer_;
};

class SigVerificationDecorator final : public AnteDecorator {
 public:
  explicit SigVerificationDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
};

class IncrementSequenceDecorator final : public AnteDecorator {
 public:
  explicit IncrementSequenceDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const TxPtr& tx, bool simulate, const AnteHandler* next) const override;

 private:
  AccountKeeper ak_;
};

}  // namespace framework::x::auth::ante
