// The node's route table and typed client on arbitrary bytes: the bytes as the params of every
// route (bound by the routes' own declarations: optional heights, transactions, hex data,
// evidence of a registered kind, ...), as each URI argument text, and as the result JSON that
// the client decodes into each route's record. Nothing may crash; a decoded record must encode
// again.
#include <cstddef>
#include <any>
#include <cstdint>
#include <string>

#include "engine/rpc/core/route_table.h"
#include "engine/rpc/core/types/event_results.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/jsonrpc/server/args.h"
#include "engine/types/codec.h"
#include "platform/amino/codec.h"

namespace {

namespace ct = engine::rpc::core::types;

struct Env {
  platform::amino::Codec cdc;
  engine::rpc::jsonrpc::server::FuncMap routes;
  Env() {
    engine::types::InitCodec();
    ct::RegisterAmino(cdc);
    routes = engine::rpc::core::Routes(std::make_shared<engine::rpc::core::Environment>());
  }
};

template <class R>
void DecodeResult(const platform::amino::Codec& cdc, std::string_view text) {
  R r;
  if (cdc.UnmarshalJSON(text, r)) (void)cdc.MarshalJSON(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty()) {
    for (const auto& [name, fn] : env->routes) {
      (void)engine::rpc::jsonrpc::server::JSONParamsToArgs(fn, env->cdc, text);
      for (const auto& d : fn.args) {
        std::any out;
        (void)engine::rpc::jsonrpc::server::StringToArg(d, env->cdc, text, out);
      }
    }
  }
  const auto& c = env->cdc;
  DecodeResult<ct::ResultStatus>(c, text);
  DecodeResult<ct::ResultNetInfo>(c, text);
  DecodeResult<ct::ResultBlock>(c, text);
  DecodeResult<ct::ResultBlockchainInfo>(c, text);
  DecodeResult<ct::ResultBlockResults>(c, text);
  DecodeResult<ct::ResultCommit>(c, text);
  DecodeResult<ct::ResultValidators>(c, text);
  DecodeResult<ct::ResultGenesis>(c, text);
  DecodeResult<ct::ResultConsensusParams>(c, text);
  DecodeResult<ct::ResultUnconfirmedTxs>(c, text);
  DecodeResult<ct::ResultBroadcastTx>(c, text);
  DecodeResult<ct::ResultBroadcastTxCommit>(c, text);
  DecodeResult<ct::ResultTx>(c, text);
  DecodeResult<ct::ResultTxSearch>(c, text);
  DecodeResult<ct::ResultABCIInfo>(c, text);
  DecodeResult<ct::ResultABCIQuery>(c, text);
  DecodeResult<ct::ResultDumpConsensusState>(c, text);
  DecodeResult<ct::ResultEvent>(c, text);
  return 0;
}
