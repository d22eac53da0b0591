// The do-nothing pool: every submission succeeds without calling back, every reap is empty and
// every count is 0. The handshake replay gives it to the block executor it builds, so replayed
// blocks touch no real pool. Stateless; any thread.
#pragma once

#include "engine/libs/clist/clist.h"
#include "engine/mempool/mempool.h"

namespace engine::mempool::mock {

class Mempool final : public mempool::Mempool {
 public:
  platform::Result<void> CheckTx(const types::Tx&, CheckTxCallback, const TxInfo&) override {
    return {};
  }
  types::Txs ReapMaxBytesMaxGas(int64_t, int64_t) override { return {}; }
  types::Txs ReapMaxTxs(int) override { return {}; }
  void Lock() override {}
  void Unlock() override {}
  platform::Result<void> Update(int64_t, const types::Txs&,
                                const std::vector<abci::types::ResponseDeliverTx>&, PreCheckFunc,
                                PostCheckFunc) override {
    return {};
  }
  platform::Result<void> FlushAppConn() override { return {}; }
  void Flush() override {}
  // A fresh unbuffered channel that nobody ever sends on.
  TxsAvailableChan TxsAvailable() override { return TxsAvailableChan::Make(0); }
  void EnableTxsAvailable() override {}
  int Size() override { return 0; }
  int64_t TxsBytes() override { return 0; }
  void InitWAL() override {}
  void CloseWAL() override {}
  // No elements and no signal (the nil channel).
  libs::clist::CElementPtr TxsFront() { return nullptr; }
  libs::clist::WaitSignal TxsWaitChan() { return {}; }
};

}  // namespace engine::mempool::mock
