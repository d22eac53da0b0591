#include "framework/x/auth/ante/ante.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <typeinfo>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/sr25519/sr25519.h"
#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/types/tx_state.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/keys.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace framework::x::auth::ante {

namespace errs = framework::types::errors;
namespace ft = framework::types;
namespace st = store::types;
namespace ms = engine::crypto::multisig;

namespace {

// The transaction as interface I, or null. Every step asks for one; a search through the class
// graph for an interface beside Tx costs more than the step's own work, and nearly every
// transaction is a StdTx, whose interfaces are known bases. Any other type is searched as before.
template <class I>
const I* TxAs(const TxPtr& tx) {
  if (tx && typeid(*tx) == typeid(types::StdTx)) return static_cast<const types::StdTx*>(tx.get());
  return dynamic_cast<const I*>(tx.get());
}

AnteResult Fail(Context ctx, const platform::Error& err, std::string_view description) {
  return AnteResult{std::move(ctx), errs::Wrap(err, description)};
}

AnteResult Next(const AnteHandler* next, Context&& ctx, const TxPtr& tx, bool simulate) {
  if (!next) return AnteResult{std::move(ctx), std::nullopt};
  return (*next)(std::move(ctx), tx, simulate);
}

// The i-th signer; a transaction whose signatures outnumber its signers only reaches here in
// re-check mode, where it passed before, so running past the list is a fault.
const ft::AccAddress& SignerAt(const std::vector<ft::AccAddress>& signers, size_t i) {
  if (i >= signers.size()) {
    throw platform::Panic(fmt::format("runtime error: index out of range [{}] with length {}", i, signers.size()));
  }
  return signers[i];
}

// What one read of the auth parameters through the store found, and every charge it made on the
// gas meter, in order.
struct ParamsValue {
  types::Params params;
  std::vector<std::pair<st::Gas, std::string>> charges;
};

// Four steps read the auth parameters of one transaction: the first read is kept in the context
// the steps hand on, and the later steps make the same charges (so gas used, and where a
// transaction runs out of it, are unchanged) and take the same values instead of reading and
// decoding the store again. The kept read stands only while no parameter of the subspace has been
// written since, on the same store and meter.
struct ParamsRead {
  std::shared_ptr<const ParamsValue> value;
  // The read is only repeated on the same store and meter it was made on.
  std::weak_ptr<store::types::MultiStore> store;
  std::weak_ptr<st::GasMeter> meter;
  uint64_t writes = 0;
};
const platform::concurrency::ContextKey<std::shared_ptr<const ParamsRead>> kParamsRead{"auth params read"};

// Passes every charge on to the transaction's meter and notes it.
class RecordingGasMeter final : public st::GasMeter {
 public:
  RecordingGasMeter(st::GasMeter& meter, std::vector<std::pair<st::Gas, std::string>>& charges)
      : meter_(meter), charges_(charges) {}
  st::Gas GasConsumed() const override { return meter_.GasConsumed(); }
  st::Gas GasConsumedToLimit() const override { return meter_.GasConsumedToLimit(); }
  st::Gas Limit() const override { return meter_.Limit(); }
  void ConsumeGas(st::Gas amount, const std::string& descriptor) override {
    charges_.emplace_back(amount, descriptor);
    meter_.ConsumeGas(amount, descriptor);
  }
  bool IsPastLimit() const override { return meter_.IsPastLimit(); }
  bool IsOutOfGas() const override { return meter_.IsOutOfGas(); }
  std::string String() const override { return meter_.String(); }

 private:
  st::GasMeter& meter_;
  std::vector<std::pair<st::Gas, std::string>>& charges_;
};

// The parameters through the store, and the record of that read.
std::shared_ptr<const ParamsValue> ReadParamsFromStore(const Context& ctx, const AccountKeeper& ak) {
  auto value = std::make_shared<ParamsValue>();
  auto recorder = std::make_shared<RecordingGasMeter>(*ctx.GasMeter(), value->charges);
  value->params = ak.GetParams(ctx.WithGasMeter(recorder));
  return value;
}

}  // namespace

// Every transaction of a state reads the same parameters until one is written: the next
// transaction on the same state, with no write to the subspace since (on any state: a write that
// was later dropped counts too), takes this read and makes its charges again. A state is known by
// its store, held weakly so that a new state can never pass for a dropped one.
struct ValidateMemoDecorator::StateParams {
  std::mutex mu;
  std::weak_ptr<st::MultiStore> state;        // guarded by mu
  uint64_t writes = 0;                        // guarded by mu
  std::shared_ptr<const ParamsValue> value;  // guarded by mu
};

