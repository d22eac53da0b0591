// The client side of the command protocol: an Executor that sends a command request to a
// running command server and feeds the reply into the caller's emitter.
//
// The request goes as POST <address><prefix>/<path>?<query>, the options (all but "api") and
// text arguments in the query in ascending key order, file arguments (or the pending
// standard-input arguments) as a multipart body produced while the request is sent. The values
// are asked for in json and decoded with the command's declared result type; the caller's
// emitter then encodes them in the encoding the caller asked for. A server that cannot be
// reached hands the request to the fallback executor when there is one.
//
// A client keeps no state between requests and may be shared; a Request is changed by Execute
// (its "encoding" and "stream-channels" options) and must not be executed twice at once.
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/error.h"
#include "ipfs/cmds/request.h"
#include "platform/http/client.h"

namespace ipfs::cmds::http {

class client;
using ClientOpt = std::function<void(client&)>;

ClientOpt ClientWithHTTPClient(std::shared_ptr<platform::http::Client> c);
ClientOpt ClientWithAPIPrefix(std::string prefix);
ClientOpt ClientWithFallback(std::shared_ptr<Executor> fallback);

// The executor for the server at `address` ("http://" is put in front unless it is there).
std::shared_ptr<Executor> NewClient(std::string address, std::vector<ClientOpt> opts = {});

// "cannot connect to the api. Is the daemon running? ..." (without a fallback).
const platform::Error& ErrAPINotRunning();

class client final : public Executor {
 public:
  Result<void> Execute(Request& req, cmds::ResponseEmitter& re, const Environment& env) override;

  // Sends the request and reads the reply head: the response, or the failure (an Error record's
  // error for replies of status 400 and above).
  Result<std::shared_ptr<Response>> send(Request& req);
  // The query text of a request (keys in ascending byte order).
  static std::string getQuery(const Request& req);

  std::string serverAddress;
  std::shared_ptr<platform::http::Client> httpClient;
  std::string ua;
  std::string apiPrefix;
  std::shared_ptr<Executor> fallback;
};

}  // namespace ipfs::cmds::http
