#include "framework/x/auth/ante/ante.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/sr25519/sr25519.h"
#include "framework/codec/codec.h"
#include "framework/x/auth/vesting/types.h"
#include "framework/x/testutil/chain_fixture.h"
#include "framework/x/testutil/test_app.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::auth::ante {
namespace {

namespace ft = framework::types;
namespace ms = engine::crypto::multisig;
using testutil::Kqz;
using testutil::SendMsg;
using testutil::Signer;
using testutil::SignedTx;
using testutil::TestKey;
using types::NewStdFee;
using types::StdTx;

enum class Mode { Check, ReCheck, Simulate, Deliver };

class AnteTest : public ::testing::Test {
 protected:
  AnteTest() : handler_(NewAnteHandler(chain_.ak, chain_.sk, DefaultSigVerificationGasConsumer)) {
    ctx_ = chain_.store.Ctx();
  }

  // Runs the chain as the base application would in `mode` (without its caches).
  AnteResult Run(const StdTx& tx, Mode mode, const AnteHandler* handler = nullptr) {
    auto bz = types::DefaultTxEncoder(testutil::AppCodec())(std::make_shared<StdTx>(tx));
    Context base = ctx_;
    if (mode == Mode::Simulate) base = ctx_.CacheContext().first;  // a throw-away copy of the state
    Context ctx = base.WithTxBytes(*bz).WithIsCheckTx(mode == Mode::Check || mode == Mode::Simulate);
    if (mode == Mode::ReCheck) ctx = ctx.WithIsReCheckTx(true);
    return (handler ? *handler : handler_)(ctx, std::make_shared<StdTx>(tx), mode == Mode::Simulate);
  }
  static std::string ErrText(const AnteResult& r) { return r.err ? r.err->Text() : "<none>"; }
  uint64_t Sequence(const TestKey& k) { return chain_.ak.GetAccount(ctx_, k.addr)->GetSequence(); }

  testutil::ChainFixture chain_;
  AnteHandler handler_;
  Context ctx_;
  TestKey a_{1}, b_{2}, c_{3};
};

TEST_F(AnteTest, FirstTransactionOfANewAddress) {
  StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}});
  auto r = Run(tx, Mode::Deliver);
  ASSERT_FALSE(r.err) << ErrText(r);
  auto acc = chain_.ak.GetAccount(ctx_, a_.addr);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->GetAccountNumber(), 0u);
  EXPECT_EQ(acc->GetSequence(), 1u);
  EXPECT_TRUE(acc->GetPubKey()->Equals(*a_.pub));
  EXPECT_EQ(r.ctx.GasMeter()->Limit(), 200000u);

  // Later transactions may leave the key out: the stored one verifies.
  StdTx next = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 1, false}});
  EXPECT_FALSE(Run(next, Mode::Deliver).err);
  EXPECT_EQ(Sequence(a_), 2u);
}

TEST_F(AnteTest, FeeFromANewAccountFailsAndNoFeePayerWithoutKey) {
  StdTx paid = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(5)), {{&a_, 0, 0}});
  auto r = Run(paid, Mode::Deliver);
  EXPECT_EQ(ErrText(r), "insufficient funds: insufficient funds to pay for fees;  < 5kqz");
  EXPECT_EQ(r.err->Code(), 5u);

  StdTx keyless = SignedTx({SendMsg(c_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&c_, 0, 0, false}});
  EXPECT_EQ(ErrText(Run(keyless, Mode::Deliver)),
            "unknown address: fee payer address: " + c_.addr.String() + " does not exist");
}

