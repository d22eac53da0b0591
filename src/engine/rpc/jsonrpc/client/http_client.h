// The engine's JSON-RPC 2.0 client over HTTP: one POST per call or per batch of calls, each
// reply checked against the ids that were sent, results decoded with the client's Amino codec
// into records the caller supplies. The client knows nothing of routes; its callers decide the
// method, the parameters and the record to fill.
//
// A client may be used by many threads at once (its only shared state is the id counter). A
// batch may be shared too: its mutex is held for the whole exchange of Send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/error.h"

namespace platform::http {
class Client;
}

namespace engine::rpc::jsonrpc::client {

// A remote address, as "scheme://[user[:password]@]host[:port][/path]". A remote without
// "scheme://" is a "tcp" remote. A unix remote ("unix:///a/b.sock") is dialled through its
// socket path.
struct ParsedURL {
  std::string Scheme;
  std::string User;
  std::string Password;
  bool HasUser = false;
  std::string Host;  // with its port
  std::string Path;  // escaped form

  // Host followed by the path: what the dialler dials.
  std::string GetHostWithPath() const { return Host + Path; }
  // Host with path with every "/" replaced by ".".
  std::string GetTrimmedHostWithPath() const;
  // Scheme, "://" and the trimmed host with path.
  std::string GetTrimmedURL() const { return Scheme + "://" + GetTrimmedHostWithPath(); }
  // Keeps "http", "https", "ws" and "wss"; any other scheme becomes "http".
  void SetDefaultSchemeHTTP();
};
platform::Result<ParsedURL> NewParsedURL(std::string_view remote);

// Fills a result record from the Amino JSON of a reply's result.
using ResultSink =
    std::function<platform::Result<void>(const platform::amino::Codec&, std::string_view)>;

// Something that answers JSON-RPC calls: a client (at once) or a batch (on Send).
class JSONRPCCaller {
 public:
  virtual ~JSONRPCCaller() = default;
  virtual platform::Result<void> Call(std::string_view method, const types::ParamMap& params,
                                      ResultSink result) = 0;
};

// The HTTP client the JSON-RPC client uses for `remote`: plain TCP (TLS for "https"), no
// time-out beyond connecting, kept-alive connections (at most `maxIdle` of them waiting for
// reuse; 0 for the platform's default).
platform::Result<std::shared_ptr<platform::http::Client>> DefaultHTTPClient(
    std::string_view remote, size_t maxIdle = 0);

class JSONRPCRequestBatch;

class JSONRPCClient : public JSONRPCCaller {
 public:
  // Fails with "invalid remote <remote>: <cause>" when the remote does not parse. The codec
  // starts empty; replace it with SetCodec before sharing the client. A null http client is a
  // programming error (Panic "nil http.Client provided").
  static platform::Result<std::unique_ptr<JSONRPCClient>> NewWithHTTPClient(
      std::string_view remote, std::shared_ptr<platform::http::Client> client);
  static platform::Result<std::unique_ptr<JSONRPCClient>> New(std::string_view remote);
  ~JSONRPCClient() override;

  // One request and its reply. A JSON-RPC error reply is returned as an error whose text is the
  // RPCError's; other failures read "<step>: <cause>".
  platform::Result<void> Call(std::string_view method, const types::ParamMap& params,
                              ResultSink result) override;

  const platform::amino::Codec& Codec() const { return *cdc_; }
  // Not synchronised: call once, right after creation.
  void SetCodec(std::shared_ptr<const platform::amino::Codec> cdc) { cdc_ = std::move(cdc); }

  std::unique_ptr<JSONRPCRequestBatch> NewRequestBatch();

  const std::string& Address() const { return address_; }
  int64_t NextRequestID();

 private:
  friend class JSONRPCRequestBatch;
  JSONRPCClient() = default;
  platform::Result<std::string> Post(std::string body);

  std::string address_;
  std::string username_;
  std::string password_;
  bool hasAuth_ = false;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<const platform::amino::Codec> cdc_;
  std::mutex mtx_;
  int64_t nextReqID_ = 0;
};

class JSONRPCRequestBatch : public JSONRPCCaller {
 public:
  explicit JSONRPCRequestBatch(JSONRPCClient& client) : client_(client) {}

  // Queues the call with the next id of the client; the sink is filled by a successful Send.
  // An unencodable parameter is returned as the encoder's error and nothing is queued.
  platform::Result<void> Call(std::string_view method, const types::ParamMap& params,
                              ResultSink result) override;
  // Sends the queued calls as one batch and fills their sinks in queue order. The queue is
  // empty afterwards, whatever the outcome.
  platform::Result<void> Send();
  // Empties the queue; the number of calls it held.
  size_t Clear();
  size_t Count();

 private:
  struct Buffered {
    types::RPCRequest request;
    ResultSink result;
  };
  JSONRPCClient& client_;
  std::mutex mtx_;
  std::vector<Buffered> requests_;
};

// Reply checks shared with the websocket client.
// "no ID" for a reply without id, "expected JSONRPCIntID, but got: <kind>" for a text id.
platform::Result<void> ValidateResponseID(const types::OptionalID& id);

// Decodes one reply to the request `expectedID` into `result`.
platform::Result<void> UnmarshalResponseBytes(const platform::amino::Codec& cdc,
                                              std::string_view body, int64_t expectedID,
                                              const ResultSink& result);
// Decodes a batch reply; results are matched by position, the ids checked as a set.
platform::Result<void> UnmarshalResponseBytesArray(const platform::amino::Codec& cdc,
                                                   std::string_view body,
                                                   const std::vector<int64_t>& expectedIDs,
                                                   const std::vector<ResultSink>& results);

}  // namespace engine::rpc::jsonrpc::client
