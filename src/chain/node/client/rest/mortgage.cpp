// Copyright mortgages: the mortgage transaction, the mining stage and mortgage queries that pass
// the copyright module's answers through, and the two mortgage history lists of the index.
#include <cctype>
#include <cstdio>

#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "chain/node/handler.h"
#include "chain/node/keeper/keeper.h"
#include "chain/node/split.h"
#include "chain/node/types/errors.h"
#include "chain/node/types/msgs.h"
#include "chain/util/times.h"
#include "framework/types/address.h"
#include "framework/types/stand_coin.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/time.h"

namespace chain::node::client::rest {

namespace ft = framework::types;
namespace fr = framework::types::rest;
using ::util::decimal::Decimal;
using platform::sql::SqlText;

namespace {

struct requestMortageForCopyright {
  BaseReq BaseReq_;
  std::string MortageAccount;
  std::string DataHash;
  std::string OfferAccountShare;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestMortageForCopyright;
    return a::Fields("rest.requestMortageForCopyright", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "mortage_account", &R::MortageAccount), a::Field(3, "data_hash", &R::DataHash),
                     a::Field(4, "offerAccountShare", &R::OfferAccountShare));
  }
};

struct QueryMortgStatus {
  std::string CopyrightPrice;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.QueryMortgStatus", a::Field(1, "copyright_price", &QueryMortgStatus::CopyrightPrice));
  }
};

struct mortgInfo {
  int64_t Status = 0;
  std::string Message;
  std::string MortgageStage;
  std::string MortgageAmount;
  int64_t MortgageStatus = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = mortgInfo;
    return a::Fields("rest.mortgInfo", a::Field(1, "status", &R::Status), a::Field(2, "message", &R::Message),
                     a::Field(3, "mortgage_stage", &R::MortgageStage),
                     a::Field(4, "mortgage_amount", &R::MortgageAmount),
                     a::Field(5, "mortgage_status", &R::MortgageStatus));
  }
};

struct requestListStruct {
  std::string Account;
  int64_t Page = 0;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestListStruct;
    return a::Fields("rest.requestListStruct", a::Field(1, "account", &R::Account), a::Field(2, "page", &R::Page),
                     a::Field(3, "page_size", &R::PageSize));
  }
};

struct redeemListStruct {
  std::string Txhash;
  int64_t Page = 0;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = redeemListStruct;
    return a::Fields("rest.redeemListStruct", a::Field(1, "txhash", &R::Txhash), a::Field(2, "page", &R::Page),
                     a::Field(3, "page_size", &R::PageSize));
  }
};

const Decimal& MiningCap() {
  static const auto* d =
      new auto(::util::decimal::RequireFromString(keeper::MinerUpperLimitStandand));
  return *d;
}

// The answer of a copyright module query, or the failure already logged.
platform::Result<std::string> Ask(const CLIContext& ctx, const std::string& path, std::string_view logLine) {
  auto res = ctx.Query(path);
  if (!res) {
    Log()->Error(logLine, {"err", res.error().Text()});
    return std::unexpected(res.error());
  }
  return std::string(res->value.begin(), res->value.end());
}

// Answers the module's bytes unchanged, or 404 "query chain infor errors".
void PassThrough(ResponseWriter& w, const CLIContext& ctx, const std::string& path, std::string_view failLine,
                 const std::function<void(const std::string&)>& shown) {
  auto answer = Ask(ctx, path, failLine);
  if (!answer) return WriteError(w, 404, QueryChainInforError);
  shown(*answer);
  fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::move(*answer)});
}

// Offset and count of a history page. A size of 0 (or below) means the ten newest rows whatever
// the page; a size above 1,000 is 1,000; a page below 1 is the first.
std::pair<int64_t, int64_t> HistoryPage(int64_t page, int64_t size) {
  if (size < 1) return {0, 10};
  size = std::min<int64_t>(size, 1000);
  return {PageOffset(std::max<int64_t>(page, 1), size), size};
}

// The single integer of a count statement, or the failure already logged.
platform::Result<int64_t> Count(const Services& s, const SqlText& stmt, std::string_view failLine) {
  auto raw = s.dbs.ReadRaw().QuerySqlRaw(stmt);
  if (!raw) {
    Log()->Error(failLine, {"err", raw.error().Text()});
    return std::unexpected(raw.error());
  }
  auto n = IntOf((*raw)[0]);
  if (!n) {
    Log()->Error("查询版权抵押列表失败", {"err", "count is not an integer"});
    return platform::Err("count is not an integer");
  }
  return *n;
}

