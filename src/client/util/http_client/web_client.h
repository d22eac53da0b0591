// The pooled HTTP client for web requests. Connections to each host are kept alive and reused
// between calls; when a proxy is set, every connection is made through that HTTP proxy (plain
// requests in absolute form, HTTPS through a CONNECT tunnel), and the origin is never dialled
// directly. Redirects are followed as a browser would.
//
// One WebClient serves many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/client.h"

namespace client::util::http_client {

struct WebClientOptions {
  // "http://[user:password@]host:port" of the proxy, or "host:port"; empty for direct
  // connections.
  std::string proxy;
  // Limit of one whole exchange; 0 for none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Idle connections kept per host.
  size_t max_idle_per_host = 16;
};

class WebClient {
 public:
  // Fails when the proxy address is not an http address with a host.
  static platform::Result<std::unique_ptr<WebClient>> New(WebClientOptions options);

  platform::Result<platform::http::ClientResponse> Do(const platform::http::ClientRequest& req);
  platform::Result<platform::http::ClientResponse> Get(std::string_view url,
                                                       const platform::http::Headers& header = {});

 private:
  explicit WebClient(platform::http::ClientOptions options) : client_(std::move(options)) {}
  platform::http::Client client_;
};

}  // namespace client::util::http_client
