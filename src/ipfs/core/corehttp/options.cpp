#include "ipfs/core/corehttp/options.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ipfs/core/corehttp/logger.h"
#include "ipfs/log/writer/writer.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/concurrency/select.h"
#include "platform/gotext/strconv.h"
#include "platform/json/writer.h"

namespace ipfs::core::corehttp {

namespace phttp = platform::http;
namespace cc = platform::concurrency;
using platform::Err;

const platform::Error& errAPIVersionMismatch() {
  static const auto* e = new platform::Error("api version mismatch");
  return *e;
}

namespace {

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(from));
      return out;
    }
    out.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::atomic<int>& mutexFraction() {
  static std::atomic<int> rate{0};
  return rate;
}

}  // namespace

ServeOption CheckVersionOption() {
  const std::string daemonVersion = ApiVersion();
  return [daemonVersion](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                         const std::shared_ptr<phttp::ServeMux>& parent) -> Result<std::shared_ptr<phttp::ServeMux>> {
    auto mux = std::make_shared<phttp::ServeMux>();
    parent->Handle("/", [mux, daemonVersion](phttp::Request& r, phttp::ResponseWriter& w) {
      const std::string marker = std::string("/") + repo::fsrepo::kAgentName + "/";
      if (r.path.starts_with("/api/v0")) {
        auto pth = splitAll(std::string_view(r.path).substr(7), '/');
        // The command "version" (and what lies below it) stays reachable for any client.
        if (pth.size() >= 2 && pth[1] != "version") {
          std::string agent = r.header.Get("User-Agent");
          if (agent.find(marker) != std::string::npos && agent != daemonVersion) {
            phttp::WriteError(w, errAPIVersionMismatch().Text() + " (" + daemonVersion + " != " + agent + ")", 400);
            return;
          }
        }
      }
      mux->ServeHTTP(r, w);
    });
    return mux;
  };
}

ServeOption VersionOption() {
  return [](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
            const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    mux->Handle("/version", [](phttp::Request&, phttp::ResponseWriter& w) {
      std::string body = std::string("Commit: ") + kCurrentCommit + "\n" + "Client Version: " + ApiVersion() +
                         "\n" + "Protocol Version: ipfs/0.1.0\n";
      (void)phttp::WriteWhole(w, 200, body);
    });
    return mux;
  };
}

namespace {

// What the event-log mirror writes a "/logs" client's records through: each write goes to the
// reply and is flushed at once; the first failure (or the mirror's close) is offered to `errs`,
// which the request waits on.
class writeErrNotifier final : public ipfs::log::writer::WriteCloser {
 public:
  writeErrNotifier(phttp::ResponseWriter& w, cc::Chan<std::string> errs) : w_(w), errs_(std::move(errs)) {}

  Result<size_t> Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (detached_) return std::unexpected(platform::Error("the client has gone away"));
    auto r = w_.Write(data);
    if (!r) {
      (void)errs_.TrySend(r.error().Text());
      return std::unexpected(r.error());
    }
    if (auto f = w_.Flush(); !f) {
      (void)errs_.TrySend(f.error().Text());
      return std::unexpected(f.error());
    }
    return data.size();
  }

  Result<void> Close() override {
    (void)errs_.TrySend(std::string("EOF"));
    return {};
  }

  // The request is over: the reply must not be touched any more.
  void Detach() {
    std::lock_guard l(mu_);
    detached_ = true;
  }

 private:
  std::mutex mu_;
  phttp::ResponseWriter& w_;  // guarded by mu_ (the mirror's thread writes, the request ends)
  bool detached_ = false;     // guarded by mu_
  cc::Chan<std::string> errs_;
};

}  // namespace

ServeOption LogOption() {
  return [](const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr&,
            const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    std::weak_ptr<core::node::IpfsNode> weak = node;
    mux->Handle("/logs", [weak](phttp::Request& r, phttp::ResponseWriter& w) {
      w.WriteHeader(200);
      (void)w.Flush();
      auto errs = cc::Chan<std::string>::Make(1);
      auto wnf = std::make_shared<writeErrNotifier>(w, errs);
      ipfs::log::writer::WriterGroup().AddWriter(wnf);
      auto n = weak.lock();
      ServerLog()->Event(n ? n->Context() : cc::Background(), "log API client connected");
      n.reset();
      // Until a write fails, the mirror drops the writer, or the client goes away (the next
      // write would fail then; nothing makes the mirror write when the log is quiet).
      cc::Select().Recv(errs).Done(r.Context()).Run();
      wnf->Detach();
    });
    return mux;
  };
}