TEST_F(AnteTest, FeeMovesToTheCollectorAndVestingPaysFromSpendable) {
  chain_.Fund(ctx_, a_.addr, 100);
  StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(7)), {{&a_, 0, 0}});
  ASSERT_FALSE(Run(tx, Mode::Deliver).err);
  EXPECT_EQ(chain_.bk->GetCoins(ctx_, a_.addr).String(), "93kqz");
  EXPECT_EQ(chain_.bk->GetCoins(ctx_, supply::types::NewModuleAddress("fee_collector")).String(), "7kqz");

  const int64_t now = ctx_.BlockTime().seconds;
  auto vest = vesting::NewContinuousVestingAccount(types::NewBaseAccount(c_.addr, Kqz(100), nullptr, 9, 0), now - 40, now + 60);
  chain_.ak.SetAccount(ctx_, vest);
  StdTx big = SignedTx({SendMsg(c_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(50)), {{&c_, 9, 0}});
  EXPECT_EQ(ErrText(Run(big, Mode::Deliver)), "insufficient funds: insufficient funds to pay for fees; 40kqz < 50kqz");
  StdTx invalid = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, ft::Coins{ft::NewInt64Coin("zz", 1), ft::NewInt64Coin("aa", 1)}),
                           {{&a_, 0, 1}});
  EXPECT_EQ(ErrText(Run(invalid, Mode::Deliver)), "insufficient fee: invalid fee amount: 1zz,1aa");
}

TEST_F(AnteTest, OutOfGasNamesTheDescriptor) {
  StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(1, {}), {{&a_, 0, 0}});
  auto r = Run(tx, Mode::Deliver);
  EXPECT_EQ(ErrText(r), "out of gas: out of gas in location: ReadFlat; gasWanted: 1, gasUsed: 1000");
  EXPECT_EQ(r.err->Code(), 11u);
  EXPECT_EQ(r.ctx.GasMeter()->GasConsumed(), 1000u);

  StdTx zero = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(0, {}), {{&a_, 0, 0}});
  EXPECT_FALSE(Run(zero, Mode::Simulate).err);
  ctx_ = ctx_.WithBlockHeight(0);
  EXPECT_FALSE(Run(zero, Mode::Deliver).err);
}

TEST_F(AnteTest, MinimumGasPricesInCheckModeOnly) {
  chain_.Fund(ctx_, a_.addr, 1'000'000);
  auto prices = ft::ParseDecCoins("0.025kqz");
  ASSERT_TRUE(prices);
  ctx_ = ctx_.WithMinGasPrices(*prices);
  StdTx low = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(4999)), {{&a_, 0, 0}});
  auto r = Run(low, Mode::Check);
  EXPECT_EQ(ErrText(r), "insufficient fee: insufficient fees; got: 4999kqz required: 5000kqz");
  EXPECT_FALSE(Run(low, Mode::Simulate).err);
  EXPECT_FALSE(Run(low, Mode::Deliver).err);
  StdTx tiny = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(3, Kqz(1)), {{&a_, 0, 1}});
  EXPECT_NE(ErrText(Run(tiny, Mode::Check)).find("out of gas"), std::string::npos);  // the fee check passed

  ctx_ = ctx_.WithMinGasPrices(*ft::ParseDecCoins("0.025abc,0.025kqz"));
  chain_.Fund(ctx_, a_.addr, 0);
  StdTx oneDenom = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(5000)), {{&a_, 0, 1}});
  EXPECT_FALSE(Run(oneDenom, Mode::Check).err);
  StdTx third = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, ft::NewCoins({ft::NewInt64Coin("zzz", 99999)})),
                         {{&a_, 0, 1}});
  EXPECT_EQ(ErrText(Run(third, Mode::Check)), "insufficient fee: insufficient fees; got: 99999zzz required: 5000abc,5000kqz");
}

TEST_F(AnteTest, MemoLimitCountsBytes) {
  StdTx atLimit = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}}, std::string(256, 'm'));
  EXPECT_FALSE(Run(atLimit, Mode::Deliver).err);
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE4\xB8\xAD";  // 100 characters, 300 bytes
  StdTx over = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 1}}, wide);
  auto r = Run(over, Mode::Deliver);
  EXPECT_EQ(ErrText(r), "memo too large: maximum number of characters is 256 but received 300 characters");
  EXPECT_EQ(r.err->Code(), 12u);
}

TEST_F(AnteTest, SizeGasIsTenPerByte) {
  auto gasOf = [&](std::string memo, uint64_t seq) {
    StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, seq}}, std::move(memo));
    auto r = Run(tx, Mode::Deliver);
    EXPECT_FALSE(r.err) << ErrText(r);
    return r.ctx.GasMeter()->GasConsumed();
  };
  (void)gasOf("", 0);  // the account and its key exist from here on
  // An empty memo is left out of the bytes; from one byte on, each further byte costs 10.
  const uint64_t base = gasOf("a", 1);
  EXPECT_EQ(gasOf("a0123456789", 2), base + 100);
}

