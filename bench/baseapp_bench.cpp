// CheckTx of a transaction that does nothing, through the whole base application (decode, run
// modes, cache layers, an ante handler that installs a gas meter), on a real LevelDB folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "engine/abci/types/types.h"
#include "framework/baseapp/baseapp.h"
#include "framework/store/types/gas.h"
#include "framework/store/types/store_key.h"
#include "platform/kv/level_db.h"

namespace {

namespace fb = framework::baseapp;
namespace ft = framework::types;
namespace st = framework::store::types;

class NoopMsg final : public ft::Msg {
 public:
  platform::Bytes GetSignBytes() const override { return {}; }
  std::vector<ft::AccAddress> GetSigners() const override { return {}; }
  std::string Route() const override { return "noop"; }
  std::string Type() const override { return "noop"; }
  platform::Result<void> ValidateBasic() const override { return {}; }
};

class NoopTx final : public ft::Tx {
 public:
  std::vector<ft::MsgPtr> GetMsgs() const override { return {std::make_shared<NoopMsg>()}; }
  platform::Result<void> ValidateBasic() const override { return {}; }
};

void BM_CheckTxNoop(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("baseapp_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto db = *platform::kv::LevelDB::Open(dir.string());
    auto mainKey = st::NewKVStoreKey("main");
    fb::BaseApp app("bench", engine::libs::log::NewNopLogger(), db,
                    [](platform::ByteView) -> platform::Result<ft::TxPtr> { return ft::TxPtr(std::make_shared<NoopTx>()); });
    app.MountKVStores({{"main", mainKey}});
    app.SetAnteHandler([](ft::Context ctx, const ft::TxPtr&, bool) {
      return ft::AnteResult{ctx.WithGasMeter(st::NewGasMeter(200'000)), std::nullopt};
    });
    app.Router().AddRoute("noop", [](ft::Context, const ft::MsgPtr&) -> platform::Result<ft::Result> { return ft::Result{}; });
    if (!app.LoadLatestVersion(mainKey)) std::abort();
    engine::abci::types::RequestCheckTx req;
    req.Tx = platform::ToBytes("noop");
    for (auto _ : state) {
      auto res = app.CheckTx(req);
      benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
    (void)db->Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckTxNoop);

}  // namespace

BENCHMARK_MAIN();
