// The IPFS data layer against the floor of the same work, in the same run on the same disk:
//  - put and get of 256 KiB blocks through the flat-file blockstore with synced writes, beside a
//    plain loop that writes each block the way a synced put must: a new temporary file, written,
//    synced and closed, renamed into a shard folder, and that folder synced;
//  - fixed-size (262144 bytes), Rabin and buzhash chunking plus SHA-256 of every chunk over a
//    1 GiB file, beside reading the same file into 256 KiB buffers and hashing each with
//    OpenSSL's SHA-256 directly (all read it from the page cache, warmed first).
// Every row waits on the disk or reads files, so rates are wall-clock (real time), not CPU time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <openssl/sha.h>

#include "bench_files.h"
#include "ipfs_blocks.h"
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
  static const std::vector<ipld::Block> blocks = bench_blocks::RandomRawBlocks(kBlocks, kBlock, 1);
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
BENCHMARK(BM_FlatfsPut256KiBSynced)->UseRealTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_FlatfsGet256KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of a synced put: each block into a new file with the same system calls as the
// flat-file store makes (create exclusively, write, fsync, close, rename into a shard folder,
// fsync that folder), with the shard folders made beforehand.
void BM_NewFileSynced256KiB(benchmark::State& state) {
  const auto& blocks = Blocks();
  const fs::path root = BenchDir() / "files";
  const fs::path tmpDir = root / ".temp";
  constexpr int kShards = 64;
  auto reset = [&] {
    fs::remove_all(root);
    fs::create_directories(tmpDir);
    for (int s = 0; s < kShards; ++s) fs::create_directories(root / std::to_string(s));
  };
  reset();
  size_t i = 0;
  uint64_t counter = 0;
  for (auto _ : state) {
    if (i == blocks.size()) {
      state.PauseTiming();
      reset();
      i = 0;
      state.ResumeTiming();
    }
    const ByteView data = blocks[i].RawData();
    const std::string tmp = (tmpDir / std::to_string(counter++)).string();
    const fs::path shard = root / std::to_string(i % kShards);
    const std::string final = (shard / (std::to_string(i) + ".data")).string();
    ++i;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), final.c_str()) == 0;
    int dfd = ::open(shard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_NewFileSynced256KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_ChunkAndSha256OneGiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The content-defined splitters with their default parameters.
void BM_RabinAndSha256OneGiB(benchmark::State& state) { ChunkAndSha256(state, "rabin", false); }
BENCHMARK(BM_RabinAndSha256OneGiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BuzhashAndSha256OneGiB(benchmark::State& state) { ChunkAndSha256(state, "buzhash", false); }
BENCHMARK(BM_BuzhashAndSha256OneGiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Small files, each split by a new splitter from memory: what a splitter costs before and
// around its first chunk (its tables and buffers), beside the fixed-size splitter over the same
// bytes. CPU time: nothing here waits.
void SplitSmallFile(benchmark::State& state, const char* spec) {
  const size_t size = static_cast<size_t>(state.range(0));
  Bytes data(size);
  std::mt19937_64 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    auto s = chunker::FromString(std::make_shared<chunker::BytesReader>(data), spec).value();
    for (;;) {
      auto c = s->NextBytes();
      if (!c || !*c) break;
      benchmark::DoNotOptimize((*c)->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(SplitSmallFile, fixed, "size-262144")->Arg(4 << 10)->Arg(200 << 10);
BENCHMARK_CAPTURE(SplitSmallFile, rabin, "rabin")->Arg(4 << 10)->Arg(200 << 10);
BENCHMARK_CAPTURE(SplitSmallFile, buzhash, "buzhash")->Arg(4 << 10)->Arg(200 << 10);

// The yardstick of the chunking rows: the same file read into 256 KiB buffers, each hashed with
// OpenSSL's SHA-256 in this process.
void BM_OpensslSha256Buffers256KiB(benchmark::State& state) {
  const fs::path& f = GiBFile();
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    int fd = ::open(f.c_str(), O_RDONLY);
    size_t chunks = 0;
    for (;;) {
      size_t have = 0;
      while (have < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (have == 0) break;
      uint8_t digest[SHA256_DIGEST_LENGTH];
      benchmark::DoNotOptimize(::SHA256(buf.data(), have, digest));
      ++chunks;
    }
    ::close(fd);
    if (chunks != 4096) state.SkipWithError("wrong chunk count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
}
BENCHMARK(BM_OpensslSha256Buffers256KiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same yardstick as a separate program: openssl's own SHA-256 of the whole file.
void BM_OpensslDgstSha256OneGiB(benchmark::State& state) {
  bench_files::OpensslSha256(state, GiBFile(), int64_t{1} << 30);
}
BENCHMARK(BM_OpensslDgstSha256OneGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_files::RunAndRemove(argc, argv, BenchDir()); }