TEST_F(AnteTest, SimulationChargesForMissingSignatures) {
  // Only the first steps, so that the charge of step 5 stands alone.
  AnteHandler partial = ft::ChainAnteDecorators({std::make_shared<SetUpContextDecorator>(),
                                                 std::make_shared<ConsumeTxSizeGasDecorator>(chain_.ak)});
  StdTx empty = types::NewStdTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {types::StdSignature{}}, "");
  StdTx signed_ = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}});
  auto sim = Run(empty, Mode::Simulate, &partial);
  auto deliver = Run(empty, Mode::Deliver, &partial);
  ASSERT_FALSE(sim.err);
  // One account read (absent: 1000) and 10 × (107 + 6) for the placeholder signature.
  EXPECT_EQ(sim.ctx.GasMeter()->GasConsumed() - deliver.ctx.GasMeter()->GasConsumed(), 1000u + 1130u);
  auto simSigned = Run(signed_, Mode::Simulate, &partial);
  auto deliverSigned = Run(signed_, Mode::Deliver, &partial);
  EXPECT_EQ(simSigned.ctx.GasMeter()->GasConsumed(), deliverSigned.ctx.GasMeter()->GasConsumed());
  EXPECT_EQ(types::ModuleCdc().MustMarshalBinaryLengthPrefixed(types::StdSignature{SimSecp256k1Pubkey(), SimSecp256k1Sig()}).size(),
            107u);

  // The whole chain passes in simulation with an empty signature, in a state that is then dropped.
  auto whole = Run(empty, Mode::Simulate);
  ASSERT_FALSE(whole.err) << ErrText(whole);
  EXPECT_EQ(chain_.ak.GetAccount(ctx_, a_.addr), nullptr);
}

TEST_F(AnteTest, SignatureGasByKeyKind) {
  types::Params p = types::DefaultParams();
  auto meter = store::types::NewInfiniteGasMeter();
  ASSERT_TRUE(DefaultSigVerificationGasConsumer(*meter, {}, a_.pub, p));
  EXPECT_EQ(meter->GasConsumed(), 1000u);

  auto ed = engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 7)).PubKey();
  auto edErr = DefaultSigVerificationGasConsumer(*meter, {}, ed, p);
  EXPECT_EQ(edErr.error().Text(), "invalid pubkey: ED25519 public keys are unsupported");
  EXPECT_EQ(meter->GasConsumed(), 1590u);

  auto sr = std::make_shared<engine::crypto::sr25519::PubKeySr25519>();
  EXPECT_EQ(DefaultSigVerificationGasConsumer(*meter, {}, sr, p).error().Text(),
            "invalid pubkey: unrecognized public key type: sr25519.PubKeySr25519");
  EXPECT_EQ(DefaultSigVerificationGasConsumer(*meter, {}, nullptr, p).error().Text(),
            "invalid pubkey: unrecognized public key type: <nil>");
  EXPECT_EQ(meter->GasConsumed(), 1590u);

  // A 2-of-3 threshold key: bits 0 and 2 with two signatures cost two secp256k1 verifications.
  auto multi = std::make_shared<ms::PubKeyMultisigThreshold>(ms::NewPubKeyMultisigThreshold(2, {a_.pub, b_.pub, c_.pub}));
  ms::Multisignature sig = ms::NewMultisig(3);
  sig.AddSignature(platform::Bytes(64, 1), 0);
  sig.AddSignature(platform::Bytes(64, 2), 2);
  auto m2 = store::types::NewInfiniteGasMeter();
  ASSERT_TRUE(DefaultSigVerificationGasConsumer(*m2, codec::Cdc().MustMarshalBinaryBare(sig), multi, p));
  EXPECT_EQ(m2->GasConsumed(), 2000u);
  ms::Multisignature bad = sig;
  bad.BitArray->SetIndex(1, true);  // three bits, two signatures
  EXPECT_THROW((void)DefaultSigVerificationGasConsumer(*m2, codec::Cdc().MustMarshalBinaryBare(bad), multi, p),
               platform::Panic);
  EXPECT_THROW((void)DefaultSigVerificationGasConsumer(*m2, platform::Bytes{0xFF, 0xFF}, multi, p), platform::Panic);
}

