// The genesis transactions as a REST answer (the answer of GET /txs?height=0).
#pragma once

#include "framework/client/context/context.h"
#include "platform/http/response_writer.h"

namespace framework::x::genutil::client::rest {

// The genesis document's "genutil" transactions as a bare JSON list of wrapped transactions
// (empty when there are none). 500 "failed to retrieve genesis from client: ...", "failed to
// decode genesis doc: ..." or "failed to decode genesis transaction: ...".
void QueryGenesisTxs(const framework::client::context::CLIContext& cliCtx, platform::http::ResponseWriter& w);

}  // namespace framework::x::genutil::client::rest
