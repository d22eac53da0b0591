// The IPFS data layer against the system's own tools, in the same run on the same disk:
//  - put and get of 256 KiB blocks through the flat-file blockstore with synced writes, beside
//    dd writing the same bytes with a sync after every 256 KiB block (oflag=dsync);
//  - fixed-size (262144 bytes), Rabin and buzhash chunking plus SHA-256 of every chunk over a
//    1 GiB file, beside openssl dgst -sha256 of the same file (all read it from the page cache,
//    warmed first).
// The dd and openssl rows time the external command as a whole and report the time per block
// or per file, so the ratios can be read off the rows directly.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_files.h"
#include "platform/blockstore/blockstore.h"
#include "platform/chunker/chunker.h"
#include "platform/crypto/hash.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/raw.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

constexpr size_t kBlock = 256 << 10;
constexpr int kBlocks = 200;

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_ipfs_bench_");
  return dir;
}

const std::vector<ipld::Block>& Blocks() {
  static std::vector<ipld::Block> blocks = [] {
    std::mt19937_64 rng(1);
    std::vector<ipld::Block> v;
    for (int i = 0; i < kBlocks; ++i) {
      Bytes d(kBlock);
      for (size_t j = 0; j < d.size(); j += 8) {
        uint64_t x = rng();
        std::memcpy(d.data() + j, &x, 8);
      }
      v.push_back(ipld::RawNode(std::move(d)).AsBlock());
    }
    return v;
  }();
  return blocks;
}

std::shared_ptr<blockstore::Blockstore> Store(const std::string& name) {
  fs::path p = BenchDir() / name;
  fs::remove_all(p);
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(p.string(), datastore::ShardFunc{}, true)
                  .value();
  auto mount = std::make_shared<datastore::MountDatastore>(
      std::vector<datastore::Mount>{{datastore::Key("/blocks"), flat}});
  return blockstore::NewBlockstore(mount);
}

void BM_FlatfsPut256KiBSynced(benchmark::State& state) {
  const auto& blocks = Blocks();
  auto bs = Store("put");
  size_t i = 0;
  for (auto _ : state) {
    if (i == blocks.size()) {
      state.PauseTiming();
      bs = Store("put");
      i = 0;
      state.ResumeTiming();
    }
    if (!bs->Put(blocks[i++])) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_FlatfsPut256KiBSynced)->Unit(benchmark::kMillisecond);

void BM_FlatfsGet256KiB(benchmark::State& state) {
  const auto& blocks = Blocks();
  auto bs = Store("get");
  if (!bs->PutMany(blocks)) state.SkipWithError("put failed");
  size_t i = 0;
  for (auto _ : state) {
    auto b = bs->Get(blocks[i++ % blocks.size()].Cid());
    if (!b) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_FlatfsGet256KiB)->Unit(benchmark::kMicrosecond);

// dd writes the same 200 blocks as one stream with a sync after each 256 KiB write; the
// reported time is per block.
void BM_DdDsync256KiB(benchmark::State& state) {
  fs::path src = BenchDir() / "dd_src";
  {
    std::ofstream out(src, std::ios::binary);
    for (const auto& b : Blocks()) {
      out.write(reinterpret_cast<const char*>(b.RawData().data()),
                static_cast<std::streamsize>(b.Size()));
    }
  }
  std::string cmd = "dd if=" + src.string() + " of=" + (BenchDir() / "dd_dst").string() +
                    " bs=256k count=" + std::to_string(kBlocks) +
                    " oflag=dsync status=none conv=fsync";
  bench_files::TimeCommand(state, cmd, kBlock, kBlocks);
}
BENCHMARK(BM_DdDsync256KiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const fs::path& GiBFile() {
  static fs::path p = [] {
    fs::path f = BenchDir() / "one_gib";
    // Left in the page cache, so that both rows read from memory.
    bench_files::WriteRandomGiB(f, 2);
    return f;
  }();
  return p;
}

// Splits the 1 GiB file with the splitter `spec` and hashes every chunk with SHA-256.
void ChunkAndSha256(benchmark::State& state, const char* spec, bool fixed) {
  const fs::path& f = GiBFile();
  for (auto _ : state) {
    int fd = ::open(f.c_str(), O_RDONLY);
    auto s = chunker::FromString(std::make_shared<chunker::FdReader>(fd), spec).value();
    size_t chunks = 0;
    for (;;) {
      auto c = s->NextBytes();
      if (!c || !*c) break;
      benchmark::DoNotOptimize(crypto::Sha256(**c));
      ++chunks;
    }
    ::close(fd);
    if (fixed && chunks != 4096) state.SkipWithError("wrong chunk count");
    state.counters["chunks"] = static_cast<double>(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
}

void BM_ChunkAndSha256OneGiB(benchmark::State& state) { ChunkAndSha256(state, "size-262144", true); }
BENCHMARK(BM_ChunkAndSha256OneGiB)->Iterations(3)->Unit(benchmark::kMillisecond);

// The content-defined splitters with their default parameters.
void BM_RabinAndSha256OneGiB(benchmark::State& state) { ChunkAndSha256(state, "rabin", false); }
BENCHMARK(BM_RabinAndSha256OneGiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BuzhashAndSha256OneGiB(benchmark::State& state) { ChunkAndSha256(state, "buzhash", false); }
BENCHMARK(BM_BuzhashAndSha256OneGiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OpensslSha256OneGiB(benchmark::State& state) {
  bench_files::OpensslSha256(state, GiBFile(), int64_t{1} << 30);
}
BENCHMARK(BM_OpensslSha256OneGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_files::RunAndRemove(argc, argv, BenchDir()); }