TEST_F(AnteTest, KeysMustMatchSignersAndCountWithinLimit) {
  StdTx wrongKey = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}});
  wrongKey.Signatures[0].PubKey = b_.pub;
  auto r = Run(wrongKey, Mode::Deliver);
  EXPECT_EQ(ErrText(r), "invalid pubkey: pubKey does not match signer address " + a_.addr.String() + " with signer index: 0");
  // In simulation the address is not checked; the transaction then fails only its signature
  // gas or verification, which simulation does not do.
  EXPECT_FALSE(Run(wrongKey, Mode::Simulate).err);

  auto multi = std::make_shared<ms::PubKeyMultisigThreshold>(ms::NewPubKeyMultisigThreshold(2, {a_.pub, b_.pub, c_.pub}));
  auto multiAddrBytes = multi->Address();
  ft::AccAddress multiAddr(platform::Bytes(multiAddrBytes.begin(), multiAddrBytes.end()));
  std::vector<ft::MsgPtr> msgs{SendMsg(multiAddr, a_.addr, 1)};
  std::vector<types::StdSignature> sigs{{multi, platform::Bytes(1, 0)}};
  std::vector<std::unique_ptr<TestKey>> singles;
  for (uint8_t s = 10; s < 15; ++s) {
    singles.push_back(std::make_unique<TestKey>(s));
    msgs.push_back(SendMsg(singles.back()->addr, a_.addr, 1));
    sigs.push_back({singles.back()->pub, platform::Bytes(64, 1)});
  }
  StdTx many = types::NewStdTx(msgs, NewStdFee(200000, {}), sigs, "");
  auto tooMany = Run(many, Mode::Deliver);
  EXPECT_EQ(ErrText(tooMany), "maximum number of signatures exceeded: signatures: 8, limit: 7");
  EXPECT_EQ(tooMany.err->Code(), 14u);
}

TEST_F(AnteTest, VerificationAndSequencesByMode) {
  chain_.Fund(ctx_, a_.addr, 10);  // account number 0
  chain_.ak.SetAccount(ctx_, *chain_.ak.GetAccount(ctx_, a_.addr));
  StdTx wrongSeq = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 5}});
  StdTx wrongChain = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}}, "", "other");
  for (const StdTx* tx : {&wrongSeq, &wrongChain}) {
    auto r = Run(*tx, Mode::Deliver);
    EXPECT_EQ(ErrText(r), "unauthorized: signature verification failed; verify correct account sequence and chain-id");
  }
  // Re-check verifies nothing and increments nothing.
  EXPECT_FALSE(Run(wrongSeq, Mode::ReCheck).err);
  StdTx good = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}});
  EXPECT_FALSE(Run(good, Mode::Check).err);
  EXPECT_EQ(Sequence(a_), 0u);
  EXPECT_FALSE(Run(good, Mode::ReCheck).err);
  EXPECT_EQ(Sequence(a_), 0u);
  EXPECT_FALSE(Run(good, Mode::Deliver).err);
  EXPECT_EQ(Sequence(a_), 1u);
  EXPECT_EQ(ErrText(Run(good, Mode::Deliver)),
            "unauthorized: signature verification failed; verify correct account sequence and chain-id");
}

// Passes every charge on to the meter it wraps and notes it. Put into the chain after the first
// parameter read, it makes every later step read the parameters from the store again (the kept
// read belongs to the meter it was made on), which is what each step did on its own before.
class ForwardingMeter final : public store::types::GasMeter {
 public:
  ForwardingMeter(std::shared_ptr<store::types::GasMeter> inner, std::vector<uint64_t>* charges)
      : inner_(std::move(inner)), charges_(charges) {}
  store::types::Gas GasConsumed() const override { return inner_->GasConsumed(); }
  store::types::Gas GasConsumedToLimit() const override { return inner_->GasConsumedToLimit(); }
  store::types::Gas Limit() const override { return inner_->Limit(); }
  void ConsumeGas(store::types::Gas amount, const std::string& descriptor) override {
    if (charges_) charges_->push_back(amount);
    inner_->ConsumeGas(amount, descriptor);
  }
  bool IsPastLimit() const override { return inner_->IsPastLimit(); }
  bool IsOutOfGas() const override { return inner_->IsOutOfGas(); }
  std::string String() const override { return inner_->String(); }

