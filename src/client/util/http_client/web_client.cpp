#include "client/util/http_client/web_client.h"

#include "platform/http/url.h"

namespace client::util::http_client {

platform::Result<std::unique_ptr<WebClient>> WebClient::New(WebClientOptions options) {
  platform::http::ClientOptions opt;
  if (!options.proxy.empty()) {
    std::string text = options.proxy.find("://") == std::string::npos
                           ? "http://" + options.proxy
                           : options.proxy;
    auto url = platform::http::ParseUrl(text);
    if (!url || url->scheme != "http") {
      // The address may carry the proxy's password: only the part after it is shown.
      std::string shown = options.proxy.substr(options.proxy.rfind('@') + 1);
      return platform::Err("proxy: unsupported proxy address \"" + shown + "\"");
    }
    opt.proxy = std::move(text);
  }
  opt.timeout = options.timeout;
  opt.keep_alive = true;
  opt.max_idle_per_host = options.max_idle_per_host;
  opt.follow_redirects = true;
  return std::unique_ptr<WebClient>(new WebClient(std::move(opt)));
}

platform::Result<platform::http::ClientResponse> WebClient::Do(
    const platform::http::ClientRequest& req) {
  return client_.Do(req);
}

platform::Result<platform::http::ClientResponse> WebClient::Get(
    std::string_view url, const platform::http::Headers& header) {
  return client_.Get(url, header);
}

}  // namespace client::util::http_client
