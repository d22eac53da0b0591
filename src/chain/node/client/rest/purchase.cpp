// Buying a resource, the split of its price, and taking a resource off the chain.
#include "chain/node/client/rest/purchase.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "chain/db/blockchain/replay.h"
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/types/msgs.h"
#include "chain/node/types/records.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;
namespace ft = framework::types;

namespace {

struct downBonusCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, Downer, DataAccount;
  types::Wallet Wallet_;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = downBonusCopyrightReq;
    return a::Fields("rest.downBonusCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "downer", &R::Downer),
                     a::Field(4, "data_account", &R::DataAccount), a::Field(5, "wallet", &R::Wallet_));
  }
};

struct downCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, Coin, Downer;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = downCopyrightReq;
    return a::Fields("rest.downCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "coin", &R::Coin),
                     a::Field(4, "downer", &R::Downer));
  }
};

struct bonusCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, Coin, Creator, Downer, DataAccount;
  types::Wallet Wallet_;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = bonusCopyrightReq;
    return a::Fields("rest.bonusCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "coin", &R::Coin),
                     a::Field(4, "creator", &R::Creator), a::Field(5, "downer", &R::Downer),
                     a::Field(6, "data_account", &R::DataAccount), a::Field(7, "wallet", &R::Wallet_));
  }
};

struct deleteCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, Coin, Creator;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = deleteCopyrightReq;
    return a::Fields("rest.deleteCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "coin", &R::Coin),
                     a::Field(4, "creator", &R::Creator));
  }
};

// The delete fee in base units: 10 standard units.
constexpr std::string_view kDeleteFeeBaseUnits = "10000000";

// The escrow account of a resource: the keyless account of its lower-cased data hash, so that
// hashes differing only in letter case share it. Fails with the text to answer, after logging
// `makeLog` or `parseLog` (when not empty) for the step that failed.
platform::Result<ft::AccAddress> EscrowAccount(std::string_view dataHash, std::string_view makeLog,
                                               std::string_view parseLog) {
  std::string lower(dataHash);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto text = GetDataHashAccount(lower);
  if (!text) {
    if (!makeLog.empty()) Log()->Error(makeLog, {"err", text.error().Text()});
    return platform::Err(std::string(DataHashFormatAccountError));
  }
  auto addr = ft::AccAddressFromBech32(*text);
  if (!addr) {
    if (!parseLog.empty()) Log()->Error(parseLog, {"err", addr.error().Text()});
    return platform::Err(std::string(ParseAccountError));
  }
  return *addr;
}

// The buyer has bought the resource already: the refusal to answer, or nothing.
std::optional<std::string> BoughtAlready(const Services& s, std::string_view dataHash, std::string_view downer) {
  auto bought = queryBuyInforByDataHash(s, dataHash, downer);
  if (!bought) {
    Log()->Error("查询账号是否下载过当前资源失败", {"err", bought.error().Text()});
    return std::string(DbError);
  }
  if (*bought) return std::string(HasPayedForDatahash);
  return std::nullopt;
}

// A pending trade row of the purchase endpoint.
platform::Result<void> InsertTradeRow(const Services& s, const std::string& txhash, const std::string& facc,
                                      const std::string& tacc, const std::string& token, const std::string& amount,
                                      std::string_view tradeType) {
  chain::db::blockchain::TradeInfor row;
  row.Txhash = txhash;
  row.Facc = facc;
  row.Tacc = tacc;
  row.Token = token;
  row.Amount = amount;
  row.Time = chain::util::CurrentDateString();
  row.CreateTimeStamp = NowUnix();
  row.TradeType = std::string(tradeType);
  return InsertTradeRequest(s, row);
}

}  // namespace

std::filesystem::path TradeAccountsFile(const std::filesystem::path& dataDir) {
  return dataDir / "config" / "trade_accounts.json";
}