 private:
  std::shared_ptr<store::types::GasMeter> inner_;
  std::vector<uint64_t>* charges_;
};

class ForwardingMeterDecorator final : public ft::AnteDecorator {
 public:
  explicit ForwardingMeterDecorator(std::vector<uint64_t>* charges = nullptr) : charges_(charges) {}
  AnteResult AnteHandle(Context ctx, const ft::TxPtr& tx, bool simulate, const AnteHandler* next) const override {
    auto meter = std::make_shared<ForwardingMeter>(ctx.GasMeter(), charges_);
    return (*next)(ctx.WithGasMeter(meter), tx, simulate);
  }

 private:
  std::vector<uint64_t>* charges_;
};

// Doubles the size and secp256k1 costs in the middle of the chain.
class ParamWriteDecorator final : public ft::AnteDecorator {
 public:
  explicit ParamWriteDecorator(AccountKeeper ak) : ak_(std::move(ak)) {}
  AnteResult AnteHandle(Context ctx, const ft::TxPtr& tx, bool simulate, const AnteHandler* next) const override {
    types::Params p = ak_.GetParams(ctx);
    p.TxSizeCostPerByte *= 2;
    p.SigVerifyCostSecp256k1 *= 2;
    ak_.SetParams(ctx, p);
    return (*next)(std::move(ctx), tx, simulate);
  }

 private:
  AccountKeeper ak_;
};

// The eleven steps of NewAnteHandler with `extra` put in after the memo check (the first step
// that reads the parameters).
AnteHandler ChainWith(const testutil::ChainFixture& chain, std::vector<std::shared_ptr<const ft::AnteDecorator>> extra) {
  std::vector<std::shared_ptr<const ft::AnteDecorator>> steps{
      std::make_shared<SetUpContextDecorator>(), std::make_shared<MempoolFeeDecorator>(),
      std::make_shared<ValidateBasicDecorator>(), std::make_shared<ValidateMemoDecorator>(chain.ak)};
  steps.insert(steps.end(), extra.begin(), extra.end());
  for (std::shared_ptr<const ft::AnteDecorator> d :
       std::initializer_list<std::shared_ptr<const ft::AnteDecorator>>{
           std::make_shared<ConsumeTxSizeGasDecorator>(chain.ak), std::make_shared<SetPubKeyDecorator>(chain.ak),
           std::make_shared<ValidateSigCountDecorator>(chain.ak), std::make_shared<DeductFeeDecorator>(chain.ak, chain.sk),
           std::make_shared<SigGasConsumeDecorator>(chain.ak, DefaultSigVerificationGasConsumer),
           std::make_shared<SigVerificationDecorator>(chain.ak), std::make_shared<IncrementSequenceDecorator>(chain.ak)}) {
    steps.push_back(d);
  }
  return ft::ChainAnteDecorators(steps);
}

// The parameters are read from the store once per transaction; the later steps charge what the
// read charged. Gas used and the place and figures of running out of gas must be those of the
// steps reading the store each on their own, at every charge of the transaction.
TEST_F(AnteTest, KeptParametersChargeAsReadingThemAgain) {
  chain_.Fund(ctx_, a_.addr, 1'000'000);
  chain_.ak.SetAccount(ctx_, *chain_.ak.GetAccount(ctx_, a_.addr));
  std::vector<uint64_t> charges;
  AnteHandler tracing = ChainWith(chain_, {std::make_shared<ForwardingMeterDecorator>(&charges)});
  AnteHandler reading = ChainWith(chain_, {std::make_shared<ForwardingMeterDecorator>()});
  // Each run on a throw-away copy of the state, so every run starts from the same accounts.
  auto run = [&](uint64_t gas, Mode mode, const AnteHandler& h) {
    StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(gas, Kqz(3)), {{&a_, 0, 0}});
    auto bz = types::DefaultTxEncoder(testutil::AppCodec())(std::make_shared<StdTx>(tx));
    Context ctx = ctx_.CacheContext().first.WithTxBytes(*bz).WithIsCheckTx(mode == Mode::Check);
    auto r = h(ctx, std::make_shared<StdTx>(tx), false);
    return std::make_pair(ErrText(r), r.ctx.GasMeter()->GasConsumed());
  };
  for (Mode mode : {Mode::Check, Mode::Deliver}) {
    charges.clear();
    const auto traced = run(200000, mode, tracing);
    ASSERT_EQ(traced.first, "<none>");
    const auto kept = run(200000, mode, handler_);
    EXPECT_EQ(kept, traced);
    ASSERT_GT(charges.size(), 10u);
    // Out of gas at each charge after the first read, and just past it.
    const std::vector<uint64_t> seen = charges;
    uint64_t before = traced.second;
    for (uint64_t c : seen) before -= c;
    uint64_t sum = before;
    for (uint64_t c : seen) {
      sum += c;
      if (c == 0) continue;
      for (uint64_t limit : {sum - 1, sum}) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << ", limit " << limit);
        EXPECT_EQ(run(limit, mode, handler_), run(limit, mode, reading));
      }
    }
  }
}

