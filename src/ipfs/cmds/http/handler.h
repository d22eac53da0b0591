// The HTTP face of the command framework: one handler that serves a whole command tree.
//
// A request names its command by the URL path (after the API path): the command's names joined
// by "/", optionally followed by one more element that becomes the first text argument when it
// names no subcommand. Query "arg" values are further text arguments; other query keys are
// options (only the first value of a repeated key counts); "encoding"/"enc" chooses the reply's
// encoding (json by default) and "timeout" bounds the run. File arguments come as a
// multipart/form-data body, read only as the command walks its file tree. Any method is
// served; cross-origin preflights are answered before the command handler.
//
// A request with an Origin or Referer that no allowed origin matches exactly is refused with 403
// (the cross-origin layer in front only adds headers; this check is the one that refuses).
//
// The command runs on the serving thread. The configuration's origin lists may be changed while
// requests are served (under its lock); APIPath and Headers must not change after NewHandler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "platform/http/cors.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace ipfs::cmds::http {

// What an environment may offer to record each request: LogRequest returns the function that
// marks the request finished. The handler looks for it as a
// std::shared_ptr<RequestLogger> held by the environment.
class RequestLogger {
 public:
  virtual ~RequestLogger() = default;
  virtual std::function<void()> LogRequest(const Request& req) = 0;
};

class ServerConfig {
 public:
  // Path prefix every request path must begin with (plain text comparison); empty for none.
  std::string APIPath;
  // Headers put on every reply the emitter writes, except the three cross-origin ones that the
  // cross-origin layer owns.
  std::map<std::string, std::vector<std::string>> Headers;
  // Finds what records requests in an environment of another type than
  // std::shared_ptr<RequestLogger> (the node's command context, say); must not change after
  // NewHandler.
  std::function<RequestLogger*(const Environment&)> RequestLoggerOf;

  std::vector<std::string> AllowedOrigins() const;
  void SetAllowedOrigins(std::vector<std::string> origins);
  void AppendAllowedOrigins(const std::vector<std::string>& origins);
  std::vector<std::string> AllowedMethods() const;
  void SetAllowedMethods(std::vector<std::string> methods);
  void SetAllowCredentials(bool allow);
  // A copy of the cross-origin settings, taken under the lock.
  platform::http::CorsOptions Cors() const;

 private:
  mutable std::shared_mutex mu_;
  platform::http::CorsOptions cors_;  // guarded by mu_
};

std::shared_ptr<ServerConfig> NewServerConfig();


// "404 page not found".
const platform::Error& ErrNotFound();

// The handler for `root`. Raises platform::Panic "must provide a valid ServerConfig" without a
// configuration. The cross-origin settings are copied now; the origin checks read the
// configuration on every request.
platform::http::Handler NewHandler(Environment env, std::shared_ptr<const Command> root,
                                   std::shared_ptr<ServerConfig> config);

// The command request of an HTTP request (the path already stripped of the API path), or the
// error to answer with (ErrNotFound for 404, anything else 400). `body` is the request body as
// the file tree should read it.
Result<std::shared_ptr<Request>> parseRequest(platform::http::Request& r,
                                              std::shared_ptr<platform::http::BodyReader> body,
                                              const Command& root);

}  // namespace ipfs::cmds::http
