// Dec multiplication and quotient against the same arithmetic on the bare big integer, the
// parsing of standard-unit coin texts, and the cost of refusing (or accepting) long number texts
// as a transaction may carry them: time per text should grow linearly with its length.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/types/bigint.h"
#include "framework/types/coin.h"
#include "framework/types/dec.h"
#include "util/decimal/decimal.h"

namespace {

using framework::types::BigIntValue;
using framework::types::Dec;

const Dec kA = Dec::MustNewDecFromStr("123456.789012345678901234");
const Dec kB = Dec::MustNewDecFromStr("0.052000000000000001");

void BM_DecMul(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kA.Mul(kB));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecMul);

// The raw work of Mul: product, then divide by 10^18 with remainder.
void BM_RawMul(benchmark::State& state) {
  const BigIntValue a = kA.Raw().v, b = kB.Raw().v;
  const BigIntValue p = framework::types::bigint::Pow10(18);
  for (auto _ : state) {
    BigIntValue prod = a * b;
    BigIntValue q, r;
    boost::multiprecision::divide_qr(prod, p, q, r);
    benchmark::DoNotOptimize(q);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawMul);

void BM_DecQuo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kA.Quo(kB));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecQuo);

// The raw work of Quo: scale by 10^36, divide, then divide by 10^18 with remainder.
void BM_RawQuo(benchmark::State& state) {
  const BigIntValue a = kA.Raw().v, b = kB.Raw().v;
  const BigIntValue p = framework::types::bigint::Pow10(18);
  for (auto _ : state) {
    BigIntValue wide = a * p * p / b;
    BigIntValue q, r;
    boost::multiprecision::divide_qr(wide, p, q, r);
    benchmark::DoNotOptimize(q);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawQuo);

void BM_ParseStandardCoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(framework::types::ParseCoin("1234.567890kqz"));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStandardCoin);

void BM_ParseStandardCoins(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(framework::types::ParseCoins("1234.567890kqz,0.5abc,17xyz"));
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStandardCoins);

// Texts of state.range(0) characters: all significant digits (refused, out of range), or leading
// zeros before a small value (accepted). Bytes per second make the growth visible: a flat rate
// is linear cost.
std::string LongDigits(benchmark::State& state) {
  return std::string(static_cast<size_t>(state.range(0)), '7');
}
std::string LeadingZeros(benchmark::State& state) {
  return std::string(static_cast<size_t>(state.range(0)), '0') + "1";
}

// Decodes `text` with `decode` in the timed loop.
template <class F>
void DecodeLoop(benchmark::State& state, const std::string& text, F decode) {
  for (auto _ : state) benchmark::DoNotOptimize(decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

auto IntAmino(const std::string& t) { return framework::types::Int().UnmarshalAmino(t); }
auto DecAmino(const std::string& t) { return Dec().UnmarshalAmino(t); }

void BM_IntUnmarshalAmino_LongDigits(benchmark::State& state) {
  DecodeLoop(state, LongDigits(state), IntAmino);
}
BENCHMARK(BM_IntUnmarshalAmino_LongDigits)->RangeMultiplier(10)->Range(100, 1000000);

void BM_IntUnmarshalAmino_LeadingZeros(benchmark::State& state) {
  DecodeLoop(state, LeadingZeros(state), IntAmino);
}
BENCHMARK(BM_IntUnmarshalAmino_LeadingZeros)->RangeMultiplier(10)->Range(100, 1000000);

void BM_DecFromStr_LongDigits(benchmark::State& state) {
  DecodeLoop(state, LongDigits(state) + ".5", Dec::NewDecFromStr);
}
BENCHMARK(BM_DecFromStr_LongDigits)->RangeMultiplier(10)->Range(100, 1000000);

void BM_DecUnmarshalAmino_LongDigits(benchmark::State& state) {
  DecodeLoop(state, LongDigits(state), DecAmino);
}
BENCHMARK(BM_DecUnmarshalAmino_LongDigits)->RangeMultiplier(10)->Range(100, 1000000);

// The unbounded decimal under standard-coin texts has no bound to refuse early on: its cost
// grows with the square of the digits, and only the Int made from it afterwards is bounded.
void BM_StandDecimalFromString_LongDigits(benchmark::State& state) {
  DecodeLoop(state, LongDigits(state) + ".5", util::decimal::NewDecimalFromString);
}
BENCHMARK(BM_StandDecimalFromString_LongDigits)->RangeMultiplier(10)->Range(100, 1000000);

}  // namespace

BENCHMARK_MAIN();