// A parameter written after the first read is read anew by the later steps.
TEST_F(AnteTest, KeptParametersGiveWayToAWrite) {
  chain_.Fund(ctx_, a_.addr, 1'000'000);
  chain_.ak.SetAccount(ctx_, *chain_.ak.GetAccount(ctx_, a_.addr));
  auto run = [&](const AnteHandler& h) {
    StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, Kqz(3)), {{&a_, 0, 0}});
    auto bz = types::DefaultTxEncoder(testutil::AppCodec())(std::make_shared<StdTx>(tx));
    Context ctx = ctx_.CacheContext().first.WithTxBytes(*bz);
    auto r = h(ctx, std::make_shared<StdTx>(tx), false);
    EXPECT_FALSE(r.err) << ErrText(r);
    return r.ctx.GasMeter()->GasConsumed();
  };
  const uint64_t plain = run(ChainWith(chain_, {}));
  const uint64_t written = run(ChainWith(chain_, {std::make_shared<ParamWriteDecorator>(chain_.ak)}));
  const uint64_t writtenRead = run(ChainWith(chain_, {std::make_shared<ParamWriteDecorator>(chain_.ak),
                                                      std::make_shared<ForwardingMeterDecorator>()}));
  EXPECT_EQ(written, writtenRead);
  // The doubled costs are charged: the secp256k1 verification alone costs 1000 more.
  EXPECT_GT(written, plain + 1000);
  EXPECT_EQ(plain, run(handler_));
}

// Through the base application, the parameters one check read stand for the next checks of the
// same state until a parameter is written: a write kept in the check state reaches the next
// check, a write dropped with its cache layer never does, and what the block being delivered
// reads or writes reaches no check before the commit. Each figure is the gas a check used; the
// fee collector's and the payer's balances keep their lengths, so only the parameters move it.
TEST(AnteOnTheApplication, ParametersOfOneCheckServeTheNextUntilAWrite) {
  testutil::TestApp app;
  TestKey a(1), b(2), c(3);
  app.InitChain(testutil::TestApp::Genesis({{a.addr, 2'000'000'000}, {c.addr, 2'000'000'000}}));
  int64_t amount = 0;
  size_t size = 0;
  auto check = [&]() -> int64_t {
    StdTx tx = SignedTx({SendMsg(a.addr, b.addr, ++amount % 9 + 1)}, NewStdFee(200000, Kqz(1)), {{&a, 0, 0}});
    size = app.Encode(tx).size();
    auto res = app.Check(tx);
    EXPECT_EQ(res.Code, 0u) << res.Log;
    return res.GasUsed;
  };
  auto scaleSizeCost = [&](const ft::Context& ctx, uint64_t factor) {
    types::Params p = app.ak.GetParams(ctx);
    p.TxSizeCostPerByte = types::DefaultTxSizeCostPerByte * factor;
    app.ak.SetParams(ctx, p);
  };
  const engine::abci::types::Header header;
  (void)check();  // sets the key and gives the fee collector its first coin
  const int64_t plain = check();
  EXPECT_EQ(check(), plain);

  auto [dropped, write] = app.app->NewContext(true, header).CacheContext();
  scaleSizeCost(dropped, 5);
  EXPECT_EQ(check(), plain) << "a dropped write reached a check";

  scaleSizeCost(app.app->NewContext(true, header), 2);
  const int64_t doubled = check();
  EXPECT_EQ(doubled, plain + static_cast<int64_t>(types::DefaultTxSizeCostPerByte * size));
  EXPECT_EQ(check(), doubled);

  app.BeginBlock(2);
  scaleSizeCost(app.app->NewContext(false, header), 3);
  // Another payer, so that the payer of the checks starts the next block as it started this one.
  auto delivered = app.Deliver(SignedTx({SendMsg(c.addr, b.addr, 1)}, NewStdFee(200000, Kqz(1)), {{&c, 1, 0}}));
  ASSERT_EQ(delivered.Code, 0u) << delivered.Log;
  EXPECT_EQ(check(), doubled) << "the block's parameters reached a check before the commit";
  app.EndBlockAndCommit(2);

  (void)check();  // the check state starts again from the block: the collector holds one coin
  EXPECT_EQ(check(), plain + static_cast<int64_t>(2 * types::DefaultTxSizeCostPerByte * size));
}

