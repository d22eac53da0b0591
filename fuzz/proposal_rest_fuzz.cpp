// The proposal routes that the governance REST routes take from other modules (parameter change,
// community-pool spend, software upgrade) and the upgrade module's plan and cancel routes, on
// outside request bodies, with the chain application's codec and no engine behind them. Every
// body must give exactly one reply (or a raised failure, which the server answers with 500),
// never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/node/init.h"
#include "framework/simapp/simapp.h"
#include "framework/x/gov/client/rest/rest.h"
#include "framework/x/gov/module.h"
#include "framework/x/upgrade/client/rest/tx.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace {

struct Routes {
  std::unique_ptr<platform::amino::Codec> cdc;
  platform::http::Router router;
  std::vector<std::string> paths;
};

Routes& Served() {
  static Routes* routes = [] {
    chain::node::InitApp();
    auto* r = new Routes;
    r->cdc = chain::node::MakeCodec();
    // The governance and upgrade types are not in the chain's codec: add them as the reference
    // application's list would.
    const auto& basics = framework::simapp::Get().ModuleBasics;
    basics.at("gov")->RegisterCodec(*r->cdc);
    basics.at("upgrade")->RegisterCodec(*r->cdc);
    framework::client::context::CLIContext ctx;
    ctx = ctx.WithCodec(*r->cdc);
    basics.at("gov")->RegisterRESTRoutes(ctx, r->router);
    framework::x::upgrade::rest::RegisterTxRoutes(ctx, r->router);
    r->paths = {"/gov/proposals/param_change", "/gov/proposals/community_pool_spend", "/gov/proposals/upgrade",
                "/upgrade/plan", "/upgrade/cancel"};
    return r;
  }();
  return *routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& routes = Served();
  // The first byte picks the route; the rest is the body.
  const std::string& path = routes.paths[data[0] % routes.paths.size()];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::http::Request r;
  r.method = "POST";
  if (!r.SetTarget(path)) __builtin_trap();
  r.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
  platform::http::ResponseRecorder w;
  try {
    routes.router.ServeHTTP(r, w);
  } catch (const platform::Panic&) {
    return 0;  // answered 500 by the server's guard
  }
  // Every request gets its answer.
  if (w.Code() != 200 && w.Body().find("\"error\"") == std::string::npos) __builtin_trap();
  return 0;
}
