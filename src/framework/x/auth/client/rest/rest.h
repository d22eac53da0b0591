// The auth module's REST routes: an account by address, and the transaction routes (look-up by
// hash, search by events, broadcast, and conversion between the JSON and the encoded form).
//
// Each handler keeps its own copy of the server's client context; per-request values (height,
// broadcast mode) go to copies made for the request, so any number of requests run at once.
#pragma once

#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/x/auth/types/stdtx.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace framework::x::auth::client::rest {

using framework::client::context::CLIContext;

// {"tx": the plain StdTx object, "mode": "sync" | "async" | "block"}
struct BroadcastReq {
  types::StdTx Tx;
  std::string Mode;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.BroadcastReq", a::Field(1, "tx", &BroadcastReq::Tx), a::Field(2, "mode", &BroadcastReq::Mode));
  }
};

// {"tx": standard Base64 of the encoded transaction}
struct DecodeReq {
  std::string Tx;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.DecodeReq", a::Field(1, "tx", &DecodeReq::Tx));
  }
};
struct EncodeResp {
  std::string Tx;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.EncodeResp", a::Field(1, "tx", &EncodeResp::Tx));
  }
};

// The transaction's four fields without a type wrapper.
struct DecodeResp {
  std::vector<framework::types::MsgPtr> Msgs;
  types::StdFee Fee;
  std::vector<types::StdSignature> Signatures;
  std::string Memo;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.DecodeResp", a::Field(1, "msg", &DecodeResp::Msgs), a::Field(2, "fee", &DecodeResp::Fee),
                     a::Field(3, "signatures", &DecodeResp::Signatures), a::Field(4, "memo", &DecodeResp::Memo));
  }
};

// GET /auth/accounts/{address}; the store name is not used by the route.
void RegisterRoutes(const CLIContext& cliCtx, platform::http::Router& r, const std::string& storeName);
// GET /txs/{hash}, GET /txs, POST /txs, POST /txs/encode, POST /txs/decode, in this order.
void RegisterTxRoutes(const CLIContext& cliCtx, platform::http::Router& r);

// The account; 500 for an address that is not a "zuln" account address and for a look-up that
// fails (an account never used is answered by the chain as a fresh account, never as a failure).
platform::http::Handler QueryAccountRequestHandlerFn(const std::string& storeName, CLIContext cliCtx);
// 404 when the engine does not hold the transaction (whatever the letter case of the hash).
platform::http::Handler QueryTxRequestHandlerFn(CLIContext cliCtx);
// height=0: the genesis transactions; no parameter: null; otherwise a search where every other
// parameter is one condition. A key or value holding a quote is refused with 400.
platform::http::Handler QueryTxsRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler BroadcastTxRequest(CLIContext cliCtx);
platform::http::Handler EncodeTxRequestHandlerFn(CLIContext cliCtx);
platform::http::Handler DecodeTxRequestHandlerFn(CLIContext cliCtx);

}  // namespace framework::x::auth::client::rest
