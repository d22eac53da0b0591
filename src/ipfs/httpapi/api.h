// The HTTP API client: drives an IPFS node through its HTTP API. Every operation is a POST to
// "/api/v0/<command>" with the arguments and options in the query, an optional body (a
// multipart file body for file uploads) and a reply that is either a stream of values or an
// error record. The client is built once and shared by any number of threads; each request has
// its own builder and reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/error.h"
#include "ipfs/cmds/value.h"
#include "ipfs/files/files.h"
#include "multiaddr/multiaddr.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/http/body_reader.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/json/record.h"

namespace ipfs::httpapi {

using platform::Result;

// "ipfs api address could not be found".
const platform::Error& ErrApiNotFound();

class HttpApi;
class UnixfsAPI;
class BlockAPI;
class HttpDagServ;
class NameAPI;
class KeyAPI;
class PinAPI;
class ObjectAPI;
class DhtAPI;
class SwarmAPI;
class PubsubAPI;

// A reply: exactly one of Output and Error is set.
class Response {
 public:
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  ~Response();

  // The reply body; a read that reaches the end of a stream whose "X-Stream-Error" trailer is
  // set fails with that trailer's text.
  std::unique_ptr<platform::http::BodyReader> Output;
  std::optional<cmds::Error> Error;

  // Drains and closes the output; the draining's error (a trailer error included) wins.
  Result<void> Close();
  // Closes the output without draining it.
  Result<void> Cancel();
  // The first JSON value of the output as text (the output is then drained and closed), or
  // the reply's error.
  Result<std::string> DecodeText();
  template <class T>
  Result<void> Decode(T& out) {
    auto text = DecodeText();
    if (!text) return std::unexpected(text.error());
    return platform::json::Unmarshal(*text, out);
  }
};

class RequestBuilder {
 public:
  RequestBuilder(const HttpApi* shell, std::string command, std::vector<std::string> args);

  RequestBuilder& Arguments(std::vector<std::string> args);
  RequestBuilder& BodyString(std::string body);
  RequestBuilder& BodyBytes(platform::Bytes body);
  RequestBuilder& Body(std::shared_ptr<platform::http::BodyReader> body);
  // A multipart file body holding `body` as one unnamed file of unknown size.
  RequestBuilder& FileBody(std::shared_ptr<platform::http::BodyReader> body);
  // A multipart body of the entries of `dir` (used by the file view).
  RequestBuilder& FilesBody(std::shared_ptr<files::Directory> dir);
  // Sets an option to the text of `value` (booleans "true"/"false", integers in decimal, texts
  // and byte strings as they are, other values their text form).
  RequestBuilder& Option(const std::string& name, const cmds::Value& value);
  RequestBuilder& Header(const std::string& name, const std::string& value);

  const std::string& command() const { return command_; }
  const std::map<std::string, std::string>& opts() const { return opts_; }

  Result<Response> Send(const platform::concurrency::Context& ctx);
  // Sends and decodes the first JSON value of the reply into `out`; without a result the
  // reply is drained and its error returned.
  Result<void> Exec(const platform::concurrency::Context& ctx);
  template <class T>
  Result<void> Exec(const platform::concurrency::Context& ctx, T& out) {
    auto res = Send(ctx);
    if (!res) return std::unexpected(res.error());
    return res->Decode(out);
  }

 private:
  const HttpApi* shell_;
  std::string command_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> opts_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<platform::http::BodyReader> body_;
  int64_t body_length_ = -1;
  std::string boundary_;  // set for multipart file bodies
};

class HttpApi {
 public:
  // `url` is a host and port ("127.0.0.1:5001") or a URL ("https://host").
  HttpApi(std::string url, platform::http::ClientOptions options);

  const std::string& url() const { return url_; }
  platform::http::Client& client() const { return *client_; }
  // Headers copied into every request (first value of each name); set before requests start.
  platform::http::Headers Headers;

  RequestBuilder Request(std::string command, std::vector<std::string> args = {}) const {
    return RequestBuilder(this, std::move(command), std::move(args));
  }

  // A copy whose requests all carry "offline=true" when `offline` is set.
  std::shared_ptr<HttpApi> WithOffline(bool offline) const;

  // The views (views.h): the client seen through the core API's groups of operations.
  UnixfsAPI Unixfs() const;
  BlockAPI Block() const;
  HttpDagServ Dag() const;
  NameAPI Name() const;
  KeyAPI Key() const;
  PinAPI Pin() const;
  ObjectAPI Object() const;
  DhtAPI Dht() const;
  SwarmAPI Swarm() const;
  PubsubAPI PubSub() const;

  // Starts a reader thread of a streaming view; the last copy of the client joins them.
  void Go(std::string name, std::function<void()> fn) const;

  // Runs on every builder before it is sent.
  std::function<void(RequestBuilder&)> applyGlobal = [](RequestBuilder&) {};

  // When set, answers every request in place of the HTTP client (as an http.RoundTripper
  // would), and the reply is read as one from the node: for driving the views without a node.
  // Set before requests start.
  std::function<Result<std::unique_ptr<platform::http::ResponseStream>>(
      const platform::http::ClientRequest&)>
      roundTrip;

 private:
  std::string url_;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<platform::concurrency::ThreadGroup> tasks_ =
      std::make_shared<platform::concurrency::ThreadGroup>();
};

// The multiaddress in the `api` file of a repository folder ("~" expands to the home folder).
Result<multiaddr::Multiaddr> ApiAddr(const std::string& folder);
// The client of the node whose repository is `folder`; ErrApiNotFound without an `api` file.
Result<std::shared_ptr<HttpApi>> NewPathApi(const std::string& folder);
// A client for a multiaddress with an IP or DNS host and a TCP port.
Result<std::shared_ptr<HttpApi>> NewApi(const multiaddr::Multiaddr& addr);
// A client for a URL or host-and-port text; redirects are refused.
std::shared_ptr<HttpApi> NewURLApiWithClient(std::string url,
                                             platform::http::ClientOptions options = {});

// The host-and-port text of a multiaddress ("1.2.3.4:5", "[::1]:5", "name:5").
Result<std::string> DialAddress(const multiaddr::Multiaddr& addr);

}  // namespace ipfs::httpapi