platform::Result<ShareList> ParseShareList(std::string_view list, bool parseAccounts) {
  static const auto* kWhole = new auto(::util::decimal::RequireFromString("1000"));
  ShareList out;
  ::util::decimal::Decimal sum;
  size_t start = 0;
  while (true) {
    const size_t end = list.find('-', start);
    const std::string_view entry = list.substr(start, end == std::string_view::npos ? end : end - start);
    const size_t colon = entry.find(':');
    if (parseAccounts) {
      auto account = ft::AccAddressFromBech32(entry.substr(0, colon));
      if (!account) return platform::Err(std::string(ParseAccountError));
      out.accounts.push_back(std::move(*account));
    }
    // An entry without a second part has no share: the list cannot add up.
    if (colon == std::string_view::npos) return platform::Err(std::string(AcountRateError));
    const std::string_view rest = entry.substr(colon + 1);
    auto share = ::util::decimal::NewDecimalFromString(rest.substr(0, rest.find(':')));
    if (!share) return platform::Err(std::string(DecimalFromStringError));
    // A share of absurd magnitude (such as 1e999999) cannot be added exactly; such a list cannot
    // add up to 1000 either.
    try {
      sum = sum.Add(*share);
    } catch (const platform::Panic&) {
      return platform::Err(std::string(AcountRateError));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  try {
    if (sum.Cmp(*kWhole) != 0) return platform::Err(std::string(AcountRateError));
  } catch (const platform::Panic&) {
    return platform::Err(std::string(AcountRateError));
  }
  return out;
}

platform::Result<bool> queryDeleteByDatahash(const Services& s, std::string_view dataHash) {
  return CountAtLeastOne(s.dbs.ReadBl(), SqlText("select count(*) from copyright where datahash=? and status = 3", dataHash),
                         false, "依据datahash查询版权删除信息获取id失败");
}

platform::http::Handler downAndBonusCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    downBonusCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto downer = ParseAccount(req.Downer);
    if (!downer) {
      Log()->Error("下载者格式化失败", {"err", downer.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto record = ctx.Query("custom/copyright/copyright/" + req.DataHash);
    if (!record) {
      Log()->Error("查询版权信息失败", {"err", record.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    if (auto refusal = BoughtAlready(*s, req.DataHash, req.Downer)) return WriteError(w, 400, *refusal);
    // A record that does not decode counts as the empty one, which is not on chain.
    types::CopyrightInfor info;
    if (!ctx.Codec->UnmarshalJSON(std::string(record->value.begin(), record->value.end()), info)) info = {};
    if (info.Status != 1) return WriteError(w, 404, HasDeleted);
    if (auto shares = ParseShareList(req.DataAccount, false); !shares) return WriteError(w, 400, shares.error().Text());
    // A record without a price cannot be bought.
    if (info.Price.empty()) return WriteError(w, 400, DataHashPriceNotRight);
    if (auto [enough, text] = judgeBalance(ctx, req.Downer, info.Price[0]); !enough) return WriteError(w, 400, text);
    auto escrow = EscrowAccount(req.DataHash, "", "资源hash格式为账号失败");
    if (!escrow) return WriteError(w, 400, escrow.error().Text());
    auto msg = std::make_shared<types::MsgCopyrightDownAndBonus>();
    msg->DataHash = req.DataHash;
    msg->Downer = *downer;
    msg->HashAccount = *escrow;
    msg->OfferAccountShare = req.DataAccount;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, req.Wallet_.FromName,
                                              req.Wallet_.Passphrase);
    AnswerTx(w, ctx, out);
  };
}

platform::http::Handler downCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    downCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto downer = ParseAccount(req.Downer);
    if (!downer) {
      Log()->Error("下载账号格式化失败", {"err", downer.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto escrow = EscrowAccount(req.DataHash, "资源哈希创建账号失败", "hash值生成hash账号失败");
    if (!escrow) return WriteError(w, 400, escrow.error().Text());
    auto bid = ft::ParseCoins(req.Coin);
    if (!bid) {
      Log()->Error("格式化币失败", {"err", bid.error().Text()});
      return WriteError(w, 400, ParseCoinError);
    }
    if (auto refusal = BoughtAlready(*s, req.DataHash, req.Downer)) return WriteError(w, 400, *refusal);
    auto creator = queryCopyrightByDataHashAndAccount(*s, req.DataHash, req.Downer);
    if (!creator) {
      Log()->Error("查询账号是否是版权方失败", {"err", creator.error().Text()});
      return WriteError(w, 400, DbError);
    }
    // The creator cannot buy its own resource; the answer is the one for a second purchase.
    if (*creator) return WriteError(w, 400, HasPayedForDatahash);
    // A bid without a coin offers nothing.
    if (bid->empty()) return WriteError(w, 400, ParseCoinError);
    if (auto [enough, text] = judgeBalance(ctx, req.Downer, (*bid)[0]); !enough) return WriteError(w, 400, text);
    auto msg = std::make_shared<types::MsgCopyrightDown>();
    msg->DataHash = req.DataHash;
    msg->Bid = *bid;
    msg->Downer = *downer;
    msg->DataHashAccount = *escrow;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    const auto stand = ft::FormatCoins2Stands(*bid);
    if (out.Accepted()) {
      if (auto ins = InsertTradeRow(*s, out.hash, req.Downer, escrow->String(), stand[0].Denom, stand[0].Amount, "down");
          !ins) {
        Log()->Error("写入交易记录失败", {"err", ins.error().Text()});
      }
    }
    AnswerTx(w, ctx, out);
  };
}

platform::http::Handler bonusCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    bonusCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto downer = ParseAccount(req.Downer);
    if (!downer) return WriteError(w, 400, ParseAccountError);
    auto creator = ParseAccount(req.Creator);
    if (!creator) return WriteError(w, 400, ParseAccountError);
    auto price = ft::ParseCoin(req.Coin);
    if (!price) return WriteError(w, 400, ParseCoinError);
    auto onChain = queryCopyrightByDataHash(*s, req.DataHash);
    if (!onChain) {
      Log()->Error("查询版权信息失败", {"err", onChain.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (!*onChain) return WriteError(w, 400, DataHashNotExist);
    auto shares = ParseShareList(req.DataAccount, true);
    if (!shares) return WriteError(w, 400, shares.error().Text());
    auto escrow = EscrowAccount(req.DataHash, "", "资源hash格式为账号失败");
    if (!escrow) return WriteError(w, 400, escrow.error().Text());
    auto msg = std::make_shared<types::MsgCopyrightBonus>();
    msg->DataHash = req.DataHash;
    msg->Price = *price;
    msg->Downer = *downer;
    msg->Creator = *creator;
    msg->DataAccounts = shares->accounts;
    msg->HashAccount = *escrow;
    msg->OfferAccountShare = req.DataAccount;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    // The chain's message router has no case for this message: a transaction carrying it would
    // pass the broadcast, fail in its block and cost its fee. It is refused here with the
    // chain's own text, before anything is signed, claimed, broadcast or stored.
    WriteError(w, 400, "Unrecognized copyright Msg type: " + msg->Type());
  };
}

platform::http::Handler bonusCopyrightStatus(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string hash = Var(r, "datahash");
    const std::string address = Var(r, "address");
    auto answer = ctx.Query("custom/copyright/copyrightBonusExtrainfor/" + hash + "/" + address);
    if (!answer) {
      Log()->Error("查询账号与资源的分红关系失败", {"err", answer.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    types::CopyrightExtrainfor extra;
    if (!ctx.Codec->UnmarshalJSON(std::string(answer->value.begin(), answer->value.end()), extra)) {
      return WriteError(w, 400, QueryBonusStatusError);
    }
    std::string data = "finished";
    if (extra.BonusStatus.empty()) {
      data = "none";
    } else if (extra.BonusStatus == "0") {
      data = "unfinish";
    }
    // {status, message, data}: the record without total.
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{1, "", std::move(data)});
  };
}

platform::http::Handler deleteCopyright(CLIContext ctx, ServicesPtr s) {
  // The counterparty of the pending row: the network's system trade account, the same setting
  // the index replay writes. The node refuses to start on an unreadable file, so a failure here
  // only happens when the file changed since; the row then names no counterparty.
  std::string tradeAccount;
  if (auto settings = chain::db::blockchain::LoadReplaySettings(TradeAccountsFile(ctx.HomeDir))) {
    tradeAccount = settings->SystemTradeAccount;
  } else {
    Log()->Error("读取系统交易账号失败", {"err", settings.error().Text()});
  }
  return [ctx, s, tradeAccount](Request& r, ResponseWriter& w) {
    deleteCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto creator = ParseAccount(req.Creator);
    if (!creator) {
      Log()->Error("删除资源格式化账号失败", {"err", creator.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto owns = queryCopyrightByDataHashAndAccount(*s, req.DataHash, req.Creator);
    if (!owns) {
      Log()->Error("查询账号是否是版权方失败", {"err", owns.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (!*owns) return WriteError(w, 400, DataHashNoRightToDelete);
    auto fee = ft::ParseCoins(req.Coin);
    if (!fee) return WriteError(w, 400, ParseCoinError);
    if (fee->empty() || (*fee)[0].Amount.String() != kDeleteFeeBaseUnits) return WriteError(w, 400, DeleteFeeError);
    if (auto [enough, text] = judgeBalance(ctx, req.Creator, (*fee)[0]); !enough) return WriteError(w, 400, text);
    auto deleted = queryDeleteByDatahash(*s, req.DataHash);
    if (!deleted) {
      Log()->Error("查询版权是否删除失败", {"err", deleted.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*deleted) return WriteError(w, 400, HasDeleted);
    // Whatever the request names, the transaction pays 10 standard units.
    req.BaseReq_.Fees = ft::StandardCoins{ft::StandardCoin{"kqz", "10"}};
    auto msg = std::make_shared<types::MsgCopyrightDelete>();
    msg->DataHash = req.DataHash;
    msg->Price = *fee;
    msg->Creator = *creator;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    const auto stand = ft::FormatCoins2Stands(*fee);
    if (out.Accepted()) {
      chain::db::blockchain::TradeInfor row;
      row.Txhash = out.hash;
      row.Facc = req.Creator;
      row.Tacc = tradeAccount;
      row.Token = stand[0].Denom;
      row.Time = chain::util::CurrentDateString();
      row.CreateTimeStamp = NowUnix();
      row.TradeType = "delete";
      row.Fee = stand[0].Amount;
      auto ins = InsertTradeRequest(*s, row);
      if (!ins) Log()->Error("版权删除入库失败", {"err", ins.error().Text()});
    }
    AnswerTx(w, ctx, out);
  };
}

}  // namespace chain::node::client::rest