// One calendar day after `t`, on the same wall clock of its zone.
int64_t NextDay(const platform::gotext::Time& t) {
  const auto c = t.Clock();
  return platform::gotext::Time::Date(c.year, c.month, c.day + 1, c.hour, c.minute, c.second, t.Nanosecond(),
                                      t.Location())
      .UnixSeconds();
}

}  // namespace

std::string CheckOfferAccountShare(std::string_view list) {
  Decimal sum;
  size_t start = 0;
  while (true) {
    const size_t dash = list.find('-', start);
    const std::string_view entry = list.substr(start, dash == std::string_view::npos ? dash : dash - start);
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
      return std::string(AcountRateError);
    }
    auto share = ::util::decimal::NewDecimalFromString(entry.substr(colon + 1));
    // A share of absurd magnitude is refused as the unreadable number it is for this list.
    if (!share || !chain::node::ShareMagnitudeFits(*share)) return std::string(DecimalFromStringError);
    sum = sum.Add(*share);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (sum.Cmp(::util::decimal::New(1000, 0)) != 0) return std::string(AcountRateError);
  return {};
}

platform::Result<bool> MiningCapPassed(std::string_view chainTotal) {
  auto total = ::util::decimal::NewDecimalFromString(chainTotal);
  if (!total) return std::unexpected(total.error());
  return MiningCap().Cmp(*total) < 0;
}