namespace {

std::shared_ptr<const ParamsRead> ReadParams(const Context& ctx, const AccountKeeper& ak,
                                             ValidateMemoDecorator::StateParams& kept) {
  auto read = std::make_shared<ParamsRead>();
  if (!ctx.GasMeter()) {
    auto value = std::make_shared<ParamsValue>();
    value->params = ak.GetParams(ctx);
    read->value = std::move(value);
    return read;
  }
  read->store = ctx.MultiStore();
  read->meter = ctx.GasMeter();
  // Taken before the read: a write during it makes the next transaction read again.
  read->writes = ak.ParamsWrites();
  std::shared_ptr<st::MultiStore> state;
  if (auto s = ctx.Value(ft::kTxStateStore); s && *s) state = std::move(*s);
  // A traced store shows every read; those reads are made, not repeated from memory.
  if (state && (state->TracingEnabled() || ctx.MultiStore()->TracingEnabled())) state.reset();
  if (state) {
    std::shared_ptr<const ParamsValue> value;
    {
      std::lock_guard lock(kept.mu);
      if (kept.value && kept.writes == read->writes && kept.state.lock() == state) value = kept.value;
    }
    if (value) {
      for (const auto& [amount, descriptor] : value->charges) ctx.GasMeter()->ConsumeGas(amount, descriptor);
      read->value = std::move(value);
      return read;
    }
  }
  read->value = ReadParamsFromStore(ctx, ak);
  if (state) {
    std::lock_guard lock(kept.mu);
    kept.state = state;
    kept.writes = read->writes;
    kept.value = read->value;
  }
  return read;
}

// The parameters as the transaction's first read found them, charged again; a read of its own
// when this context carries none for its store and meter.
types::Params KeptParams(const Context& ctx, const AccountKeeper& ak) {
  if (auto kept = ctx.Value(kParamsRead); kept && *kept) {
    const ParamsRead& read = **kept;
    if (ctx.GasMeter() && read.store.lock() == ctx.MultiStore() && read.meter.lock() == ctx.GasMeter() &&
        read.writes == ak.ParamsWrites()) {
      for (const auto& [amount, descriptor] : read.value->charges) ctx.GasMeter()->ConsumeGas(amount, descriptor);
      return read.value->params;
    }
  }
  return ak.GetParams(ctx);
}

// As GetSignerAcc (the same reads and writes), for a step that only reads the signer: the
// account is not copied.
std::shared_ptr<const types::Account> SignerView(const Context& ctx, const AccountKeeper& ak, const ft::AccAddress& addr) {
  if (auto acc = ak.ReadAccount(ctx, addr)) return acc;
  auto acc = ak.NewAccountWithAddress(ctx, addr);
  ak.SetAccount(ctx, *acc);
  return acc;
}

}  // namespace

// Whether the key's address is `addr`. The addresses of the secp256k1 keys seen last on this
// thread are remembered: a signer's key comes with each of its transactions, and its address
// costs two hashes. The address is a pure function of the key's bytes, so an entry never goes
// stale.
bool KeyHasAddress(const engine::crypto::PubKey& pk, platform::ByteView addr) {
  const auto* secp = dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1*>(&pk);
  if (!secp) {
    auto keyAddr = pk.Address();
    return std::equal(addr.begin(), addr.end(), keyAddr.begin(), keyAddr.end());
  }
  struct Slot {
    std::array<uint8_t, 33> key{};
    bool used = false;
    platform::Bytes address;
  };
  thread_local std::array<Slot, 16> recent;
  // The key's x coordinate is uniformly spread: one of its bytes picks the slot.
  Slot& slot = recent[secp->key[1] % recent.size()];
  if (!slot.used || slot.key != secp->key) {
    auto keyAddr = secp->Address();
    slot.address.assign(keyAddr.begin(), keyAddr.end());
    slot.key = secp->key;
    slot.used = true;
  }
  return std::equal(addr.begin(), addr.end(), slot.address.begin(), slot.address.end());
}

