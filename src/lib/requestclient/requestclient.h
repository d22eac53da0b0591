// The request-builder HTTP client: a client record with request options (parameters, headers,
// cookies, files, body), a proxy, a client certificate and a read time-out. `Get` builds one
// request from the options and hands it to the transport, which sends it once and follows no
// redirect. The default transport is the platform HTTP client with a fresh connection per call;
// another transport may be given instead. A Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace lib::requestclient {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The error of a call with an empty address.
platform::Error EmptyUrlErr();

struct Options {
  Pairs params;
  Pairs headers;
  Pairs cookies;
  // Form field name and file path. Files make the body a multipart form holding each file
  // (named by the path's last element); they take the place of `body`.
  Pairs files;
  std::string body;
};

// What the transport is asked to send.
struct Request {
  std::string method;
  std::string url;
  Pairs headers;
  std::string body;
  std::string proxy;        // "" for none
  std::string cert_file;    // client certificate, "" for none
  std::string key_file;
  // Bounds the whole exchange, from connecting to the last body byte; 0: none.
  std::chrono::milliseconds read_timeout{0};
};

struct Response {
  int StatusCode = 0;
  std::string Body;
  Pairs Header;
  Pairs Cookie;  // name and value of each cookie the server set
};

using Transport = std::function<platform::Result<Response>(const Request&)>;

// Sends a request once through the platform HTTP client: no redirect followed (a 3xx answer is
// the response), the request's proxy ("http://host:port") and client certificate, the read
// time-out as the limit of the whole exchange. Failures carry the HTTP client's texts.
Transport HttpTransport();

class Client {
 public:
  Client() : transport_(HttpTransport()) {}
  explicit Client(Transport transport) : transport_(std::move(transport)) {}

  Options& Opts() { return options_; }
  void SetTimeout(std::chrono::milliseconds d) { read_timeout_ = d; }
  void SetProxy(std::string proxy) { proxy_ = std::move(proxy); }
  void SetCert(std::string cert_file, std::string key_file) {
    cert_file_ = std::move(cert_file);
    key_file_ = std::move(key_file);
  }

  // GET `url` with the options' parameters (query-escaped, after "?" or "&"), headers, cookies
  // (one "Cookie" header) and body or files. An empty address is `EmptyUrlErr`; a file that
  // cannot be read fails before anything is sent; a transport failure is returned as is; a
  // status of 0 is reported as 200.
  platform::Result<Response> Get(const std::string& url) const;

  // The request `Get` would send.
  platform::Result<Request> BuildGet(const std::string& url) const;

 private:
  Transport transport_;
  Options options_;
  std::chrono::milliseconds read_timeout_{0};
  std::string proxy_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace lib::requestclient
