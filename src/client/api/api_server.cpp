#include "client/api/api_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/api/economics/economics.h"
#include "client/api/accounts.h"
#include "platform/http/loopback_guard.h"
#include "client/api/handlers.h"
#include "client/api/push.h"
#include "client/api/resources.h"
#include "client/api/routes.h"
#include "client/api/socketio/server.h"
#include "client/api/sysinfo.h"
#include "client/api/torrents.h"
#include "client/api/video_finder.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"

namespace client::api {

namespace http = platform::http;

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command line as the kernel keeps it: arguments separated by NUL.
std::vector<std::string> CommandLine() {
  std::vector<std::string> out;
  const std::string raw = ReadFileText("/proc/self/cmdline");
  size_t b = 0;
  while (b < raw.size()) {
    size_t e = raw.find('\0', b);
    if (e == std::string::npos) e = raw.size();
    out.push_back(raw.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

void Text(http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)http::WriteWhole(w, 200, body);
}


// The diagnostics pages of this process: its own figures under the paths the front-end and
// operators know.
void RegisterDebugPages(http::ServeMux& mux) {
  mux.HandleFunc("/debug/pprof/", [](http::Request& req, http::ResponseWriter& w) {
    if (req.path != "/debug/pprof/") {
      const std::string name = req.path.substr(std::string("/debug/pprof/").size());
      if (name == "goroutine" || name == "threadcreate") {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
          out += e.path().filename().string() + " " + ReadFileText(e.path().string() + "/comm");
        }
        return Text(w, out);
      }
      return http::WriteError(w, "Unknown profile", 404);
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)http::WriteWhole(w, 200,
                           "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
                           "<a href=\"goroutine?debug=1\">goroutine</a> (threads of the process)<br>"
                           "<a href=\"threadcreate?debug=1\">threadcreate</a><br>"
                           "<a href=\"cmdline\">cmdline</a><br></body></html>");
  });
  mux.HandleFunc("/debug/pprof/cmdline", [](http::Request&, http::ResponseWriter& w) {
    std::string out;
    for (const auto& a : CommandLine()) {
      if (!out.empty()) out += '\0';
      out += a;
    }
    Text(w, out);
  });
  mux.HandleFunc("/debug/pprof/profile", [](http::Request& req, http::ResponseWriter& w) {
    auto p = SampleCpu(req.Context(), std::chrono::milliseconds(1000));
    Text(w, p ? "cpu " + std::to_string(*p) + "%\n" : p.error().Text() + "\n");
  });
  mux.HandleFunc("/debug/pprof/symbol", [](http::Request&, http::ResponseWriter& w) { Text(w, "num_symbols: 0\n"); });
  mux.HandleFunc("/debug/pprof/trace", [](http::Request&, http::ResponseWriter& w) {
    Text(w, ReadFileText("/proc/self/sched"));
  });
  mux.HandleFunc("/debug/vars", [](http::Request&, http::ResponseWriter& w) {
    platform::json::Writer j;
    j.BeginObject();
    j.Key("cmdline");
    j.BeginArray();
    for (const auto& a : CommandLine()) j.String(a);
    j.EndArray();
    j.Key("memstats");
    j.BeginObject();
    std::istringstream st(ReadFileText("/proc/self/status"));
    std::string line;
    while (std::getline(st, line)) {
      const size_t c = line.find(':');
      if (c == std::string::npos || line.rfind("Vm", 0) != 0) continue;
      std::istringstream v(line.substr(c + 1));
      uint64_t kb = 0;
      v >> kb;
      j.Key(line.substr(0, c));
      j.Uint(kb * 1024);
    }
    j.EndObject();
    j.EndObject();
    auto text = j.Finish();
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    (void)http::WriteWhole(w, 200, text ? *text + "\n" : "{}\n");
  });
  for (const char* p : {"/debug/requests", "/debug/events", "/debug/perf"}) {
    mux.HandleFunc(p, [](http::Request&, http::ResponseWriter& w) { Text(w, "no traces recorded\n"); });
  }
  if (LockTimesPageOn(std::getenv("PPROF_SYNC"))) {
    mux.HandleFunc("/debug/lockTimes", [](http::Request&, http::ResponseWriter& w) { Text(w, "no lock times recorded\n"); });
  }
}

}  // namespace

bool LockTimesPageOn(const char* pprof_sync) {
  if (pprof_sync == nullptr) return false;
  const std::string_view s = pprof_sync;
  if (s.find("times") != std::string_view::npos) return true;
  return s.find("contention") == std::string_view::npos;
}

struct LocalApi::Impl {
  explicit Impl(Services s) : services(std::move(s)), finder(services.Db(), &cpu, services.Log()) {
    services.cpu = &cpu;
  }
  Services services;
  CpuSampler cpu;
  VideoFinder finder;
  // Made at Start, with the front-end's origins.
  std::unique_ptr<socketio::Server> sio;
  std::unique_ptr<Broadcasters> broadcasters;
  HandlerSet handlers;
  http::ServeMux mux;
  http::ServeMux debugMux;
  std::unique_ptr<http::Server> api;
  std::unique_ptr<http::Server> debug;
  std::mutex stopMu;
  bool stopped = false;
};

LocalApi::LocalApi(Services services) : impl_(std::make_unique<Impl>(std::move(services))) {}

LocalApi::~LocalApi() { Stop(); }

platform::Result<void> LocalApi::Start(const ApiOptions& options) {
  Impl& m = *impl_;
  // A stop that comes while starting (a signal in the first moments) waits until the parts are
  // in place, then stops them all.
  std::lock_guard l(m.stopMu);
  if (m.stopped || m.api) return platform::Err("local API already started or stopped");
  const auto& log = m.services.Log();
  if (auto r = AddTorrentHandlers(m.handlers, m.services); !r) {
    log.Error(r.error().Text());
    return r;
  }
  log.Info("api启动成功");
  m.cpu.Start();
  socketio::ServerOptions sopt;
  sopt.frontend_origins = options.frontend_origins;
  m.sio = std::make_unique<socketio::Server>(std::move(sopt));
  RegisterEvents(*m.sio);
  m.broadcasters = std::make_unique<Broadcasters>(*m.sio, m.services);
  m.broadcasters->Start();

  AddPingHandler(m.handlers);
  AddContactHandlers(m.handlers, m.services);
  AddSysHandlers(m.handlers, m.services);
  AddVideoHandler(m.handlers, m.services, m.finder);
  economics::AddSearchHandlers(m.handlers, m.services);
  economics::AddSensitiveHandlers(m.handlers, m.services);
  economics::AddPlayerHandlers(m.handlers, m.services);
  economics::AddStakingHandlers(m.handlers, m.services);
  economics::AddComplainHandlers(m.handlers, m.services);
  economics::AddPublisherHandlers(m.handlers, m.services);
  economics::AddMortgageHandlers(m.handlers, m.services);
  economics::AddValidatorHandlers(m.handlers, m.services);
  economics::AddFolderHandlers(m.handlers, m.services);
  AddConfigHandlers(m.handlers, m.services);
  AddBlockHandlers(m.handlers, m.services);
  AddTaskHandlers(m.handlers, m.services);
  AddAccountHandlers(m.handlers, m.services);
  AddAuthorizeHandlers(m.handlers, m.services);
  AddResourceHandlers(m.handlers, m.services);
  m.handlers.Add("socketio", "WsHandler",
                 [&sio = *m.sio](http::Request& req, http::ResponseWriter& w) { sio.ServeHTTP(req, w); });
  Router(m.mux, m.handlers, log);
  RegisterDebugPages(m.debugMux);

  http::ServerOptions dopt;
  dopt.error_log = [&log](std::string_view t) { log.Error(std::string(t)); };
  m.debug = std::make_unique<http::Server>(http::LoopbackOnly(m.debugMux.AsHandler(), options.frontend_origins), dopt);
  if (auto r = m.debug->Listen(options.debug_host, options.debug_port); !r) {
    log.Info("debug server", {{"err", r.error().Text()}});
  }

  http::ServerOptions aopt;
  // Every push session may hold a waiting poll; room for them all and for the routes besides.
  aopt.max_connections = 2200;
  aopt.error_log = [&log](std::string_view t) { log.Error(std::string(t)); };
  m.api = std::make_unique<http::Server>(http::LoopbackOnly(m.mux.AsHandler(), options.frontend_origins), aopt);
  if (auto r = m.api->Listen(options.host, options.port); !r) {
    log.Error(r.error().Text());
    return r;
  }
  return {};
}

uint16_t LocalApi::Port() const { return impl_->api ? impl_->api->Port() : 0; }
uint16_t LocalApi::DebugPort() const { return impl_->debug ? impl_->debug->Port() : 0; }

void LocalApi::Wait() {
  if (impl_->api) impl_->api->Wait();
}

void LocalApi::Stop() {
  Impl& m = *impl_;
  std::lock_guard l(m.stopMu);
  if (m.stopped) return;
  m.stopped = true;
  // The push channel first, so that waiting polls and websockets end before the servers wait
  // for their connections.
  if (m.sio) m.sio->Stop();
  if (m.api) m.api->Shutdown(std::chrono::seconds(2));
  if (m.debug) m.debug->Shutdown(std::chrono::seconds(2));
  if (m.broadcasters) m.broadcasters->Stop();
  m.finder.Stop();
  m.cpu.Stop();
}

}  // namespace client::api
