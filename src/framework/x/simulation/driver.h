// A small seeded driver for the modules' simulations: it runs blocks on a started application,
// and in each block a number of operations picked by weight, all drawn from one source seeded
// with the run's seed, so the same seed on the same genesis runs the same operations. Blocks
// carry no votes and no proposer; the validator set only follows from the operations. The
// driver belongs to the thread that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/baseapp/baseapp.h"
#include "framework/x/simulation/simulation.h"

namespace framework::x::simulation {

struct DriverConfig {
  uint64_t Seed = 1;
  int NumBlocks = 50;
  int OpsPerBlock = 10;
  std::string ChainID = "simulation";
  int64_t StartHeight = 2;            // the first block after the genesis block
  int64_t StartTime = 1'600'000'000;  // seconds, of the first block
  int64_t BlockSeconds = 5;
};

// One operation of the run: its block, its record, and the error it answered ("" for none).
struct OperationRecord {
  int64_t Height = 0;
  OperationMsg Msg;
  std::string Error;
  bool operator==(const OperationRecord& o) const {
    return Height == o.Height && Msg.Route == o.Msg.Route && Msg.Name == o.Msg.Name && Msg.OK == o.Msg.OK &&
           Msg.Msg == o.Msg.Msg && Error == o.Error;
  }
};

// Checked on the block's context after its operations; an error stops the run.
using BlockCheck = std::function<platform::Result<void>(const framework::types::Context&)>;

// The operation at a draw below the total weight (operations of weight 0 are never picked).
// "no operations with a positive weight" when there is none.
platform::Result<const WeightedOperation*> PickOperation(Rand& r, const std::vector<WeightedOperation>& ops);

// Runs cfg.NumBlocks blocks of cfg.OpsPerBlock operations each. An operation's error is recorded
// and the run goes on (operations answer errors for ordinary refusals too); a failing check stops
// the run with "block <height>: <error>".
platform::Result<std::vector<OperationRecord>> SimulateFromSeed(baseapp::BaseApp& app,
                                                                const std::vector<WeightedOperation>& ops,
                                                                const std::vector<Account>& accounts,
                                                                const DriverConfig& cfg, const BlockCheck& check = {});

}  // namespace framework::x::simulation
