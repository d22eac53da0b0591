// Writing a 256 MiB file through the mutable file system into the flat-file blockstore with
// synced writes, then flushing it to the root, beside `dd conv=fsync` copying the same bytes
// into one file (the floor of getting those bytes durably onto the same disk). Both read their
// input from memory (the MFS row from a buffer, dd from the page cache, warmed first), so the
// rows differ by what each does to store the bytes. Rates are wall-clock (real time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_files.h"
#include "ipfs/mfs/ops.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/datastore/datastore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/mount.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;
namespace mfs = ipfs::mfs;

constexpr int64_t kSize = 256 << 20;
constexpr size_t kWrite = 1 << 20;  // bytes per write call, as a streamed request body gives them

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_mfs_bench_");
  return dir;
}

const std::vector<uint8_t>& Data() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kSize);
    std::mt19937_64 rng(3);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return d;
}

const fs::path& SourceFile() {
  static fs::path p = [] {
    fs::path f = BenchDir() / "source";
    std::ofstream out(f, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Data().data()), kSize);
    out.close();
    std::system(("cat " + f.string() + " > /dev/null").c_str());
    return f;
  }();
  return p;
}

// A fresh repository-like store: blocks in a synced flat-file store, the rest in memory.
std::shared_ptr<blockstore::DAGService> FreshDag() {
  fs::path p = BenchDir() / "blocks";
  fs::remove_all(p);
  auto flat = datastore::FlatfsDatastore::CreateOrOpen(p.string(), datastore::ShardFunc{}, true)
                  .value();
  auto mount = std::make_shared<datastore::MountDatastore>(std::vector<datastore::Mount>{
      {datastore::Key("/blocks"), flat},
      {datastore::Key("/"), std::make_shared<datastore::MapDatastore>()}});
  auto bs = blockstore::NewBlockstore(mount);
  return std::make_shared<blockstore::DAGService>(
      std::make_shared<blockstore::BlockService>(bs, nullptr));
}

void BM_MfsWriteAndFlush256MiB(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    state.PauseTiming();
    auto dag = FreshDag();
    cid::Cid published;
    auto root = mfs::Root::NewRoot(concurrency::Background(), dag, unixfs::EmptyDirNode(),
                                   [&](const concurrency::Context&, const cid::Cid& c) -> Result<void> {
                                     published = c;
                                     return {};
                                   })
                    .value();
    state.ResumeTiming();
    auto empty = std::make_shared<ipld::ProtoNode>();
    empty->SetData(unixfs::FilePBData(std::nullopt, 0));
    bool ok = mfs::PutNode(*root, "/file", empty).has_value();
    auto node = mfs::Lookup(*root, "/file");
    auto file = node ? std::dynamic_pointer_cast<mfs::File>(*node) : nullptr;
    auto fd = file ? file->Open(mfs::Flags{.Write = true, .Sync = true})
                   : Result<std::unique_ptr<mfs::FileDescriptor>>(std::unexpected(Error("no file")));
    ok = ok && fd.has_value();
    for (size_t off = 0; ok && off < data.size(); off += kWrite) {
      ok = (*fd)->Write(ByteView(data.data() + off, kWrite)).has_value();
    }
    ok = ok && (*fd)->Close().has_value();
    ok = ok && mfs::FlushPath(concurrency::Background(), *root, "/").has_value();
    if (!ok || *file->Size() != kSize) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_MfsWriteAndFlush256MiB)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The yardstick: dd copies the same bytes into one file and syncs it once at the end.
void BM_DdConvFsync256MiB(benchmark::State& state) {
  const fs::path& src = SourceFile();
  const fs::path out = BenchDir() / "dd_out";
  bench_files::TimeCommand(state,
                           "dd if=" + src.string() + " of=" + out.string() +
                               " bs=1M conv=fsync status=none",
                           kSize);
}
BENCHMARK(BM_DdConvFsync256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_files::RunAndRemove(argc, argv, BenchDir()); }
