// The chain bridge beside the bare platform client: account reads over loopback, and the
// decoding of a large trade list beside a bare JSON parse of the same reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace {

const std::string kAccount =
    R"({"height":"5","result":{"type":"cosmos-sdk/Account","value":{"address":"zuln1abc","coins":[{"denom":"kqz",)"
    R"("amount":"10.000000"}],"public_key":"","account_number":7,"sequence":3}}})";

struct Server {
  platform::http::Server server{[](platform::http::Request&, platform::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(kAccount);
  }};
  Server() { (void)server.Listen("127.0.0.1", 0); }
  ~Server() { server.Shutdown(std::chrono::milliseconds(200)); }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

void BM_AuthAccount(benchmark::State& state) {
  Server s;
  client::chain::BridgeOptions o;
  o.base = s.Base();
  client::chain::Bridge b(o);
  for (auto _ : state) {
    auto r = client::chain::AuthAccount(b, "zuln1abc");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthAccount)->UseRealTime();

// The same route with the platform client as the bridge configures it (no keep-alive).
void BM_BareGet(benchmark::State& state) {
  Server s;
  platform::http::ClientOptions o;
  o.keep_alive = false;
  platform::http::Client c(o);
  const std::string url = "http://" + s.Base() + "/auth/accounts/zuln1abc";
  for (auto _ : state) {
    auto r = c.Get(url);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGet)->UseRealTime();

std::string TradeReply(int rows) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back({{"uid", std::to_string(i)}, {"txhash", std::string(64, 'A')}, {"facc", "zuln1from"},
                    {"tacc", "zuln1to"}, {"amount", "1.000000"}, {"fee", "0.010000"}, {"token", "kqz"},
                    {"tradeType", "1"}, {"status", "1"}, {"remark", "r"}, {"blocknum", "100"},
                    {"createTimeStamp", "1600000000"}});
  }
  return nlohmann::json{{"status", "1"}, {"message", ""}, {"data", list.dump()}, {"total", std::to_string(rows)}}.dump();
}

void BM_DecodeTradeList(benchmark::State& state) {
  const std::string body = TradeReply(10000);
  for (auto _ : state) {
    auto r = client::chain::DecodeTradeList(body);
    if (!r || r->rows.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeTradeList)->Unit(benchmark::kMillisecond);

void BM_BareParseTradeList(benchmark::State& state) {
  const std::string body = TradeReply(10000);
  for (auto _ : state) {
    auto outer = nlohmann::json::parse(body);
    auto rows = nlohmann::json::parse(outer["data"].get<std::string>());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_BareParseTradeList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
