// An HTTP/1.1 client: plain HTTP and HTTPS (OpenSSL, the system's CA store or a given bundle,
// SNI and host-name checks), requests through an HTTP proxy (absolute-URI requests for http,
// CONNECT tunnels for https), time-outs, optional redirects, streamed bodies both ways with
// trailers, and a pool of kept-alive connections per host. A request's context cancels it at
// any stage (connecting, sending, waiting for the answer, reading the body), and response bodies
// are bounded by a maximum size.
//
// A Client may be used from many threads at once; each response stream belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/concurrency/context.h"
#include "platform/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/headers.h"

struct sockaddr;

namespace platform::http {

struct ClientOptions {
  // Time to open the TCP connection (and the proxy tunnel and TLS handshake); 0 for none.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Time for the whole exchange, from connecting to the last body byte; 0 for none.
  std::chrono::milliseconds timeout{0};
  // Time any single read may wait for data; 0 for none.
  std::chrono::milliseconds read_timeout{0};
  // Follow 301, 302, 303, 307 and 308 answers, at most `max_redirects` times.
  bool follow_redirects = true;
  int max_redirects = 10;
  // Path of a local (unix-domain) socket that every connection is dialled to, whatever the
  // URL's host (which then only names the server in the Host header); empty for TCP.
  std::string unix_socket;
  // "http://[user:password@]host:port" of an HTTP proxy; empty for direct connections.
  std::string proxy;
  // A PEM file of trusted CA certificates used instead of the system store.
  std::string ca_file;
  // A PEM client certificate and key for TLS client authentication (both or neither).
  std::string client_cert_file;
  std::string client_key_file;
  // Keep connections open for reuse; otherwise every request sends "Connection: close".
  bool keep_alive = true;
  size_t max_idle_per_host = 4;
  // Largest response head accepted.
  uint32_t max_header_bytes = 1 << 20;
  // Largest response body read, by Do and by the reads of a ResponseStream alike; a longer one
  // (declared or received) fails with "http: response body larger than N bytes". 0 for no
  // limit.
  uint64_t max_body_bytes = 64ull << 20;
  // Asked about every address a direct connection is about to be opened to, after the name
  // look-up and for every redirect; an error refuses that address (the dial then fails with it
  // when no other address is left). Unset: every address. Through a proxy it is not asked.
  std::function<Result<void>(const sockaddr* addr)> dial_check;
};

// A dial check that refuses loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0, ::) and
// link-local (169.254.0.0/16, fe80::/10) addresses, IPv4-mapped forms included: for requests
// whose target someone else chose, so that they cannot reach services of this machine.
Result<void> RefuseLoopbackAndLinkLocal(const sockaddr* addr);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  // The body, when `body_stream` is not set.
  std::string body;
  // A streamed body, sent with `content_length` when it is >= 0 and chunked otherwise.
  // A request with a streamed body is not retried and not repeated on a 307/308 redirect.
  std::shared_ptr<BodyReader> body_stream;
  int64_t content_length = -1;
  // Ends the exchange when cancelled, and bounds it by its deadline: the call (or the body read
  // in progress) then fails with the context's error, "context canceled" or "context deadline
  // exceeded". A ResponseStream stays under the context until its body has been read.
  concurrency::Context context;
};

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "200 OK"
  std::string proto;        // "HTTP/1.1"
  Headers header;
  Headers trailer;
  std::string body;
  std::string url;  // the URL that answered, after redirects
};

// A response whose body is read piece by piece. Its trailer is known after Read returned 0.
class ResponseStream : public BodyReader {
 public:
  int status = 0;
  std::string status_text;
  std::string proto;
  Headers header;
  std::string url;
  virtual const Headers& Trailer() const = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response.
  Result<ClientResponse> Do(const ClientRequest& req);
  // Sends the request and returns once the response head has arrived.
  Result<std::unique_ptr<ResponseStream>> Stream(const ClientRequest& req);

  Result<ClientResponse> Get(std::string_view url, const Headers& header = {});
  Result<ClientResponse> Post(std::string_view url, std::string_view content_type,
                              std::string body, const Headers& header = {});

  const ClientOptions& Options() const { return options_; }

  struct Impl;  // shared with the response streams it hands out

 private:
  ClientOptions options_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