Handler mortageForcopyrightHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestMortageForCopyright req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.DataHash.empty()) return WriteRecordFail(w, ctx, 400, DataHashEmpty);
    auto bought = queryBuyInforByDataHash(*s, req.DataHash, req.MortageAccount);
    if (!bought) {
      Log()->Error("查询账号是否下载过当前资源失败", {"err", bought.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*bought) return WriteError(w, 400, HasPayedForDatahash);
    auto owns = queryCopyrightByDataHashAndAccount(*s, req.DataHash, req.MortageAccount);
    if (!owns) {
      Log()->Error("查询账号是否是版权方失败", {"err", owns.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*owns) return WriteError(w, 400, HasPayedForDatahash);
    auto account = ft::AccAddressFromBech32(req.MortageAccount);
    if (!account) return WriteRecordFail(w, ctx, 400, ParseAccountError);
    if (auto refusal = CheckOfferAccountShare(req.OfferAccountShare); !refusal.empty()) {
      return WriteError(w, 400, refusal);
    }
    auto total = Ask(ctx, "custom/copyright/mortgAmount", "查询抵押金额信息失败");
    if (!total) return WriteError(w, 404, QueryChainInforError);
    auto passed = MiningCapPassed(*total);
    if (!passed) return WriteError(w, 404, QueryChainInforError);
    if (*passed) return WriteError(w, 404, types::MortgMinerHasFinish.Message());
    auto record = Ask(ctx, "custom/copyright/copyright/" + req.DataHash, "查询版权信息失败");
    if (!record) return WriteRecordFail(w, ctx, 404, QueryChainInforError);
    if (record->empty()) return WriteRecordFail(w, ctx, 404, DataHashNotExist);
    types::CopyrightInfor info;
    (void)ctx.Codec->UnmarshalJSON(*record, info);
    std::printf("版权详情为 %s\n", record->c_str());
    std::fflush(stdout);
    if (info.Status != 1) return WriteRecordFail(w, ctx, 404, DataHashStatusError);
    auto stageText = Ask(ctx, "custom/copyright/miningStage", "查询版权抵押比例失败");
    if (!stageText) return WriteError(w, 404, QueryChainInforError);
    auto stage = platform::gotext::ParseInt(*stageText);
    if (!stage) return WriteError(w, 404, QueryChainInforError);
    // A record without a price coin has nothing to mortgage against.
    if (info.Price.empty()) return WriteError(w, 400, DataHashPriceNotRight);
    const ft::Coin& price = info.Price[0];
    ft::Int mortgageAmount;
    try {
      mortgageAmount = price.Amount.Mul(ft::Int::NewInt(*stage));
    } catch (const platform::Panic&) {
      return WriteError(w, 400, DataHashPriceNotRight);  // beyond the coin range
    }
    if (req.BaseReq_.Fees.empty()) return WriteError(w, 400, FeeCannotEmpty);
    const ft::StandardCoin& fee = req.BaseReq_.Fees[0];
    auto feeAmount = ::util::decimal::NewDecimalFromString(fee.Amount);
    if (!feeAmount) return WriteError(w, 400, DecimalFromStringError);
    const ft::StandardCoin priceStand = ft::FormatCoin2Stand(price);
    const Decimal minFee = ::util::decimal::RequireFromString(priceStand.Amount)
                               .Mul(::util::decimal::New(*stage, 0))
                               .Mul(ChargeRateLow());
    if (feeAmount->Cmp(minFee) < 0) return WriteError(w, 400, FeeIsTooLess);
    // The fee is paid beside the mortgage in the network coin; another denomination cannot be
    // added to the mortgage amount.
    if (fee.Denom != "kqz") return WriteError(w, 400, ParseCoinError);
    ft::Coin needed;
    try {
      needed = ft::FormatStand2Coin(fee).Add(ft::NewCoin("kqz", mortgageAmount));
    } catch (const platform::Panic&) {
      return WriteError(w, 400, DecimalFromStringError);
    }
    if (auto [enough, text] = judgeBalance(ctx, req.MortageAccount, needed); !enough) return WriteError(w, 400, text);
    const auto now = platform::gotext::Time::Now(platform::gotext::Zone::CST());
    const int64_t createTime = now.UnixSeconds();
    const int dayOfMonth = now.Clock().day;
    const int64_t redeemTime = NextDay(platform::gotext::Time::Now(platform::gotext::Zone::CST()));
    std::string lower = req.DataHash;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto hashAccount = GetDataHashAccount(lower);
    if (!hashAccount) {
      Log()->Error("资源哈希创建账号失败", {"err", hashAccount.error().Text()});
      return WriteError(w, 400, DataHashFormatAccountError);
    }
    std::printf("datahash account %s\n", hashAccount->c_str());
    std::fflush(stdout);
    auto hashAddress = ft::AccAddressFromBech32(*hashAccount);
    if (!hashAddress) return WriteError(w, 400, ParseAccountError);
    auto msg = std::make_shared<types::MsgMortgage>();
    msg->DataHash = req.DataHash;
    msg->MortageAccount = *account;
    msg->Creator = info.Creator;
    msg->CopyrightPrice = info.Price;
    msg->CreateTime = std::to_string(createTime);
    msg->DayString = std::to_string(dayOfMonth);
    msg->MortgageAmount = ft::Coins{ft::NewCoin("kqz", mortgageAmount)};
    msg->DataHashAccount = *hashAddress;
    msg->OfferAccountShare = req.OfferAccountShare;
    msg->Fee = fee;
    if (auto v = msg->ValidateBasic(); !v) return WriteError(w, 400, v.error().Text());
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, wallet.error().Text());
    const std::string rowTime = chain::util::CurrentDateString();
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (out.answered || (!out.error && out.status != 200)) return;
    const bool accepted = out.Accepted();
    chain::db::blockchain::MortgForCopyright row;
    row.Txhash = out.hash;
    row.Account = req.MortageAccount;
    row.Token = price.Denom;
    row.CopyrightPrice = priceStand.Amount;
    row.DataHash = req.DataHash;
    row.CreateTime = rowTime;
    row.Errmsg = accepted ? std::string() : out.error.value_or("");
    row.CreateTimeStamp = createTime;
    row.RedeemTimeStamp = redeemTime;
    row.Status = accepted ? 0 : 2;
    row.CopyrightCreator = info.Creator.String();
    auto ins = InsertMortgageRequest(*s, row);
    if (!ins) {
      Log()->Error(accepted ? "发起版权抵押调用成功,保存信息失败" : "发起版权抵押调用失败,保存信息失败",
                   {"err", ins.error().Text()});
    }
    AnswerTx(w, ctx, out);
  };
}

Handler copyrightMortgage(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    auto answer = Ask(ctx, "custom/copyright/copyrightMortgageInfor", "查询版权抵押信息失败");
    if (!answer) return WriteError(w, 404, QueryChainInforError);
    types::MortgageAccountCopyright record;
    if (!ctx.Codec->UnmarshalJSON(*answer, record)) return WriteError(w, 400, QueryBonusStatusError);
    std::printf("抵押信息 %s\n长度 %zu\n", answer->c_str(), record.MortgageAccountArray.size());
    std::fflush(stdout);
    fr::PostProcessResponseBare(w, ctx, querySensitive{1, "", std::move(*answer)});
  };
}