int MutexProfileFraction() { return mutexFraction().load(); }

void SetMutexProfileFraction(int rate) {
  if (rate >= 0) mutexFraction().store(rate);
}

ServeOption MutexFractionOption(const std::string& path) {
  return [path](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    mux->Handle(path, [](phttp::Request& r, phttp::ResponseWriter& w) {
      if (r.method != "POST") {
        phttp::WriteError(w, "only POST allowed", 405);
        return;
      }
      if (auto p = r.ParseForm(); !p) {
        phttp::WriteError(w, p.error().Text(), 400);
        return;
      }
      std::string asked = r.Form().Get("fraction");
      if (asked.empty()) {
        phttp::WriteError(w, "parameter 'fraction' must be set", 400);
        return;
      }
      auto fraction = platform::gotext::ParseInt(asked, 10, 64);
      if (!fraction) {
        std::string text = fraction.error().Text();
        if (text.starts_with("strconv.ParseInt")) text.replace(0, 16, "strconv.Atoi");
        phttp::WriteError(w, text, 400);
        return;
      }
      ServerLog()->Infof("Setting MutexProfileFraction to {}", *fraction);
      SetMutexProfileFraction(int(std::clamp<int64_t>(*fraction, INT32_MIN, INT32_MAX)));
      w.WriteHeader(200);
    });
    return mux;
  };
}

ServeOption RedirectOption(const std::string& path, const std::string& redirect) {
  return [path, redirect](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                          const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    std::string pattern = path.empty() ? "/" : "/" + path + "/";
    mux->Handle(pattern, [redirect](phttp::Request& r, phttp::ResponseWriter& w) {
      phttp::Redirect(w, r, redirect, 302);
    });
    return mux;
  };
}

const std::vector<std::string>& WebUIPaths() {
  static const auto* paths = new std::vector<std::string>{
      "/ipfs/Qmexhq2sBHnXQbvyP2GfUdbnY7HCagH2Mw5vUNSBn2nxip",
      "/ipfs/QmfQkD8pBSBCBxWEwFSu4XaDVSWK6bjnNuaWZjMyQbyDub",
      "/ipfs/QmXc9raDM1M5G5fpBnVyQ71vR4gbnskwnB9iMEzBuLgvoZ",
      "/ipfs/QmenEBWcAk3tN94fSKpKFtUMwty1qNwSYw3DMDFV6cPBXA",
      "/ipfs/QmUnXcWZC5Ve21gUseouJsH5mLAyz5JPp8aHsg8qVUUK8e",
      "/ipfs/QmSDgpiHco5yXdyVTfhKxr3aiJ82ynz8V14QcGKicM3rVh",
      "/ipfs/QmRuvWJz1Fc8B9cTsAYANHTXqGmKR9DVfY5nvMD1uA2WQ8",
      "/ipfs/QmQLXHs7K98JNQdWrBB2cQLJahPhmupbDjRuH1b9ibmwVa",
      "/ipfs/QmXX7YRpU7nNBKfw75VG7Y1c3GwpSAGHRev67XVPgZFv9R",
      "/ipfs/QmXdu7HWdV6CUaUabd9q2ZeA4iHZLVyDRj3Gi4dsJsWjbr",
      "/ipfs/QmaaqrHyAQm7gALkRW8DcfGX3u8q9rWKnxEMmf7m9z515w",
      "/ipfs/QmSHDxWsMPuJQKWmVA1rB5a3NX2Eme5fPqNb63qwaqiqSp",
      "/ipfs/QmctngrQAt9fjpQUZr7Bx3BsXUcif52eZGTizWhvcShsjz",
      "/ipfs/QmS2HL9v5YeKgQkkWMvs1EMnFtUowTEdFfSSeMT4pos1e6",
      "/ipfs/QmR9MzChjp1MdFWik7NjEjqKQMzVmBkdK3dz14A6B5Cupm",
      "/ipfs/QmRyWyKWmphamkMRnJVjUTzSFSAAZowYP4rnbgnfMXC9Mr",
      "/ipfs/QmU3o9bvfenhTKhxUakbYrLDnZU7HezAVxPM6Ehjw9Xjqy",
      "/ipfs/QmPhnvn747LqwPYMJmQVorMaGbMSgA7mRRoyyZYz3DoZRQ",
      "/ipfs/QmQNHd1suZTktPRhP7DD4nKWG46ZRSxkwHocycHVrK3dYW",
      "/ipfs/QmNyMYhwJUS1cVvaWoVBhrW8KPj1qmie7rZcWo8f1Bvkhz",
      "/ipfs/QmVTiRTQ72qiH4usAGT4c6qVxCMv4hFMUH9fvU6mktaXdP",
      "/ipfs/QmYcP4sp1nraBiCYi6i9kqdaKobrK32yyMpTrM5JDA8a2C",
      "/ipfs/QmUtMmxgHnDvQq4bpH6Y9MaLN1hpfjJz5LZcq941BEqEXs",
      "/ipfs/QmPURAjo3oneGH53ovt68UZEBvsc8nNmEhQZEpsVEQUMZE",
      "/ipfs/QmeSXt32frzhvewLKwA1dePTSjkTfGVwTh55ZcsJxrCSnk",
      "/ipfs/QmcjeTciMNgEBe4xXvEaA4TQtwTRkXucx7DmKWViXSmX7m",
      "/ipfs/QmfNbSskgvTXYhuqP8tb9AKbCkyRcCy3WeiXwD9y5LeoqK",
      "/ipfs/QmPkojhjJkJ5LEGBDrAvdftrjAYmi9GU5Cq27mWvZTDieW",
  };
  return *paths;
}

