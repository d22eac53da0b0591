// Begin-block work of the copyright module on real stores: paying a block's recorded revenue
// split dues beside the same number of direct bank transfers, and walking a long pending
// complaint list with nothing due beside only reading and splitting that list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chain/node/handler.h"
#include "chain/testutil/value_fixture.h"

namespace {

namespace ft = framework::types;
using chain::testutil::ValueFixture;
using framework::x::staking::testing::AccAddr;

constexpr int kDues = 1000;

ft::Coins One() { return ft::NewCoins({ft::NewInt64Coin("kqz", 1)}); }

std::vector<ft::AccAddress> Receivers() {
  std::vector<ft::AccAddress> out;
  for (int i = 0; i < kDues; ++i) {
    platform::Bytes b(20, 0x55);
    b[18] = static_cast<uint8_t>(i >> 8);
    b[19] = static_cast<uint8_t>(i);
    out.emplace_back(b);
  }
  return out;
}

void BM_PayRecordedDues(benchmark::State& state) {
  ValueFixture f;
  f.NextBlock(1'700'000'000);
  const auto payer = AccAddr(1);
  f.Fund(payer, int64_t{1} << 40);
  const auto receivers = Receivers();
  std::vector<chain::node::types::PaymentDue> dues;
  for (const auto& r : receivers) dues.push_back({"H", r.String(), payer, r, One()});
  for (auto _ : state) {
    state.PauseTiming();
    f.keeper->RecordPaymentDues(f.ctx(), "H", dues);
    state.ResumeTiming();
    chain::node::PayRecordedDues(f.ctx(), *f.keeper, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kDues);
}
BENCHMARK(BM_PayRecordedDues)->Unit(benchmark::kMillisecond);

void BM_BankSendCoins(benchmark::State& state) {
  ValueFixture f;
  f.NextBlock(1'700'000'000);
  const auto payer = AccAddr(1);
  f.Fund(payer, int64_t{1} << 40);
  const auto receivers = Receivers();
  for (auto _ : state) {
    for (const auto& r : receivers) {
      if (!f.slash.chain.bk->SendCoins(f.ctx(), payer, r, One())) state.SkipWithError("send failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kDues);
}
BENCHMARK(BM_BankSendCoins)->Unit(benchmark::kMillisecond);

constexpr int kComplaints = 10'000;

void FillPending(ValueFixture& f) {
  chain::node::types::MsgCopyrightComplain m;
  m.DataHash = "QmHash";
  m.ComplainAccount = AccAddr(2);
  m.AccuseAccount = AccAddr(3);
  for (int i = 0; i < kComplaints; ++i) {
    m.ComplainId = "c" + std::to_string(i);
    m.ComplainTime = std::to_string(1'700'000'000);
    f.keeper->CreateCopyrightComplain(f.ctx(), m, One());
  }
}

void BM_SettlementWalkNoneDue(benchmark::State& state) {
  ValueFixture f;
  f.NextBlock(1'700'000'000);
  FillPending(f);
  for (auto _ : state) chain::node::ComplainSettlement(f.ctx(), *f.keeper, nullptr);
  state.SetItemsProcessed(state.iterations() * kComplaints);
}
BENCHMARK(BM_SettlementWalkNoneDue)->Unit(benchmark::kMillisecond);

void BM_ReadAndSplitPendingList(benchmark::State& state) {
  ValueFixture f;
  f.NextBlock(1'700'000'000);
  FillPending(f);
  for (auto _ : state) {
    const auto list = f.keeper->GetComplainKeyForResult(f.ctx()).ComplainList;
    std::vector<std::string_view> ids;
    std::string_view rest = list;
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1)) {
      ids.push_back(rest.substr(0, bar));
    }
    ids.push_back(rest);
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(state.iterations() * kComplaints);
}
BENCHMARK(BM_ReadAndSplitPendingList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
