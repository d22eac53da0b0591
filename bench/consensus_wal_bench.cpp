// The consensus write-ahead log's costs on the paths the state machine takes for every input:
// the buffered write of a peer's vote record, and the synced write of the node's own vote
// (which waits for the disk). Also the CRC-32C over a 64 KiB block part.
#include <benchmark/benchmark.h>

#include "engine/consensus/wal.h"
#include "engine/types/test_util.h"
#include "platform/encoding/crc32c.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace engine;

consensus::WALMessagePtr VoteRecord() {
  auto key = types::testing::Key(1);
  auto vm = std::make_shared<consensus::VoteMessage>();
  vm->Vote = std::make_shared<types::Vote>(
      types::testing::MakeVote(key, 0, types::SignedMsgType::kPrevote, 10, 0, types::testing::MakeBlockID(3)));
  auto mi = std::make_shared<consensus::MsgInfo>();
  mi->Msg = vm;
  mi->PeerID = "0123456789abcdef0123456789abcdef01234567";
  return mi;
}

void BM_WALWriteVote(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto wal = *consensus::BaseWAL::New((dir.path / "wal").string());
  (void)wal->Start();
  auto rec = VoteRecord();
  for (auto _ : state) {
    if (!wal->Write(rec)) state.SkipWithError("write failed");
  }
  (void)wal->Stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WALWriteVote)->UseRealTime();

void BM_WALWriteSyncVote(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto wal = *consensus::BaseWAL::New((dir.path / "wal").string());
  (void)wal->Start();
  auto rec = VoteRecord();
  for (auto _ : state) {
    if (!wal->WriteSync(rec)) state.SkipWithError("write failed");
  }
  (void)wal->Stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WALWriteSyncVote)->UseRealTime()->Iterations(200);

void BM_Crc32cBlockPart(benchmark::State& state) {
  platform::Bytes part(65536, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(platform::encoding::Crc32c(part));
  state.SetBytesProcessed(state.iterations() * int64_t(part.size()));
}
BENCHMARK(BM_Crc32cBlockPart);

}  // namespace

BENCHMARK_MAIN();
