// The JSON-RPC request decoders on arbitrary bytes: a body posted to "/" (one request or a
// batch, with params bound to a route table by name or position), the same bytes as one
// websocket message, and the bytes as the query of a URI-form call. Nothing may crash, and
// every JSON reply of the JSON-RPC entrance must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/rpc/jsonrpc/server/args.h"
#include "engine/rpc/jsonrpc/server/server.h"
#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/json/node.h"

namespace {

using namespace engine::rpc::jsonrpc;

struct Env {
  server::FuncMap routes = testing::TestRoutes();
  platform::amino::Codec cdc;
  platform::http::Handler jsonrpc;
  Env() {
    // The failing route raises; the fuzzer drives the handler directly, without the wrapper
    // that would catch it, so it is left out.
    routes.erase("throws");
    jsonrpc = server::MakeJSONRPCHandler(routes, cdc, engine::libs::log::NewNopLogger());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // As the body of a POST to "/".
  {
    platform::http::Request r;
    r.method = "POST";
    (void)r.SetTarget("/");
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(text));
    platform::http::ResponseRecorder w;
    try {
      env.jsonrpc(r, w);
    } catch (const platform::Panic&) {
      // A route with arguments called without params fails as a handler failure; the server's
      // wrapper answers it with 500.
    }
    // The empty body gets the HTML route list; everything else is a JSON reply or nothing.
    if (w.SentHeader().Get("Content-Type") == "application/json" &&
        !platform::json::Validate(w.Body())) {
      __builtin_trap();
    }
  }

  // As one websocket message: one request, never a batch.
  if (auto req = types::UnmarshalRPCRequest(text); req) {
    auto it = env.routes.find(req->Method);
    if (it != env.routes.end() && !req->Params.empty()) {
      (void)server::JSONParamsToArgs(it->second, env.cdc, req->Params);
    }
    (void)types::MarshalRPCRequest(*req);
  }
  (void)types::UnmarshalRPCResponse(text);

  // As the query of a URI-form call of every route.
  for (const auto& [name, fn] : env.routes) {
    platform::http::Request r;
    r.method = "GET";
    r.path = "/" + name;
    r.raw_query = text;
    (void)server::HTTPParamsToArgs(fn, env.cdc, r);
  }
  return 0;
}
