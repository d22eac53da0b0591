// The transaction routes of the chain REST server on outside request bodies: broadcast, encode
// and decode, the bank transfer, the staking writes, unjail, the distribution writes and the
// governance proposal, deposit and vote, each served through the router with the chain
// application's codec and no engine behind it. Every body must give exactly one reply (or a
// raised failure, which the server answers with 500), never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/node/init.h"
#include "framework/x/auth/client/rest/rest.h"
#include "framework/x/bank/client/rest/rest.h"
#include "framework/x/distribution/client/rest/rest.h"
#include "framework/x/gov/client/rest/rest.h"
#include "framework/x/slashing/client/rest/rest.h"
#include "framework/x/staking/client/rest/rest.h"
#include "framework/types/address.h"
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
    framework::client::context::CLIContext ctx;
    ctx = ctx.WithCodec(*r->cdc);
    framework::x::auth::client::rest::RegisterTxRoutes(ctx, r->router);
    framework::x::bank::client::rest::RegisterRoutes(ctx, r->router);
    framework::x::staking::client::rest::RegisterRoutes(ctx, r->router);
    framework::x::slashing::client::rest::RegisterRoutes(ctx, r->router);
    framework::x::distribution::client::rest::RegisterRoutes(ctx, r->router, "distribution");
    framework::x::gov::client::rest::RegisterRoutes(ctx, r->router, {});
    const std::string acc = framework::types::AccAddress(platform::Bytes(20, 1)).String();
    const std::string val = framework::types::ValAddress(platform::Bytes(20, 1)).String();
    r->paths = {"/txs",
                "/txs/encode",
                "/txs/decode",
                "/bank/accounts/" + acc + "/transfers",
                "/staking/delegators/x/delegations",
                "/staking/delegators/x/unbonding_delegations",
                "/staking/delegators/x/redelegations",
                "/slashing/validators/" + val + "/unjail",
                "/distribution/delegators/" + acc + "/withdraw_address",
                "/distribution/community_pool",
                "/gov/proposals",
                "/gov/proposals/1/deposits",
                "/gov/proposals/1/votes"};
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