ServeOption WebUIOption() { return RedirectOption("webui", WebUIPaths().front()); }

namespace {

// "Name:   value kB" lines of /proc/self/status.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      size_t b = v.find_first_not_of(" \t");
      return b == std::string::npos ? "" : v.substr(b);
    }
  }
  return "";
}

// The number a field begins with ("1234 kB" gives 1234).
int64_t leadingNumber(const std::string& v) {
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') break;
    if (n > (INT64_MAX / 10) - 10) break;
    n = n * 10 + (ch - '0');
  }
  return n;
}

int64_t kib(const std::string& v) { return leadingNumber(v) * 1024; }

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void debugVars(phttp::Request&, phttp::ResponseWriter& w) {
  platform::json::Writer j;
  j.BeginObject();
  j.Key("cmdline");
  j.BeginArray();
  std::string cmdline = readFile("/proc/self/cmdline");
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  if (!cmdline.empty()) {
    for (const auto& a : splitAll(cmdline, '\0')) j.String(a);
  }
  j.EndArray();
  std::string status = readFile("/proc/self/status");
  j.Key("memstats");
  j.BeginObject();
  j.Key("VmRSS");
  j.Int(kib(statusField(status, "VmRSS")));
  j.Key("VmSize");
  j.Int(kib(statusField(status, "VmSize")));
  j.Key("VmHWM");
  j.Int(kib(statusField(status, "VmHWM")));
  j.EndObject();
  j.Key("threads");
  j.Int(leadingNumber(statusField(status, "Threads")));
  j.Key("MutexProfileFraction");
  j.Int(MutexProfileFraction());
  j.EndObject();
  auto text = j.Finish();
  if (!text) {
    phttp::WriteError(w, text.error().Text(), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  (void)phttp::WriteWhole(w, 200, *text + "\n");
}

void debugPprof(phttp::Request&, phttp::ResponseWriter& w) {
  phttp::WriteError(w, "profiling is not available in this build", 501);
}

// The process-wide table of debug pages; filled once, read-only afterwards.
const phttp::ServeMux& defaultServeMux() {
  static const phttp::ServeMux* mux = [] {
    auto* m = new phttp::ServeMux();
    m->Handle("/debug/vars", debugVars);
    m->Handle("/debug/pprof/", debugPprof);
    return m;
  }();
  return *mux;
}

}  // namespace

ServeOption defaultMux(const std::string& path) {
  return [path](const std::shared_ptr<core::node::IpfsNode>&, const multiaddr::Multiaddr&,
                const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    const phttp::ServeMux& table = defaultServeMux();
    mux->Handle(path, [&table](phttp::Request& r, phttp::ResponseWriter& w) { table.ServeHTTP(r, w); });
    return mux;
  };
}

}  // namespace ipfs::core::corehttp
