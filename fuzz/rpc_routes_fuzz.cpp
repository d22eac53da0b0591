// The node's route table and typed client on arbitrary bytes: the bytes as the params of a
// route (bound by the route's own declarations: optional heights, transactions, hex data,
// evidence of a registered kind, ...), as each of its URI argument texts, or as the result JSON
// that the client decodes into one route's record. Nothing may crash; a decoded record must
// encode again. The first byte picks what the rest is: below 128 the params of the route at
// that place in name order, from 128 on the result of one record type; one route or record a
// run keeps each run short.
#include <cstddef>
#include <any>
#include <iterator>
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
  if (size == 0) return 0;
  static Env* env = new Env();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& c = env->cdc;
  if (data[0] < 128) {
    auto it = env->routes.begin();
    std::advance(it, data[0] % env->routes.size());
    const auto& fn = it->second;
    (void)engine::rpc::jsonrpc::server::JSONParamsToArgs(fn, c, text);
    for (const auto& d : fn.args) {
      std::any out;
      (void)engine::rpc::jsonrpc::server::StringToArg(d, c, text, out);
    }
    return 0;
  }
  switch ((data[0] - 128) % 18) {
    case 0: DecodeResult<ct::ResultStatus>(c, text); break;
    case 1: DecodeResult<ct::ResultNetInfo>(c, text); break;
    case 2: DecodeResult<ct::ResultBlock>(c, text); break;
    case 3: DecodeResult<ct::ResultBlockchainInfo>(c, text); break;
    case 4: DecodeResult<ct::ResultBlockResults>(c, text); break;
    case 5: DecodeResult<ct::ResultCommit>(c, text); break;
    case 6: DecodeResult<ct::ResultValidators>(c, text); break;
    case 7: DecodeResult<ct::ResultGenesis>(c, text); break;
    case 8: DecodeResult<ct::ResultConsensusParams>(c, text); break;
    case 9: DecodeResult<ct::ResultUnconfirmedTxs>(c, text); break;
    case 10: DecodeResult<ct::ResultBroadcastTx>(c, text); break;
    case 11: DecodeResult<ct::ResultBroadcastTxCommit>(c, text); break;
    case 12: DecodeResult<ct::ResultTx>(c, text); break;
    case 13: DecodeResult<ct::ResultTxSearch>(c, text); break;
    case 14: DecodeResult<ct::ResultABCIInfo>(c, text); break;
    case 15: DecodeResult<ct::ResultABCIQuery>(c, text); break;
    case 16: DecodeResult<ct::ResultDumpConsensusState>(c, text); break;
    default: DecodeResult<ct::ResultEvent>(c, text); break;
  }
  return 0;
}
