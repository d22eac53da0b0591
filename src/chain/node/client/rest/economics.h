// The handler constructors of the wallet, certificate, transaction-status, mortgage, community,
// transfer, trade and income routes, and the pure helpers they are built from. Each constructor
// takes the server's client context and the shared services and returns the handler, which keeps
// copies of both. Handlers run on any number of request threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "chain/node/client/rest/rest.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

using platform::http::Handler;

// Wallet accounts of the node's key folder.
Handler AccountListRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler CreateAccountRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler DeleteAccountRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler ExportAccountRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler ImportAccountRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler ImportAccountMnemonicRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler EditAccountPaswordRequestHandlerFn(CLIContext ctx, ServicesPtr s);
Handler ValidAccountPaswordRequestHandlerFn(CLIContext ctx, ServicesPtr s);

// Whether an account name from a path may name a key file: not empty (nor spaces only), and free
// of "/", "\", "..", NUL and control characters (C0, DEL and C1), wherever they stand in it.
bool ValidAccountName(std::string_view name);
// The word check of an imported mnemonic: 12, 15, 18, 21 or 24 words separated by white space,
// every one in the English word list (the checksum is the key derivation's business).
bool ValidMnemonicWords(std::string_view text);

// Certificate nodes.
Handler activateCertNode(CLIContext ctx, ServicesPtr s);
Handler queryCertNode(CLIContext ctx, ServicesPtr s);
Handler queryCertByConAddr(CLIContext ctx, ServicesPtr s);

// Transaction status.
Handler queryStatusBytxHash(CLIContext ctx, ServicesPtr s);

// Copyright mortgage and mining.
Handler mortageForcopyrightHandler(CLIContext ctx, ServicesPtr s);
Handler copyrightMortgage(CLIContext ctx, ServicesPtr s);
Handler miningStage(CLIContext ctx, ServicesPtr s);
Handler mortgAccount(CLIContext ctx, ServicesPtr s);
Handler mortgAccountDay(CLIContext ctx, ServicesPtr s);
Handler mortgAmount(CLIContext ctx, ServicesPtr s);
Handler queryCopyrightMortgList(CLIContext ctx, ServicesPtr s);
Handler queryMortgRedeemList(CLIContext ctx, ServicesPtr s);

// The contribution list of a mortgage ("account:share-account:share"): "" when its shares sum to
// exactly 1000, else the refusal text.
std::string CheckOfferAccountShare(std::string_view list);
// Whether the chain's mortgage total (its decimal text) lies beyond the mining cap; an error when
// the text is not a decimal.
platform::Result<bool> MiningCapPassed(std::string_view chainTotal);

// Community reward.
Handler getDistributionCommunityReward(CLIContext ctx, ServicesPtr s);

// Coin transfer.
Handler transferCopyright(CLIContext ctx, ServicesPtr s);

// Trade lists.
Handler queryTradeList(CLIContext ctx, ServicesPtr s);
Handler queryTradeListByBlockNum(CLIContext ctx, ServicesPtr s);
Handler queryTradeListByTxhash(CLIContext ctx, ServicesPtr s);
Handler queryTradeDetailByUid(CLIContext ctx, ServicesPtr s);

// The row offset of page `page` (1 and up) of `size` rows (1 and up): (page - 1) * size, or the
// largest offset, which lists nothing, when that product lies beyond it.
int64_t PageOffset(int64_t page, int64_t size);

// Income statistics.
Handler queryAccountIncome(CLIContext ctx, ServicesPtr s);
// The number of periods the income queries read for a page size: the size, at least 1 and at
// most 1,000 (the key table of a size below 1 holds at most the current period).
int64_t IncomePeriods(int64_t pageSize);

// Period keys of the income chart, each with "0", counted back from the day of `nowUnix` in the
// fixed UTC+8 zone: days "YYYY-MM-DD", months "YYYY-MM", ISO weeks "YYYY-WW" (week-year and
// week). Days and months give at least the current period; weeks none for a size below 1.
using IncomeKeys = std::map<std::string, std::string>;
IncomeKeys createDayKey(int64_t pageSize, int64_t nowUnix);
IncomeKeys createWeekKey(int64_t pageSize, int64_t nowUnix);
IncomeKeys createMonthKey(int64_t pageSize, int64_t nowUnix);

}  // namespace chain::node::client::rest
