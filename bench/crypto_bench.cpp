// Signature verification per second through our key types, next to the libraries' own raw
// verify in the same run: the ratio of the two is our wrapper overhead.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <cstring>
#include <sodium.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "platform/crypto/hash.h"

namespace {

namespace ec = engine::crypto;
const platform::Bytes kMsg(120, 0x5A);  // about the size of vote sign bytes

void BM_Ed25519VerifyWrapped(benchmark::State& state) {
  ec::cryptoamino::InitCodecs();
  auto priv = ec::ed25519::GenPrivKey();
  auto pub = priv.PubKey();
  auto sig = *priv.Sign(kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(pub->VerifyBytes(kMsg, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyWrapped);

void BM_Ed25519VerifyRaw(benchmark::State& state) {
  ec::cryptoamino::InitCodecs();
  auto priv = ec::ed25519::GenPrivKey();
  auto sig = *priv.Sign(kMsg);
  const uint8_t* pk = priv.key.data() + 32;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_ed25519_verify_detached(sig.data(), kMsg.data(), kMsg.size(), pk));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyRaw);

void BM_Secp256k1VerifyWrapped(benchmark::State& state) {
  ec::cryptoamino::InitCodecs();
  auto priv = ec::secp256k1::GenPrivKey();
  auto pub = priv.PubKey();
  // A message and signature of its own each time: the key remembers signatures it verified.
  platform::Bytes msg(kMsg.begin(), kMsg.end());
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(msg.data(), &++n, sizeof n);
    auto sig = *priv.Sign(msg);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pub->VerifyBytes(msg, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Secp256k1VerifyWrapped);

// A key object seen for the first time on every verification (as when each transaction brings
// its own copy): the cost of a verification that parses the key.
void BM_Secp256k1VerifyFreshKey(benchmark::State& state) {
  ec::cryptoamino::InitCodecs();
  auto priv = ec::secp256k1::GenPrivKey();
  auto pubKey = priv.PubKey();
  const auto bytes = dynamic_cast<const ec::secp256k1::PubKeySecp256k1&>(*pubKey).key;
  platform::Bytes msg(kMsg.begin(), kMsg.end());
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(msg.data(), &++n, sizeof n);
    auto sig = *priv.Sign(msg);
    state.ResumeTiming();
    ec::secp256k1::PubKeySecp256k1 fresh(bytes);
    benchmark::DoNotOptimize(fresh.VerifyBytes(msg, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Secp256k1VerifyFreshKey);

// The library alone: parsed key and signature, digest computed once.
void BM_Secp256k1VerifyRaw(benchmark::State& state) {
  ec::cryptoamino::InitCodecs();
  auto priv = ec::secp256k1::GenPrivKey();
  auto pubKey = priv.PubKey();
  const auto& pk = dynamic_cast<const ec::secp256k1::PubKeySecp256k1&>(*pubKey);
  auto sig = *priv.Sign(kMsg);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  secp256k1_pubkey pub;
  secp256k1_ecdsa_signature s;
  if (!secp256k1_ec_pubkey_parse(ctx, &pub, pk.key.data(), pk.key.size()) ||
      !secp256k1_ecdsa_signature_parse_compact(ctx, &s, sig.data())) {
    state.SkipWithError("setup failed");
  }
  auto digest = platform::crypto::Sha256(kMsg);
  for (auto _ : state) benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &s, digest.data(), &pub));
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Secp256k1VerifyRaw);

}  // namespace

BENCHMARK_MAIN();