Handler miningStage(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    QueryMortgStatus req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    auto price = ::util::decimal::NewDecimalFromString(req.CopyrightPrice);
    if (!price) {
      auto bz = ctx.Codec->MarshalJSON(mortgInfo{0, std::string(DataHashPriceNotRight), "", "", 0});
      return WriteError(w, 400, bz ? *bz : std::string(DataHashPriceNotRight));
    }
    auto stage = Ask(ctx, "custom/copyright/miningStage", "查询版权抵押信息失败");
    if (!stage) return WriteError(w, 404, QueryChainInforError);
    auto amount = Ask(ctx, "custom/copyright/mortgAmount", "查询抵押金额信息失败");
    if (!amount) return WriteError(w, 404, QueryChainInforError);
    auto total = ::util::decimal::NewDecimalFromString(*amount);
    if (!total) return WriteError(w, 404, QueryChainInforError);
    const int64_t status = MiningCap().Cmp(total->Add(*price)) < 0 ? 1 : 0;
    fr::PostProcessResponseBare(w, ctx, mortgInfo{1, "", *stage, *amount, status});
  };
}

Handler mortgAccount(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    PassThrough(w, ctx, "custom/copyright/mortgAccount/" + Var(r, "account"), "查询抵押账号列表信息失败",
                [](const std::string& answer) {
                  std::printf("抵押账号列表信息 %s\n", answer.c_str());
                  std::fflush(stdout);
                });
  };
}

Handler mortgAccountDay(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    PassThrough(w, ctx, "custom/copyright/mortgAccountDay/" + Var(r, "day"), "查询抵押账号信息失败",
                [](const std::string& answer) { Log()->Info("抵押账号信息", {"infor", answer}); });
  };
}

Handler mortgAmount(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    PassThrough(w, ctx, "custom/copyright/mortgAmount", "查询抵押金额信息失败",
                [](const std::string& answer) { Log()->Info("抵押抵押金额信息", {"infor", answer}); });
  };
}

Handler queryCopyrightMortgList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestListStruct req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    const auto [offset, count] = HistoryPage(req.Page, req.PageSize);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(SqlText(
        "select a.account,a.token,a.mortg_amount,a.mortg_award,a.copyright_price,a.dataHash,a.txhash,a.blocknum,"
        "a.errmsg,a.mortg_status,a.createTimeStamp,a.redeemTimeStamp,b.title as name from mortg_for_copyright a,"
        "copyright b on a.datahash = b.datahash and a.copyright_creator = b.creator where a.account = ?  "
        "order by a.uid desc limit ?,?",
        req.Account, offset, count));
    if (!rows) {
      Log()->Error("查询版权抵押列表失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    // The total counts the rows the pages list: the same join and filter, any status.
    auto total = Count(*s,
                       SqlText("select count(*) from mortg_for_copyright a,copyright b on a.datahash = b.datahash "
                               "and a.copyright_creator = b.creator where a.account = ?",
                               req.Account),
                       "查询版权列抵押表失败");
    if (!total) return WriteRecordFail(w, ctx, 400, DbError);
    WriteRecordOK(w, ctx, std::move(*rows), *total);
  };
}

Handler queryMortgRedeemList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    redeemListStruct req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Txhash.empty()) return WriteRecordFail(w, ctx, 400, TxhashEmpty);
    auto escrow = GetTxHashAccount(req.Txhash);
    if (!escrow) return WriteRecordFail(w, ctx, 400, ParseAccountError);
    const auto [offset, count] = HistoryPage(req.Page, req.PageSize);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("select mortg_account,redeem_account,token,mortg_amount,mortg_redeem,createTimeStamp  from "
                "mortg_redeem where mortg_account = ?  order by uid desc limit ?,?",
                *escrow, offset, count));
    if (!rows) {
      Log()->Error("查询版权抵押赎回列表失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    auto total = Count(*s, SqlText("select count(*) from mortg_redeem where mortg_account = ?", *escrow),
                       "查询版权列抵押赎回列表失败");
    if (!total) return WriteRecordFail(w, ctx, 400, DbError);
    WriteRecordOK(w, ctx, std::move(*rows), *total);
  };
}

}  // namespace chain::node::client::rest
