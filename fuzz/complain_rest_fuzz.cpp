// The purchase, deletion and complaint endpoints on outside bytes: a request body handed to every
// endpoint of theirs that reads a body, and the same text read as a share list, a decimal integer
// and a page. Every input must give a reply (or a value), never a crash; nothing here reaches an
// engine, so transaction requests stop at the first check that needs one, and none is accepted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "chain/node/app.h"
#include "chain/node/client/rest/complain.h"
#include "chain/node/client/rest/purchase.h"
#include "chain/node/client/rest/rest.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"

#include "in_memory_request.h"

namespace {

namespace rest = chain::node::client::rest;

struct World {
  std::unique_ptr<platform::amino::Codec> cdc;
  rest::CLIContext ctx;
  platform::http::Router router;
  World() {
    chain::node::InitApp();
    cdc = chain::node::MakeCodec();
    ctx.Codec = cdc.get();
    auto s = std::make_shared<rest::Services>();
    const auto dir = fuzzing::FreshFolder("complain");
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir), false);
    s->outerIpEndpoints.clear();
    rest::RegisterRoutesWith(ctx, router, "copyright", s);
  }
};

void Run(const uint8_t* data, size_t size) {
  static World world;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* path :
       {"/copyright/downAndBonusCopyright", "/copyright/downCopyright", "/copyright/bonusCopyright",
        "/copyright/deleteCopyright", "/copyright/complain", "/copyright/complainResponse", "/copyright/complainVote",
        "/copyright/complain/copyrightIp", "/copyright/queryComplain/unresponse"}) {
    platform::http::Request req;
    req.method = "POST";
    if (!req.SetTarget(path)) __builtin_trap();
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(text));
    platform::http::ResponseRecorder w;
    world.router.ServeHTTP(req, w);
    if (w.Code() == 200 && std::string_view(path) != "/copyright/queryComplain/unresponse") __builtin_trap();
  }
  for (bool accounts : {false, true}) {
    auto shares = rest::ParseShareList(text, accounts);
    if (shares && text.find(':') == std::string::npos) __builtin_trap();
  }
  if (auto n = rest::ParseDecimalInt64(text)) {
    auto page = rest::BoundPage(*n, *n);
    if (page.size < 1 || page.size > 1000 || page.offset < 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
