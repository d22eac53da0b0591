// Importing a file as a UnixFS DAG with the defaults (256 KiB chunks, balanced layout, CIDv0),
// against the system's own tools on the same 1 GiB file in the same run:
//  - stored through the flat-file blockstore with synced writes, beside dd writing the same
//    bytes with conv=fsync;
//  - with only-hash (the blocks are computed and dropped), beside openssl dgst -sha256.
// The file is read from the page cache (warmed first) in every row. The dd and openssl rows time
// the external command as a whole, so the ratio of the MB/s columns can be read off directly.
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
#include "ipfs/unixfs/importer/layout.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/chunker/chunker.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

constexpr int64_t kFileSize = int64_t{1} << 30;

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_unixfs_bench_");
  return dir;
}

const fs::path& GiBFile() {
  static fs::path p = [] {
    fs::path f = BenchDir() / "one_gib";
    bench_files::WriteRandomGiB(f, 7);
    return f;
  }();
  return p;
}

// A datastore that keeps nothing: what the import computes is all that is left.
class NullDatastore final : public datastore::Datastore {
 public:
  Result<Bytes> Get(const datastore::Key&) override {
    return std::unexpected(datastore::ErrNotFound());
  }
  Result<bool> Has(const datastore::Key&) override { return false; }
  Result<int64_t> GetSize(const datastore::Key&) override {
    return std::unexpected(datastore::ErrNotFound());
  }
  Result<std::unique_ptr<datastore::Results>> Query(const datastore::Query& q) override {
    return datastore::MapDatastore().Query(q);
  }
  Result<void> Put(const datastore::Key&, ByteView) override { return {}; }
  Result<void> Delete(const datastore::Key&) override { return {}; }
  Result<void> Sync(const datastore::Key&) override { return {}; }
  Result<void> Close() override { return {}; }
};

void Import(benchmark::State& state, std::shared_ptr<datastore::Datastore> ds) {
  auto dag = std::make_shared<blockstore::DAGService>(
      std::make_shared<blockstore::BlockService>(blockstore::NewBlockstore(ds), nullptr, false));
  int fd = ::open(GiBFile().c_str(), O_RDONLY);
  auto spl = chunker::NewSizeSplitter(std::make_shared<chunker::FdReader>(fd),
                                      chunker::kDefaultBlockSize);
  auto root = ipfs::unixfs::importer::BuildDagFromReader(dag, std::move(spl));
  ::close(fd);
  if (!root) state.SkipWithError(root.error().Text().c_str());
}

void BM_ImportOneGiBFlatfsSynced(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path p = BenchDir() / "flatfs";
    fs::remove_all(p);
    auto flat =
        datastore::FlatfsDatastore::CreateOrOpen(p.string(), datastore::ShardFunc{}, true).value();
    auto mount = std::make_shared<datastore::MountDatastore>(
        std::vector<datastore::Mount>{{datastore::Key("/blocks"), flat}});
    GiBFile();
    state.ResumeTiming();
    Import(state, mount);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ImportOneGiBFlatfsSynced)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DdFsyncOneGiB(benchmark::State& state) {
  std::string cmd = "dd if=" + GiBFile().string() + " of=" + (BenchDir() / "dd_dst").string() +
                    " bs=262144 conv=fsync status=none";
  bench_files::TimeCommand(state, cmd, kFileSize);
  fs::remove(BenchDir() / "dd_dst");
}
BENCHMARK(BM_DdFsyncOneGiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImportOneGiBOnlyHash(benchmark::State& state) {
  GiBFile();
  for (auto _ : state) Import(state, std::make_shared<NullDatastore>());
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ImportOneGiBOnlyHash)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_OpensslSha256OneGiB(benchmark::State& state) {
  bench_files::OpensslSha256(state, GiBFile(), kFileSize);
}
BENCHMARK(BM_OpensslSha256OneGiB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_files::RunAndRemove(argc, argv, BenchDir()); }
