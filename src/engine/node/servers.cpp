// The node's RPC listeners and its metrics server.
#include <fmt/format.h>

#include <atomic>

#include "engine/node/node.h"

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "platform/metrics/registry.h"

namespace engine::node {

namespace {

// "host:port" of a listen address with an optional "proto://" prefix; an empty host means
// every interface.
platform::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view addr) {
  if (auto p = addr.find("://"); p != std::string_view::npos) addr.remove_prefix(p + 3);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return platform::Err(fmt::format("missing port in address {}", addr));
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (portText.empty() || portText.size() > 5) return platform::Err(fmt::format("invalid port in address {}", addr));
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return platform::Err(fmt::format("invalid port in address {}", addr));
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return platform::Err(fmt::format("invalid port in address {}", addr));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, static_cast<uint16_t>(port)};
}

}  // namespace

platform::Result<void> Node::startPrometheusServer(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  // At most MaxOpenConnections scrapes at a time; one more is refused with 503.
  auto inFlight = std::make_shared<std::atomic<int64_t>>(0);
  int64_t limit = config_->Instrumentation->MaxOpenConnections;
  auto logger = Logger();
  platform::http::Handler handler = [inFlight, limit](platform::http::Request&, platform::http::ResponseWriter& w) {
    int64_t n = inFlight->fetch_add(1) + 1;
    struct Release {
      std::shared_ptr<std::atomic<int64_t>> c;
      ~Release() { c->fetch_sub(1); }
    } release{inFlight};
    if (limit > 0 && n > limit) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      (void)w.Write("too many open connections\n");
      return;
    }
    auto text = platform::metrics::DefaultRegistry().Expose();
    if (!text) {
      w.WriteHeader(500);
      (void)w.Write(text.error().Text());
      return;
    }
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    (void)w.Write(*text);
  };
  platform::http::ServerOptions opts;
  opts.error_log = [logger](std::string_view e) {
    logger->Error("Prometheus HTTP server ListenAndServe", {"err", std::string(e)});
  };
  auto srv = std::make_unique<platform::http::Server>(std::move(handler), opts);
  if (auto r = srv->Listen(hp->first, hp->second); !r) return r;
  prometheusSrv_ = std::move(srv);
  return {};
}

std::string Node::PrometheusAddress() const { return prometheusSrv_ ? prometheusSrv_->Address() : ""; }

}  // namespace engine::node
