// The complaint endpoints of the copyright REST routes: filing, answering and voting, the reads
// of complaints and votes from the index and from the chain, and the complainant's look-up of
// the publisher's address. Each constructor takes the server's client context and the shared
// services and returns the handler, which keeps copies of both; handlers keep no state between
// requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/node/client/rest/rest.h"
#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

using platform::http::Handler;

// Filing, answering and voting (transactions).
Handler copyrightComplainHandler(CLIContext ctx, ServicesPtr s);
Handler copyrightComplainResponseHandler(CLIContext ctx, ServicesPtr s);
Handler copyrightComplainVoteHandler(CLIContext ctx, ServicesPtr s);
// The complainant of a complaint decided in its favour proves its wallet by signing (nothing is
// broadcast) and gets the publisher's recorded address.
Handler copyrightIpInforHandler(CLIContext ctx, ServicesPtr s);

// Reads of the index.
Handler queryComplainIdByTxhashHandler(CLIContext ctx, ServicesPtr s);
Handler queryComplainIdByComplainIdHandler(CLIContext ctx, ServicesPtr s);
Handler queryComplainListIdHandler(CLIContext ctx, ServicesPtr s);
Handler queryComplainListByAccountHandler(CLIContext ctx, ServicesPtr s);
Handler complainUnResponseHandler(CLIContext ctx, ServicesPtr s);
Handler queryComplainVoteListByComplainIdHandler(CLIContext ctx, ServicesPtr s);
// Reads of the chain's own complaint records.
Handler copyrightVoteInforHandler(CLIContext ctx, ServicesPtr s);
Handler copyrightComplainInforHandler(CLIContext ctx, ServicesPtr s);
// The network's complaint answer and voting period in seconds, a bare JSON number.
Handler copyrightComplainPeriodHandler(CLIContext ctx, ServicesPtr s);

// The network's complaint answer and voting period in seconds, from chain state.
platform::Result<int64_t> ComplainPeriod(const CLIContext& ctx);

// The weight a voter has on this node: the shares (in base units) it delegated to this node's
// own validator (`consAddr`, the node's validator consensus address); zero without such a
// delegation. Errors carry the REST text to answer.
platform::Result<framework::types::Dec> JudgeDelegator(const CLIContext& ctx, std::string_view consAddr,
                                                       const framework::types::AccAddress& voter);

// A decimal integer as the integer parser reads it (an optional sign and digits); nullopt for
// any other text and for a value outside 64 bits.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

// The rows of one page of a complaint list. A page below 1 is 1, a size below 1 is 10 and one
// above 1,000 is 1,000, so no request reads a whole table; an offset past the 64-bit range is
// the largest one.
struct ComplainPage {
  int64_t offset = 0;
  int64_t size = 10;
};
ComplainPage BoundPage(int64_t page, int64_t size);

}  // namespace chain::node::client::rest
