// A signed transfer (one secp256k1 signature) through the whole base application and ante chain,
// in CheckTx and in DeliverTx, on a real LevelDB folder; beside it, the raw libsecp256k1
// verification rate in the same run. Items per second are transactions (or verifications) per
// second.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/x/testutil/test_app.h"
#include "platform/crypto/hash.h"

namespace {

namespace tu = framework::x::testutil;
namespace at = framework::x::auth::types;

void BM_RawSecp256k1Verify(benchmark::State& state) {
  tu::TestKey key(1);
  const platform::Bytes msg(300, 'x');  // about the size of a transfer's sign bytes
  auto sig = key.priv->Sign(msg);
  const auto& pub = dynamic_cast<const engine::crypto::secp256k1::PubKeySecp256k1&>(*key.pub);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  secp256k1_pubkey pk;
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ec_pubkey_parse(ctx, &pk, pub.key.data(), pub.key.size()) ||
      !secp256k1_ecdsa_signature_parse_compact(ctx, &s, sig->data())) {
    state.SkipWithError("cannot parse the key or the signature");
  }
  for (auto _ : state) {
    auto digest = platform::crypto::Sha256(msg);
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &s, digest.data(), &pk));
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSecp256k1Verify);

// Google Benchmark calls each benchmark function several times (growing the iteration count, and
// once per repetition), each time with a new application: a counter that started anew in each
// call would sign the same transactions again, whose signatures the node then remembers from the
// earlier call. The amounts come from one counter for the whole process instead.
int64_t NextAmount() {
  static int64_t amount = 0;
  return ++amount;
}

void BM_CheckTxSignedTransfer(benchmark::State& state) {
  tu::TestApp app;
  tu::TestKey a(1), b(2);
  app.InitChain(tu::TestApp::Genesis({{a.addr, 1'000'000'000'000}}));
  engine::abci::types::RequestCheckTx req;
  for (auto _ : state) {
    // Another amount each time, so every transaction has sign bytes of its own: the node
    // remembers signatures it has verified, and checking one transaction over and over would
    // measure that memory, not the check. (The check state keeps the sequence at 0 here.)
    state.PauseTiming();
    req.Tx = app.Encode(tu::SignedTx({tu::SendMsg(a.addr, b.addr, NextAmount())}, at::NewStdFee(200000, tu::Kqz(1)), {{&a, 0, 0}}));
    state.ResumeTiming();
    auto res = app.app->CheckTx(req);
    if (res.Code != 0) {
      state.SkipWithError(res.Log.c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckTxSignedTransfer);

void BM_DeliverTxSignedTransfer(benchmark::State& state) {
  tu::TestApp app;
  tu::TestKey a(1), b(2);
  app.InitChain(tu::TestApp::Genesis({{a.addr, 1'000'000'000'000}}));
  app.BeginBlock(2);
  uint64_t seq = 0;
  engine::abci::types::RequestDeliverTx req;
  for (auto _ : state) {
    state.PauseTiming();  // each delivery needs a transaction signed over the next sequence
    req.Tx = app.Encode(tu::SignedTx({tu::SendMsg(a.addr, b.addr, NextAmount())}, at::NewStdFee(200000, tu::Kqz(1)), {{&a, 0, seq++}}));
    state.ResumeTiming();
    auto res = app.app->DeliverTx(req);
    if (res.Code != 0) state.SkipWithError(res.Log.c_str());
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverTxSignedTransfer);

}  // namespace

BENCHMARK_MAIN();