const types::PubKeyPtr& SimSecp256k1Pubkey() {
  static const auto* key = new types::PubKeyPtr([] {
    auto bz = platform::encoding::HexDecode("035AD6810A47F073553FF30D2FCC7E0D3B1C0B74B61A1AAA2582344037151E143A");
    std::array<uint8_t, 33> k{};
    std::copy(bz->begin(), bz->end(), k.begin());
    return types::PubKeyPtr(std::make_shared<engine::crypto::secp256k1::PubKeySecp256k1>(k));
  }());
  return *key;
}

const platform::Bytes& SimSecp256k1Sig() {
  static const auto* sig = new platform::Bytes(64, 0);
  return *sig;
}

Context SetGasMeter(bool simulate, const Context& ctx, uint64_t gasLimit) {
  // The genesis transactions and simulations run without a limit.
  if (simulate || ctx.BlockHeight() == 0) return ctx.WithGasMeter(st::NewInfiniteGasMeter());
  return ctx.WithGasMeter(st::NewGasMeter(gasLimit));
}

types::AccountPtr GetSignerAcc(const Context& ctx, const AccountKeeper& ak, const ft::AccAddress& addr) {
  if (auto acc = ak.GetAccount(ctx, addr)) return acc;
  auto acc = ak.NewAccountWithAddress(ctx, addr);
  ak.SetAccount(ctx, *acc);
  return acc;
}

AnteHandler NewAnteHandler(AccountKeeper ak, std::shared_ptr<const types::SupplyKeeper> supplyKeeper,
                           SignatureVerificationGasConsumer sigGasConsumer) {
  return ft::ChainAnteDecorators({
      std::make_shared<SetUpContextDecorator>(),
      std::make_shared<MempoolFeeDecorator>(),
      std::make_shared<ValidateBasicDecorator>(),
      std::make_shared<ValidateMemoDecorator>(ak),
      std::make_shared<ConsumeTxSizeGasDecorator>(ak),
      std::make_shared<SetPubKeyDecorator>(ak),
      std::make_shared<ValidateSigCountDecorator>(ak),
      std::make_shared<DeductFeeDecorator>(ak, std::move(supplyKeeper)),
      std::make_shared<SigGasConsumeDecorator>(ak, std::move(sigGasConsumer)),
      std::make_shared<SigVerificationDecorator>(ak),
      std::make_shared<IncrementSequenceDecorator>(ak),
  });
}

// ---- Step 1 -----------------------------------------------------------------------------------

AnteResult SetUpContextDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                             const AnteHandler* next) const {
  const auto* gasTx = TxAs<types::GasTx>(tx);
  if (!gasTx) return Fail(SetGasMeter(simulate, ctx, 0), errs::ErrTxDecode, "Tx must be GasTx");
  Context newCtx = SetGasMeter(simulate, ctx, gasTx->GetGas());
  // The new context goes down the chain itself; a failure rebuilds it from the caller's context
  // and this meter (the same context, without a copy on the way that succeeds).
  std::shared_ptr<st::GasMeter> meter = newCtx.GasMeter();
  try {
    return Next(next, std::move(newCtx), tx, simulate);
  } catch (const st::ErrorOutOfGas& e) {
    // Reported with the meter of this step, whose consumption is now above the limit.
    return Fail(ctx.WithGasMeter(meter), errs::ErrOutOfGas,
                fmt::format("out of gas in location: {}; gasWanted: {}, gasUsed: {}", e.Descriptor,
                            gasTx->GetGas(), meter->GasConsumed()));
  }
}

// ---- Step 2 -----------------------------------------------------------------------------------

