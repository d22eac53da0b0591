// The core API's file view on a large file, against the system's own tools on the same bytes in
// the same run. The node is an offline node over a repository on disk (blocks in the flat-file
// store with synced writes, the rest in LevelDB), as a user's node is.
//  - add with the defaults, beside dd writing the same bytes with conv=fsync;
//  - only-hash add (nothing stored), beside openssl dgst -sha256;
//  - cat of the added file (read back through Get), beside cat of the file itself: first warm
//    (the set-up of each of the two rows reads the block files, or the file, once untimed, so
//    that what other programs pushed out of the page cache since they were written is back),
//    then cold (the set-up of each of the two rows asks the kernel to drop the cached pages of
//    the block files, or of the file, so both read from the disk).
// The source file is read from the page cache (warmed first) in the other rows; the yardstick
// rows time the external command as a whole, so the ratio of the MB/s columns reads off
// directly.
// The first only-hash add of a process also makes the node that such adds write into; that
// happens before the row is timed. The file is 1 GiB (ZULN_COREAPI_BENCH_MIB changes it); run
// the program three times for three interleaved rounds: one run takes about half a minute.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_files.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/serial.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"

namespace {

namespace fs = std::filesystem;
using namespace ipfs;
namespace cc = platform::concurrency;

int64_t FileSize() {
  static int64_t size = [] {
    const char* mib = std::getenv("ZULN_COREAPI_BENCH_MIB");
    return int64_t{mib ? std::atoi(mib) : 1024} << 20;
  }();
  return size;
}

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_coreapi_bench_");
  return dir;
}

const fs::path& SourceFile() {
  static fs::path p = [] {
    fs::path f = BenchDir() / "source";
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 rng(11);
    std::vector<uint64_t> buf(1 << 17);
    for (int64_t done = 0; done < FileSize(); done += static_cast<int64_t>(buf.size() * 8)) {
      for (auto& x : buf) x = rng();
      out.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(buf.size() * 8));
    }
    out.close();
    std::system(("cat " + f.string() + " > /dev/null").c_str());
    return f;
  }();
  return p;
}

struct Node {
  std::shared_ptr<core::node::IpfsNode> nd;
  std::shared_ptr<core::coreapi::CoreAPI> api;
  std::optional<platform::cid::Cid> added;
};

Node& TheNode() {
  static Node n = [] {
    repo::fsrepo::EnsureDiskStoresForTest();
    const std::string root = (BenchDir() / "repo").string();
    auto kp = p2p::core::crypto::GenerateKeyPair(
                  static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0)
                  .value();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp.first).value();
    (void)repo::fsrepo::Init(root, conf).value();
    core::node::BuildCfg cfg;
    cfg.Repo = repo::fsrepo::Open(root).value();
    Node x;
    x.nd = core::node::NewNode(cc::Background(), std::move(cfg)).value();
    x.api = core::coreapi::CoreAPI::NewCoreAPI(x.nd).value();
    return x;
  }();
  return n;
}

void AddFile(benchmark::State& state, bool onlyHash) {
  SourceFile();
  Node& n = TheNode();
  if (onlyHash) {
    // The node that only-hash adds write into is made by the first one in the process; the rows
    // measure the adds after it.
    httpapi::AddSettings s;
    s.OnlyHash = true;
    (void)n.api->Unixfs().Add(cc::Background(), files::ReaderFile::FromString("warm"), s);
  }
  for (auto _ : state) {
    auto f = files::NewSerialFile(SourceFile().string(), false);
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    httpapi::AddSettings s;
    s.OnlyHash = onlyHash;
    auto r = n.api->Unixfs().Add(cc::Background(), *f, s);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    if (!onlyHash) n.added = r->cid;
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

void BM_CoreApiAdd(benchmark::State& state) { AddFile(state, false); }
BENCHMARK(BM_CoreApiAdd)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DdFsync(benchmark::State& state) {
  std::string cmd = "dd if=" + SourceFile().string() + " of=" + (BenchDir() / "dd_dst").string() +
                    " bs=262144 conv=fsync status=none";
  bench_files::TimeCommand(state, cmd, FileSize());
  fs::remove(BenchDir() / "dd_dst");
}
BENCHMARK(BM_DdFsync)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CoreApiAddOnlyHash(benchmark::State& state) { AddFile(state, true); }
BENCHMARK(BM_CoreApiAddOnlyHash)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpensslSha256(benchmark::State& state) {
  bench_files::OpensslSha256(state, SourceFile(), FileSize());
}
BENCHMARK(BM_OpensslSha256)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Asks the kernel to drop the cached pages of `f` (synced first: dirty pages stay).
void DropCached(const fs::path& f) {
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void DropCachedBlocks() {
  for (const auto& e : fs::recursive_directory_iterator(BenchDir() / "repo" / "blocks")) {
    if (e.is_regular_file()) DropCached(e.path());
  }
}

// Reads `f` once, so that its pages are in the page cache.
void ReadOnce(const fs::path& f) {
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

void ReadBlocksOnce() {
  for (const auto& e : fs::recursive_directory_iterator(BenchDir() / "repo" / "blocks")) {
    if (e.is_regular_file()) ReadOnce(e.path());
  }
}

void CatAdded(benchmark::State& state, bool cold) {
  Node& n = TheNode();
  if (!n.added) {
    auto f = files::NewSerialFile(SourceFile().string(), false).value();
    n.added = n.api->Unixfs().Add(cc::Background(), f).value().cid;
  }
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) {
      DropCachedBlocks();
    } else {
      ReadBlocksOnce();
    }
    state.ResumeTiming();
    auto f = n.api->Unixfs().Get(cc::Background(), httpapi::IpfsPath(*n.added));
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    auto& file = dynamic_cast<files::File&>(**f);
    int64_t total = 0;
    while (true) {
      auto r = file.Read(buf.data(), buf.size());
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      if (*r == 0) break;
      total += static_cast<int64_t>(*r);
    }
    if (total != FileSize()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

void BM_CoreApiCat(benchmark::State& state) { CatAdded(state, false); }
BENCHMARK(BM_CoreApiCat)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatFile(benchmark::State& state) {
  ReadOnce(SourceFile());
  bench_files::TimeCommand(state, "cat " + SourceFile().string() + " > /dev/null", FileSize());
}
BENCHMARK(BM_CatFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CoreApiCatCold(benchmark::State& state) { CatAdded(state, true); }
BENCHMARK(BM_CoreApiCatCold)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatFileCold(benchmark::State& state) {
  DropCached(SourceFile());
  bench_files::TimeCommand(state, "cat " + SourceFile().string() + " > /dev/null", FileSize());
}
BENCHMARK(BM_CatFileCold)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = bench_files::RunAndRemove(argc, argv, BenchDir());
  return rc;
}
