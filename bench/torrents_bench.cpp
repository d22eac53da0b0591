// The torrent routes beside their yardsticks, three rounds each, interleaved so that both rows of
// a pair see the same load:
// - /p2p/metadata/file with a 9 MiB torrent of 50,000 files (read, re-encode, file tree, reply)
//   beside the bare engine's `torrent_info` load and bencode re-encode of the same bytes (goal:
//   ours at least 0.5 of its rate);
// - /p2p/search over four loopback sites, the slowest answering after 50 ms, beside one fetch
//   of the slowest site's page (goal: ours at least 0.9 of its rate).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/db/index_dbs.h"
#include "client/api/torrents.h"
#include "client/util/aes/crypt.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace lt = libtorrent;
using namespace std::chrono_literals;

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// 50,000 files in 100 folders, about 9 MiB of meta-information with its piece hashes.
const std::string& BigTorrent() {
  static const std::string t = [] {
    constexpr int kFiles = 50000;
    constexpr int64_t kPiece = 16384;
    constexpr int64_t kLength = 111412;
    std::string files = "l";
    for (int i = 0; i < kFiles; ++i) {
      files += "d6:lengthi" + std::to_string(kLength) + "e4:pathl" + Str("dir" + std::to_string(i % 100)) +
               Str("file" + std::to_string(i) + ".bin") + "ee";
    }
    files += "e";
    const int64_t pieces = (kLength * kFiles + kPiece - 1) / kPiece;
    std::string hashes(size_t(pieces) * 20, 'h');
    std::string info = "d5:files" + files + "4:name3:big12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" +
                       Str(hashes) + "e";
    return "d8:announce14:http://t/a.php4:info" + info + "e";
  }();
  return t;
}

struct Api {
  fs::path dir = fs::temp_directory_path() / ("zuln-torrents-bench-" + std::to_string(::getpid()));
  client::api::Services s;
  client::api::HandlerSet set;
  Api(const std::string& sites) {
    fs::create_directories(dir);
    auto writer = ::chain::db::InitClientDb((dir / ".cl").string(), false);
    auto crypt = client::util::aes::Crypt::Open(dir.string());
    auto db = client::db::user::UserDb::Open(writer, std::make_shared<client::util::aes::Crypt>(*crypt));
    s.db = *db;
    std::ofstream(dir / "sites.tsv") << sites;
    s.p2p_sites_file = (dir / "sites.tsv").string();
    if (!client::api::AddTorrentHandlers(set, s)) std::abort();
  }
  ~Api() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs a route once; its reply body.
  std::string Call(std::string_view package, std::string_view name, std::unique_ptr<http::Request> req) {
    http::ResponseRecorder w;
    (*set.Find(package, name))(*req, w);
    return w.Body();
  }
};

void BM_MetaInfoFileRoute(benchmark::State& state) {
  Api api("");
  http::MultipartWriter mw;
  mw.WriteFile("torrent", "big.torrent", BigTorrent());
  const std::string type = mw.FormDataContentType();
  const std::string body = mw.Finish();
  for (auto _ : state) {
    auto req = std::make_unique<http::Request>();
    req->method = "POST";
    (void)req->SetTarget("/p2p/metadata/file");
    req->header.Set("Content-Type", type);
    req->SetBody(std::make_unique<http::StringBodyReader>(body));
    std::string reply = api.Call("p2p", "GetMetaInfoByFile", std::move(req));
    if (reply.find("\"status\":1") == std::string::npos) state.SkipWithError(reply.substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BigTorrent().size()));
}

void BM_BareTorrentInfo(benchmark::State& state) {
  const std::string& t = BigTorrent();
  for (auto _ : state) {
    lt::torrent_info ti(lt::span<const char>(t.data(), long(t.size())), lt::from_span);
    lt::error_code ec;
    lt::bdecode_node n = lt::bdecode(lt::span<const char>(t.data(), long(t.size())), ec, nullptr, 100, 3000000);
    lt::entry e(n);
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), e);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// A loopback site that answers its page after `delay`.
class Site {
 public:
  Site(std::string body, std::chrono::milliseconds delay) {
    server_ = std::make_unique<http::Server>([body, delay](http::Request&, http::ResponseWriter& w) {
      std::this_thread::sleep_for(delay);
      (void)http::WriteWhole(w, 200, body);
    });
    if (!server_->Listen("127.0.0.1", 0)) std::abort();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::unique_ptr<http::Server> server_;
};

const std::string kPage = "<html><body><div id=\"wall\"><div><span>大约1234条结果</span></div></div></body></html>";

struct Sites {
  Site fast1{kPage, 5ms}, fast2{kPage, 10ms}, fast3{kPage, 20ms}, slow{kPage, 50ms};
  std::string Table() const {
    return "a http " + fast1.Host() + " countFromResultText\nb http " + fast2.Host() +
           " countFromResultText\nc http " + fast3.Host() + " countFromResultText\nd http " + slow.Host() +
           " countFromResultText\n";
  }
};

Sites& TheSites() {
  static Sites s;
  return s;
}

void BM_SearchFourSites(benchmark::State& state) {
  Api api(TheSites().Table());
  for (auto _ : state) {
    auto req = std::make_unique<http::Request>();
    req->method = "GET";
    (void)req->SetTarget("/p2p/search?keyword=a+b");
    req->SetBody(std::make_unique<http::StringBodyReader>(""));
    std::string reply = api.Call("torrent", "PpSpider", std::move(req));
    if (reply.find("\"count\":1234,") == std::string::npos && reply.find("\"count\":1234}") == std::string::npos) {
      state.SkipWithError(reply.c_str());
    }
  }
}

void BM_SlowestSiteAlone(benchmark::State& state) {
  http::ClientOptions o;
  o.keep_alive = false;
  o.follow_redirects = false;
  http::Client c(o);
  const std::string url = "http://" + TheSites().slow.Host() + "/s/a+b.html";
  for (auto _ : state) {
    auto r = c.Get(url);
    if (!r || r->status != 200) state.SkipWithError("slowest site failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_MetaInfoFileRoute" + r).c_str(), BM_MetaInfoFileRoute)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_BareTorrentInfo" + r).c_str(), BM_BareTorrentInfo)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_SearchFourSites" + r).c_str(), BM_SearchFourSites)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SlowestSiteAlone" + r).c_str(), BM_SlowestSiteAlone)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