AnteResult MempoolFeeDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                           const AnteHandler* next) const {
  const auto* feeTx = TxAs<types::FeeTx>(tx);
  if (!feeTx) return Fail(ctx, errs::ErrTxDecode, "Tx must be a FeeTx");
  if (ctx.IsCheckTx() && !simulate) {
    const ft::DecCoins& minGasPrices = ctx.MinGasPrices();
    if (!minGasPrices.IsZero()) {
      const ft::Coins feeCoins = feeTx->GetFee();
      ft::Dec glDec = ft::Dec::NewDecFromInt(ft::Int::NewIntFromUint64(feeTx->GetGas()));
      ft::Coins requiredFees;
      for (const auto& gp : minGasPrices) {
        ft::Dec fee = gp.Amount.Mul(glDec);
        requiredFees.push_back(ft::NewCoin(gp.Denom, fee.Ceil().RoundInt()));
      }
      if (!feeCoins.IsAnyGTE(requiredFees)) {
        return Fail(ctx, errs::ErrInsufficientFee,
                    fmt::format("insufficient fees; got: {} required: {}", feeCoins.String(), requiredFees.String()));
      }
    }
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 3 -----------------------------------------------------------------------------------

AnteResult ValidateBasicDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                              const AnteHandler* next) const {
  // A transaction already in the mempool passed these checks when it entered.
  if (!ctx.IsReCheckTx()) {
    if (auto r = tx->ValidateBasic(); !r) return AnteResult{std::move(ctx), r.error()};
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 4 -----------------------------------------------------------------------------------

ValidateMemoDecorator::ValidateMemoDecorator(AccountKeeper ak)
    : ak_(std::move(ak)), stateParams_(std::make_shared<StateParams>()) {}

AnteResult ValidateMemoDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                             const AnteHandler* next) const {
  const auto* memoTx = TxAs<types::TxWithMemo>(tx);
  if (!memoTx) return Fail(ctx, errs::ErrTxDecode, "invalid transaction type");
  auto read = ReadParams(ctx, ak_, *stateParams_);
  const types::Params& params = read->value->params;
  const uint64_t memoLength = memoTx->GetMemo().size();
  if (memoLength > params.MaxMemoCharacters) {
    return Fail(ctx, errs::ErrMemoTooLarge,
                fmt::format("maximum number of characters is {} but received {} characters",
                            params.MaxMemoCharacters, memoLength));
  }
  return Next(next, ctx.WithValue(kParamsRead, std::move(read)), tx, simulate);
}

// ---- Step 5 -----------------------------------------------------------------------------------

AnteResult ConsumeTxSizeGasDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                                 const AnteHandler* next) const {
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "invalid tx type");
  const types::Params params = KeptParams(ctx, ak_);
  ctx.GasMeter()->ConsumeGas(params.TxSizeCostPerByte * ctx.TxBytes().size(), "txSize");

  // A simulated transaction usually carries no signatures yet: charge for the bytes they will add.
  if (simulate) {
    auto sigs = sigTx->GetSignatures();
    auto signers = sigTx->GetSigners();
    for (size_t i = 0; i < signers.size(); ++i) {
      if (i < sigs.size() && !sigs[i].empty()) continue;
      auto acc = ak_.GetAccount(ctx, signers[i]);
      types::PubKeyPtr pubkey = acc && acc->GetPubKey() ? acc->GetPubKey() : SimSecp256k1Pubkey();
      types::StdSignature simSig{pubkey, SimSecp256k1Sig()};
      auto sigBz = types::ModuleCdc().MustMarshalBinaryLengthPrefixed(simSig);
      uint64_t cost = sigBz.size() + 6;
      if (dynamic_cast<const ms::PubKeyMultisigThreshold*>(pubkey.get())) cost *= params.TxSigLimit;
      ctx.GasMeter()->ConsumeGas(params.TxSizeCostPerByte * cost, "txSize");
    }
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 6 -----------------------------------------------------------------------------------

AnteResult SetPubKeyDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                          const AnteHandler* next) const {
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "invalid tx type");
  auto pubkeys = sigTx->GetPubKeys();
  auto signers = sigTx->GetSigners();
  for (size_t i = 0; i < pubkeys.size(); ++i) {
    types::PubKeyPtr pk = pubkeys[i];
    if (!pk) {
      if (!simulate) continue;
      pk = SimSecp256k1Pubkey();
    }
    const ft::AccAddress& signer = SignerAt(signers, i);
    if (!simulate) {
      if (!KeyHasAddress(*pk, signer.Bytes())) {
        return Fail(ctx, errs::ErrInvalidPubKey,
                    fmt::format("pubKey does not match signer address {} with signer index: {}", signer.String(), i));
      }
    }
    auto stored = SignerView(ctx, ak_, signer);
    // A stored key is never replaced.
    if (stored->GetPubKey()) continue;
    auto acc = stored->Clone();
    if (auto r = acc->SetPubKey(pk); !r) return Fail(ctx, errs::ErrInvalidPubKey, r.error().Text());
    ak_.SetAccount(ctx, *acc);
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 7 -----------------------------------------------------------------------------------

AnteResult ValidateSigCountDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                                 const AnteHandler* next) const {
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "Tx must be a sigTx");
  const types::Params params = KeptParams(ctx, ak_);
  uint64_t sigCount = 0;
  for (const auto& pk : sigTx->GetPubKeys()) {
    sigCount += types::CountSubKeys(pk);
    if (sigCount > params.TxSigLimit) {
      return Fail(ctx, errs::ErrTooManySignatures,
                  fmt::format("signatures: {}, limit: {}", sigCount, params.TxSigLimit));
    }
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 8 -----------------------------------------------------------------------------------

platform::Result<void> DeductFees(const types::SupplyKeeper& supplyKeeper, const Context& ctx,
                                  const types::Account& acc, const ft::Coins& fees) {
  const types::BlockTime blockTime = ctx.BlockTime();
  if (!fees.IsValid()) {
    return platform::Err(errs::Wrap(errs::ErrInsufficientFee, fmt::format("invalid fee amount: {}", fees.String())));
  }
  const ft::Coins& coins = acc.GetCoins();
  if (coins.SafeSub(fees).second) {
    return platform::Err(errs::Wrap(errs::ErrInsufficientFunds, fmt::format("insufficient funds to pay for fees; {} < {}",
                                                                            coins.String(), fees.String())));
  }
  // Coins still vesting cannot pay fees. A plain account can spend all it holds, which was just
  // found to cover the fees: the same subtraction is not made twice.
  if (typeid(acc) != typeid(types::BaseAccount)) {
    ft::Coins spendable = acc.SpendableCoins(blockTime);
    if (spendable.SafeSub(fees).second) {
      return platform::Err(errs::Wrap(errs::ErrInsufficientFunds, fmt::format("insufficient funds to pay for fees; {} < {}",
                                                                              spendable.String(), fees.String())));
    }
  }
  if (auto r = supplyKeeper.SendCoinsFromAccountToModule(ctx, acc.GetAddress(), types::FeeCollectorName, fees); !r) {
    return platform::Err(errs::Wrap(errs::ErrInsufficientFunds, r.error().Text()));
  }
  return {};
}

AnteResult DeductFeeDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                          const AnteHandler* next) const {
  const auto* feeTx = TxAs<types::FeeTx>(tx);
  if (!feeTx) return Fail(ctx, errs::ErrTxDecode, "Tx must be a FeeTx");
  if (!supplyKeeper_->GetModuleAddress(types::FeeCollectorName)) {
    throw platform::Panic(fmt::format("{} module account has not been set", types::FeeCollectorName));
  }
  const ft::AccAddress feePayer = feeTx->FeePayer();
  auto feePayerAcc = ak_.ReadAccount(ctx, feePayer);
  if (!feePayerAcc) {
    return Fail(ctx, errs::ErrUnknownAddress, fmt::format("fee payer address: {} does not exist", feePayer.String()));
  }
  const ft::Coins fee = feeTx->GetFee();
  if (!fee.IsZero()) {
    if (auto r = DeductFees(*supplyKeeper_, ctx, *feePayerAcc, fee); !r) return AnteResult{std::move(ctx), r.error()};
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 9 -----------------------------------------------------------------------------------

void ConsumeMultisignatureVerificationGas(st::GasMeter& meter, const ms::Multisignature& sig,
                                          const ms::PubKeyMultisigThreshold& pubkey, const types::Params& params) {
  const int size = sig.BitArray ? sig.BitArray->Size() : 0;
  size_t sigIndex = 0;
  for (int i = 0; i < size; ++i) {
    if (!sig.BitArray->GetIndex(i)) continue;
    if (static_cast<size_t>(i) >= pubkey.PubKeys.size() || sigIndex >= sig.Sigs.size()) {
      throw platform::Panic("runtime error: index out of range");
    }
    // A member's own refusal is not passed on: an ed25519 member is charged and accepted.
    (void)DefaultSigVerificationGasConsumer(meter, sig.Sigs[sigIndex], pubkey.PubKeys[static_cast<size_t>(i)], params);
    ++sigIndex;
  }
}

platform::Result<void> DefaultSigVerificationGasConsumer(st::GasMeter& meter, platform::ByteView sig,
                                                         const types::PubKeyPtr& pubkey, const types::Params& params) {
  const engine::crypto::PubKey* pk = pubkey.get();
  if (dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1*>(pk)) {
    // Charged once per signature: the descriptor is made once, not per charge.
    static const auto* kSecp256k1Desc = new std::string("ante verify: secp256k1");
    meter.ConsumeGas(params.SigVerifyCostSecp256k1, *kSecp256k1Desc);
    return {};
  }
  if (dynamic_cast<const engine::crypto::ed25519::PubKeyEd25519*>(pk)) {
    meter.ConsumeGas(params.SigVerifyCostED25519, "ante verify: ed25519");
    return platform::Err(errs::Wrap(errs::ErrInvalidPubKey, "ED25519 public keys are unsupported"));
  }
  if (const auto* multi = dynamic_cast<const ms::PubKeyMultisigThreshold*>(pk)) {
    ms::Multisignature multisignature;
    if (auto r = codec::Cdc().UnmarshalBinaryBare(sig, multisignature); !r) throw platform::ErrorPanic(r.error());
    ConsumeMultisignatureVerificationGas(meter, multisignature, *multi, params);
    return {};
  }
  std::string name = "<nil>";
  if (dynamic_cast<const engine::crypto::sr25519::PubKeySr25519*>(pk)) {
    name = "sr25519.PubKeySr25519";
  } else if (pk) {
    name = typeid(*pk).name();
  }
  return platform::Err(errs::Wrap(errs::ErrInvalidPubKey, fmt::format("unrecognized public key type: {}", name)));
}

AnteResult SigGasConsumeDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                              const AnteHandler* next) const {
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "invalid transaction type");
  const types::Params params = KeptParams(ctx, ak_);
  auto sigs = sigTx->GetSignatures();
  auto signers = sigTx->GetSigners();
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto signerAcc = SignerView(ctx, ak_, SignerAt(signers, i));
    types::PubKeyPtr pubKey = signerAcc->GetPubKey();
    if (simulate && !pubKey) pubKey = SimSecp256k1Pubkey();
    if (auto r = sigGasConsumer_(*ctx.GasMeter(), sigs[i], pubKey, params); !r) {
      return AnteResult{std::move(ctx), r.error()};
    }
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 10 ----------------------------------------------------------------------------------

AnteResult SigVerificationDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                                const AnteHandler* next) const {
  // Signatures were verified when the transaction entered the mempool and are again at delivery.
  if (ctx.IsReCheckTx()) return Next(next, std::move(ctx), tx, simulate);
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "invalid transaction type");
  auto sigs = sigTx->GetSignatures();
  auto signers = sigTx->GetSigners();
  if (sigs.size() != signers.size()) {
    return Fail(ctx, errs::ErrUnauthorized,
                fmt::format("invalid number of signer;  expected: {}, got {}", signers.size(), sigs.size()));
  }
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto signerAcc = SignerView(ctx, ak_, signers[i]);
    // Nothing is verified in simulation; the sign bytes cost no gas, so they are not made.
    if (simulate) continue;
    platform::Bytes signBytes = sigTx->GetSignBytes(ctx, *signerAcc);
    types::PubKeyPtr pubKey = signerAcc->GetPubKey();
    if (!pubKey) return Fail(ctx, errs::ErrInvalidPubKey, "pubkey on account is not set");
    if (!pubKey->VerifyBytes(signBytes, sigs[i])) {
      return Fail(ctx, errs::ErrUnauthorized, "signature verification failed; verify correct account sequence and chain-id");
    }
  }
  return Next(next, std::move(ctx), tx, simulate);
}

// ---- Step 11 ----------------------------------------------------------------------------------

AnteResult IncrementSequenceDecorator::AnteHandle(Context ctx, const TxPtr& tx, bool simulate,
                                                  const AnteHandler* next) const {
  // The mempool's state never sees sequences move: only delivery (and simulation) does.
  if (ctx.IsCheckTx() && !simulate) return Next(next, std::move(ctx), tx, simulate);
  const auto* sigTx = TxAs<types::SigVerifiableTx>(tx);
  if (!sigTx) return Fail(ctx, errs::ErrTxDecode, "invalid transaction type");
  for (const auto& addr : sigTx->GetSigners()) {
    auto acc = ak_.GetAccount(ctx, addr);
    if (!acc) throw platform::Panic(fmt::format("account {} does not exist", addr.String()));
    if (auto r = acc->SetSequence(acc->GetSequence() + 1); !r) throw platform::ErrorPanic(r.error());
    ak_.SetAccount(ctx, *acc);
  }
  return Next(next, std::move(ctx), tx, simulate);
}

}  // namespace framework::x::auth::ante