TEST_F(AnteTest, MissingFeeCollectorIsAFault) {
  auto sk = std::make_shared<supply::keeper::Keeper>(testutil::AppCodec(), chain_.store.supply, chain_.ak, chain_.bk,
                                                     std::map<std::string, std::vector<std::string>>{});
  AnteHandler h = NewAnteHandler(chain_.ak, sk, DefaultSigVerificationGasConsumer);
  StdTx tx = SignedTx({SendMsg(a_.addr, b_.addr, 1)}, NewStdFee(200000, {}), {{&a_, 0, 0}});
  EXPECT_PANIC(Run(tx, Mode::Deliver, &h), "fee_collector module account has not been set");
}

// The memory of key addresses keeps one key per slot: keys that share a slot, asked for in turn
// (as a reader ahead of the check and the check itself do on one thread), each answer for their
// own address only, whatever was asked before; other key kinds are not remembered at all.
TEST(AnteKeyAddresses, EachKeyAnswersForItsOwnAddressWhateverWasAskedBefore) {
  // Two secp256k1 keys in the same slot (the slot is picked by a byte of the key's x coordinate).
  std::vector<TestKey> keys;
  for (int seed = 1; keys.size() < 2 && seed < 255; ++seed) {
    TestKey k(static_cast<uint8_t>(seed));
    const auto& bytes = dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1&>(*k.pub).key;
    if (keys.empty() ||
        dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1&>(*keys[0].pub).key[1] % 16 == bytes[1] % 16) {
      keys.push_back(k);
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  const auto ed = engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 9)).PubKey();
  const auto edAddr = ed->Address();
  const platform::Bytes edAddress(edAddr.begin(), edAddr.end());
  struct Ask {
    const char* name;
    const engine::crypto::PubKey& key;
    const ft::AccAddress& addr;
    bool want;
  };
  const ft::AccAddress edAcc{edAddress};
  const Ask asks[] = {
      {"first key, its address", *keys[0].pub, keys[0].addr, true},
      {"first key again", *keys[0].pub, keys[0].addr, true},
      {"first key, the second's address", *keys[0].pub, keys[1].addr, false},
      {"second key in the same slot, its address", *keys[1].pub, keys[1].addr, true},
      {"second key, the first's address", *keys[1].pub, keys[0].addr, false},
      {"first key after the second took the slot", *keys[0].pub, keys[0].addr, true},
      {"first key, the second's address, after the slot went back", *keys[0].pub, keys[1].addr, false},
      {"another kind of key, its address", *ed, edAcc, true},
      {"another kind of key, a secp256k1 key's address", *ed, keys[0].addr, false},
      {"first key after the other kind", *keys[0].pub, keys[0].addr, true},
  };
  // On one thread and on another, whose memory starts empty.
  for (int round = 0; round < 2; ++round) {
    auto askAll = [&] {
      for (const auto& a : asks) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(KeyHasAddress(a.key, a.addr.Bytes()), a.want);
      }
    };
    if (round == 0) {
      askAll();
    } else {
      std::thread(askAll).join();
    }
  }
}

}  // namespace
}  // namespace framework::x::auth::ante
