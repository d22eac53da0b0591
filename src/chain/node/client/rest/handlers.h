// The handler constructors of the copyright REST routes built here. Each takes the server's
// client context and the shared services and returns the handler, which keeps copies of both.
#pragma once

#include "chain/node/client/rest/rest.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

using platform::http::Handler;

// Record queries.
Handler queryCopyrightByDatahash(CLIContext ctx, ServicesPtr s, std::string storeName);
Handler queryCopyrightByDatahashAndCreator(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightByTxhash(CLIContext ctx, ServicesPtr s);
Handler queryResourceByDataHash(CLIContext ctx, ServicesPtr s);
Handler queryResourceAndHashRelation(CLIContext ctx, ServicesPtr s);

// Registration, editing, origin hash.
Handler createCopyright(CLIContext ctx, ServicesPtr s);
Handler editorCopyright(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightOriginHash(CLIContext ctx, ServicesPtr s);

// Publisher binding.
Handler bindAccount(CLIContext ctx, ServicesPtr s);
Handler queryBindInforHandler(CLIContext ctx, ServicesPtr s);
Handler queryBindInfor(CLIContext ctx, ServicesPtr s);
Handler queryBindInforByTxhashHandler(CLIContext ctx, ServicesPtr s);

// Retry and sensitive words.
Handler txhashRetry(CLIContext ctx, ServicesPtr s);
Handler saveSensitiveInfor(CLIContext ctx, ServicesPtr s);
Handler querySensitiveInfor(CLIContext ctx, ServicesPtr s);
Handler testSensitiveInfor(CLIContext ctx, ServicesPtr s);

// Re-marks the torrent-source rows whose names hold a word of the personal list.
void judgePersonSensitive(const Services& s);

// Whether the index holds an on-chain binding of `account`.
platform::Result<bool> queryBindInforByAccount(const Services& s, std::string_view account);

}  // namespace chain::node::client::rest
