#include "framework/x/simulation/driver.h"

#include <fmt/format.h>

namespace framework::x::simulation {

platform::Result<const WeightedOperation*> PickOperation(Rand& r, const std::vector<WeightedOperation>& ops) {
  int64_t total = 0;
  for (const auto& op : ops) total += op.Weight > 0 ? op.Weight : 0;
  if (total <= 0) return platform::Err("no operations with a positive weight");
  int64_t x = r.Int63n(total);
  for (const auto& op : ops) {
    if (op.Weight <= 0) continue;
    if (x < op.Weight) return &op;
    x -= op.Weight;
  }
  return &ops.back();  // not reached: x is below the total
}

platform::Result<std::vector<OperationRecord>> SimulateFromSeed(baseapp::BaseApp& app,
                                                                const std::vector<WeightedOperation>& ops,
                                                                const std::vector<Account>& accounts,
                                                                const DriverConfig& cfg, const BlockCheck& check) {
  if (accounts.empty()) return platform::Err("no simulation accounts");
  Rand r(cfg.Seed);
  std::vector<OperationRecord> log;
  for (int b = 0; b < cfg.NumBlocks; ++b) {
    const int64_t height = cfg.StartHeight + b;
    engine::abci::types::RequestBeginBlock begin;
    begin.Header.ChainID = cfg.ChainID;
    begin.Header.Height = height;
    begin.Header.Time = platform::proto::Time::Unix(cfg.StartTime + b * cfg.BlockSeconds, 0);
    (void)app.BeginBlock(begin);
    for (int i = 0; i < cfg.OpsPerBlock; ++i) {
      auto op = PickOperation(r, ops);
      if (!op) return std::unexpected(op.error());
      // A fresh context per operation: it sees what the earlier transactions of the block wrote.
      const auto ctx = app.NewContext(false, begin.Header);
      OperationRecord rec;
      rec.Height = height;
      auto res = (*op)->Op(r, app, ctx, accounts, cfg.ChainID);
      if (res) {
        rec.Msg = std::move(res->first);
      } else {
        rec.Error = res.error().Text();
      }
      log.push_back(std::move(rec));
    }
    if (check) {
      if (auto c = check(app.NewContext(false, begin.Header)); !c) {
        return platform::Err(fmt::format("block {}: {}", height, c.error().Text()));
      }
    }
    engine::abci::types::RequestEndBlock end;
    end.Height = height;
    (void)app.EndBlock(end);
    (void)app.Commit();
  }
  return log;
}

}  // namespace framework::x::simulation
