// The copyright REST endpoints on outside bytes: a request body handed to the endpoints that
// decode bodies (registration, editing, binding, the record query by hash and creator), the
// wallet read from the same body, a transaction text decoded from hexadecimal, and a text checked
// against a word list. Every input must give a reply (or a value), never a crash; nothing here
// reaches an engine, so transaction requests stop at the balance check at the latest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/rest.h"
#include "chain/sensitive/sensitive.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"

#include "in_memory_request.h"

namespace {

namespace rest = chain::node::client::rest;
namespace sens = chain::sensitive;

struct World {
  std::unique_ptr<platform::amino::Codec> cdc;
  rest::CLIContext ctx;
  platform::http::Router router;
  sens::Root words;
  World() {
    chain::node::InitApp();
    cdc = chain::node::MakeCodec();
    ctx.Codec = cdc.get();
    auto s = std::make_shared<rest::Services>();
    const auto dir = fuzzing::FreshFolder("rest");
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir), false);
    s->outerIpEndpoints.clear();
    rest::RegisterRoutesWith(ctx, router, "copyright", s);
    words = sens::BuildSensitiveMap({"AB", "ABC", "敏感", "x"});
    sens::PublishSystem(words);
  }
};

void Run(const uint8_t* data, size_t size) {
  static World world;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"/copyright/createCopyright", "/copyright/editorCopyright", "/copyright/bindAccount",
                           "/copyright/queryCopyrightByDataHashAndCreator"}) {
    platform::http::Request req;
    req.method = "POST";
    if (!req.SetTarget(path)) __builtin_trap();
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(text));
    platform::http::ResponseRecorder w;
    world.router.ServeHTTP(req, w);
    if (w.Code() == 200 && std::string_view(path) != "/copyright/queryCopyrightByDataHashAndCreator") __builtin_trap();
  }
  (void)rest::ReadWallet(text);
  auto bytes = rest::formatStringTx(text);
  if (bytes.size() > text.size() / 2) __builtin_trap();
  auto hex = rest::formatTxString(bytes);
  if (rest::formatStringTx(hex) != bytes) __builtin_trap();
  auto [word, found] = sens::CheckSensitive(world.words, text);
  if (found && word.empty()) __builtin_trap();
  (void)sens::FindAllSensitive(world.words, text);
  (void)sens::SplitWords(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
