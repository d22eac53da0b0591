// The content commands over the node's HTTP API against their yardsticks, interleaved in one run
// (each pair three times, in order):
//  - add of a large file through /api/v0/add (multipart body streamed from the file, the JSON
//    records read back), beside the core API's own add of the same file (goal: >= 0.7x);
//  - get of the added file as a tar stream through /api/v0/get, read to its end, beside
//    `tar -cf` of the file piped into cat (goal: >= 0.5x).
// The node is an offline node over a repository on disk, served on a loopback port chosen at run
// time. The file is 256 MiB of random bytes (ZULN_CONTENT_BENCH_MIB changes it), read from the
// page cache; each add gets new bytes, written before its timing starts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_files.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/commands/context.h"
#include "ipfs/core/commands/add.h"
#include "ipfs/core/commands/get.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/multipart.h"
#include "ipfs/files/serial.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
namespace phttp = platform::http;
using namespace ipfs;

int64_t FileSize() {
  static int64_t size = [] {
    const char* mib = std::getenv("ZULN_CONTENT_BENCH_MIB");
    return int64_t{mib ? std::atoi(mib) : 256} << 20;
  }();
  return size;
}

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_content_bench_");
  return dir;
}

// Writes new random bytes into the source file, so that every add stores blocks the repository
// does not hold yet, and leaves them in the page cache.
void WriteSource(uint64_t seed) {
  const fs::path f = BenchDir() / "source";
  std::ofstream out(f, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < FileSize(); done += static_cast<int64_t>(buf.size() * 8)) {
    for (auto& x : buf) x = rng();
    out.write(reinterpret_cast<const char*>(buf.data()),
              static_cast<std::streamsize>(buf.size() * 8));
  }
  out.close();
  std::system(("cat " + f.string() + " > /dev/null").c_str());
}

void FreshSource() {
  static uint64_t seed = 100;
  WriteSource(++seed);
}

const fs::path& SourceFile() {
  static fs::path p = [] {
    fs::path f = BenchDir() / "source";
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 rng(7);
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

struct Served {
  std::shared_ptr<core::node::IpfsNode> nd;
  std::shared_ptr<core::coreapi::CoreAPI> api;
  std::shared_ptr<commands::Context> ctx;
  std::unique_ptr<phttp::Server> server;
  std::string added;
};

Served& TheNode() {
  static Served s = [] {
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
    Served x;
    x.nd = core::node::NewNode(cc::Background(), std::move(cfg)).value();
    x.api = core::coreapi::CoreAPI::NewCoreAPI(x.nd).value();
    x.ctx = std::make_shared<commands::Context>();
    x.ctx->SetConstructNode(
        [n = x.nd]() -> platform::Result<std::shared_ptr<core::node::IpfsNode>> { return n; });
    auto tree = std::make_shared<cmds::Command>();
    tree->Options = {cmds::OptionEncodingType(), cmds::OptionStreamChannels(), cmds::OptionTimeout()};
    tree->Subcommands["add"] = core::commands::AddCmd();
    tree->Subcommands["get"] = core::commands::GetCmd();
    auto scfg = cmds::http::NewServerConfig();
    scfg->APIPath = "/api/v0";
    scfg->SetAllowedMethods({"POST"});
    // Bodies of any size: the add streams its body, and the file is larger than the default cap.
    phttp::ServerOptions sopt;
    sopt.max_body_bytes = 0;
    x.server = std::make_unique<phttp::Server>(
        cmds::http::NewHandler(cmds::Environment(x.ctx), tree, scfg), sopt);
    (void)x.server->Listen("127.0.0.1", 0);
    return x;
  }();
  return s;
}

std::string Base() { return "http://127.0.0.1:" + std::to_string(TheNode().server->Port()); }

void BM_ApiAdd(benchmark::State& state) {
  SourceFile();
  Served& n = TheNode();
  phttp::Client client(phttp::ClientOptions{.max_body_bytes = 0});
  for (auto _ : state) {
    state.PauseTiming();
    FreshSource();
    state.ResumeTiming();
    auto f = files::NewSerialFile(SourceFile().string(), false);
    if (!f) return state.SkipWithError(f.error().Text().c_str());
    auto tree = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{{"", *f}});
    auto body = std::make_shared<files::MultiFileReader>(tree, true);
    phttp::ClientRequest r;
    r.method = "POST";
    r.url = Base() + "/api/v0/add?pin=true&chunker=size-262144&hash=sha2-256";
    r.header.Set("Content-Type", "multipart/form-data; boundary=" + body->Boundary());
    r.body_stream = body;
    auto res = client.Do(r);
    if (!res) return state.SkipWithError(res.error().Text().c_str());
    if (res->status != 200) return state.SkipWithError(("add: status " + std::to_string(res->status)).c_str());
    auto at = res->body.rfind("\"Hash\":\"");
    if (at == std::string::npos) return state.SkipWithError("no hash in the reply");
    n.added = res->body.substr(at + 8, 46);
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

void BM_CoreApiAdd(benchmark::State& state) {
  SourceFile();
  Served& n = TheNode();
  for (auto _ : state) {
    state.PauseTiming();
    FreshSource();
    state.ResumeTiming();
    auto f = files::NewSerialFile(SourceFile().string(), false);
    if (!f) return state.SkipWithError(f.error().Text().c_str());
    httpapi::AddSettings s;
    s.Pin = true;
    auto r = n.api->Unixfs().Add(cc::Background(), *f, s);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
    n.added = r->cid.String();
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

void BM_ApiGetTar(benchmark::State& state) {
  Served& n = TheNode();
  if (n.added.empty()) {
    auto f = files::NewSerialFile(SourceFile().string(), false).value();
    n.added = n.api->Unixfs().Add(cc::Background(), f).value().cid.String();
  }
  phttp::Client client(phttp::ClientOptions{.max_body_bytes = 0});
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    phttp::ClientRequest r;
    r.method = "POST";
    r.url = Base() + "/api/v0/get?arg=" + n.added;
    auto res = client.Stream(r);
    if (!res || (*res)->status != 200) return state.SkipWithError("get through the API failed");
    int64_t total = 0;
    for (;;) {
      auto got = (*res)->Read(buf.data(), buf.size());
      if (!got) return state.SkipWithError(got.error().Text().c_str());
      if (*got == 0) break;
      total += static_cast<int64_t>(*got);
    }
    if (total < FileSize()) return state.SkipWithError("short tar stream");
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

void BM_TarCf(benchmark::State& state) {
  // Piped through cat: tar writing straight to /dev/null would skip reading the file.
  bench_files::TimeCommand(state,
                           "tar -cf - -C " + BenchDir().string() + " source | cat > /dev/null",
                           FileSize());
}

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_ApiAdd", BM_ApiAdd)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CoreApiAdd", BM_CoreApiAdd)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ApiGetTar", BM_ApiGetTar)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TarCf", BM_TarCf)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return bench_files::RunAndRemove(argc, argv, BenchDir());
}
