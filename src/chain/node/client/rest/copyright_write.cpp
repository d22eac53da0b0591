// Registration and editing of copyrights, and the origin-hash check that goes with them.
#include <nlohmann/json.hpp>

#include "chain/db/blockchain/queries.h"
#include "chain/db/client/classify.h"
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/handler.h"
#include "chain/node/types/msgs.h"
#include "chain/sensitive/sensitive.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;
namespace ft = framework::types;

namespace {

struct createCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, PreHash, ResourceType, Coin, Creator, Name;
  types::Files Files_;
  int64_t Size = 0, CreateTime = 0;
  std::string Password, ChargeRate;
  int64_t FinishTime = 0, PublishTime = 0;
  std::string Author, OriginDataHash;
  int64_t ClassifyUid = 0;
  std::string Ext, PublishPrice;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = createCopyrightReq;
    return a::Fields("rest.createCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "pre_hash", &R::PreHash),
                     a::Field(4, "resource_type", &R::ResourceType), a::Field(5, "coin", &R::Coin),
                     a::Field(6, "creator", &R::Creator), a::Field(7, "name", &R::Name),
                     a::Field(8, "files", &R::Files_), a::Field(9, "size", &R::Size),
                     a::Field(10, "create_time", &R::CreateTime), a::Field(11, "password", &R::Password),
                     a::Field(12, "charge_rate", &R::ChargeRate), a::Field(13, "finish_time", &R::FinishTime),
                     a::Field(14, "publish_time", &R::PublishTime), a::Field(15, "author", &R::Author),
                     a::Field(16, "origin_data_hash", &R::OriginDataHash), a::Field(17, "classify_uid", &R::ClassifyUid),
                     a::Field(18, "ext", &R::Ext), a::Field(19, "publish_price", &R::PublishPrice));
  }
};

struct editorCopyrightReq {
  BaseReq BaseReq_;
  std::string DataHash, Coin, Creator, Name, ChargeRate;
  int64_t FinishTime = 0, PublishTime = 0;
  std::string Author;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = editorCopyrightReq;
    return a::Fields("rest.editorCopyrightReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "data_hash", &R::DataHash), a::Field(3, "coin", &R::Coin),
                     a::Field(4, "creator", &R::Creator), a::Field(5, "name", &R::Name),
                     a::Field(6, "charge_rate", &R::ChargeRate), a::Field(7, "finish_time", &R::FinishTime),
                     a::Field(8, "publish_time", &R::PublishTime), a::Field(9, "author", &R::Author));
  }
};

// The first coin's denomination and amount in standard form ("" and "" for none).
std::pair<std::string, std::string> TokenAndPrice(const ft::Coins& coins) {
  auto stands = ft::FormatCoins2Stands(coins);
  if (stands.empty()) return {"", ""};
  return {stands[0].Denom, stands[0].Amount};
}

bool Sensitive(std::string_view text) { return chain::sensitive::SystemSensitiveAnalyse(text) == 1; }

}  // namespace

Handler createCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    createCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto creator = ParseAccount(req.Creator);
    if (!creator) {
      Log()->Error("格式化账号错误", {"err", creator.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto price = ft::ParseCoins(req.Coin);
    if (!price) {
      Log()->Error("币格式化错误", {"err", price.error().Text()});
      return WriteError(w, 400, ParseCoinError);
    }
    auto publishPrice = ft::ParseCoins(req.PublishPrice);
    if (!publishPrice) {
      Log()->Error("发布金额格式化错误", {"err", publishPrice.error().Text()});
      return WriteError(w, 400, ParseCoinError);
    }
    for (const auto* text : {&req.Coin, &req.PublishPrice}) {
      if (auto refusal = CheckPrice(*text); !refusal.empty()) return WriteError(w, 400, refusal);
    }
    // The index keeps the type in an integer column and every read of the row decodes it as
    // one: a type that is no number would make the resource unreadable for good.
    if (!types::IsDecimalResourceType(req.ResourceType)) {
      Log()->Error("资源类型格式化错误", {"resource_type", req.ResourceType});
      return WriteError(w, 400, DecimalFromStringError);
    }
    // The publish price as one coin (zero amounts included, which a coin list drops).
    auto publishCoin = ft::ParseCoin(req.PublishPrice);
    if (!publishCoin) return WriteError(w, 400, ParseCoinError);
    if (auto [enough, text] = judgeBalance(ctx, req.Creator, *publishCoin); !enough) return WriteError(w, 400, text);
    if (req.Password.size() != 64) return WriteError(w, 400, PasswordGroupError);
    if (req.DataHash.empty()) return WriteError(w, 400, DataHashEmpty);
    bool flagged = Sensitive(req.Name);
    if (!flagged && req.Files_.Size > 0) {
      flagged = Sensitive(req.Files_.Name);
      for (size_t i = 0; !flagged && i < req.Files_.Content.size(); ++i) flagged = Sensitive(req.Files_.Content[i].Name);
    }
    if (flagged) return WriteError(w, 400, SensitiveJudgeError);
    if (req.OriginDataHash.empty()) return WriteError(w, 400, OriginDataHashEmpty);
    if (req.ClassifyUid < 0) return WriteError(w, 400, ClassifyIdInvalid);
    {
      // The read connection goes back to the pool before the chain queries below, which wait for
      // the application; held across them, a busy block starves the pool for other requests.
      auto bl = s->dbs.ReadBl();
      if (!bl) {
        Log()->Error("依据原始hash查询版权信息失败", {"err", bl.error().Text()});
        return WriteError(w, 404, DbError);
      }
      if (auto origin = chain::db::blockchain::QueryCopyrightByOriginDataHash(**bl, req.OriginDataHash)) {
        if (origin->Uid > 0 && origin->Status == 1) return WriteError(w, 400, OriginDataHashExist);
      } else if (!chain::db::blockchain::IsNoRowFound(origin.error())) {
        Log()->Error("依据原始hash查询版权信息失败", {"err", origin.error().Text()});
        return WriteError(w, 404, DbError);
      }
    }
    if (req.Author.empty()) return WriteError(w, 400, AuthorCanNotEmpty);
    if (Sensitive(req.Author)) return WriteError(w, 400, SensitiveJudgeError);
    if (req.ChargeRate.empty()) return WriteError(w, 400, ChargeRateEmpty);
    auto rate = ::util::decimal::NewDecimalFromString(req.ChargeRate);
    if (!rate) {
      Log()->Error("数字转化异常", {"err", rate.error().Text()});
      return WriteError(w, 400, DecimalFromStringError);
    }
    if (rate->Cmp(ChargeRateLow()) < 0) return WriteError(w, 400, ChargeRateTooSmall);
    if (rate->Cmp(ChargeRateHigh()) > 0) return WriteError(w, 400, ChargeRateTooHigh);
    auto published = queryCopyrightByDataHash(*s, req.DataHash);
    if (!published) {
      Log()->Error("查询版权信息失败", {"err", published.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*published) return WriteError(w, 400, DataHashPublished);
    auto bind = ctx.Query("custom/copyright/bindinfo/" + req.Creator);
    if (!bind) {
      Log()->Error("查询链上账号绑定信息失败", {"err", bind.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    auto bj = nlohmann::json::parse(std::string(bind->value.begin(), bind->value.end()), nullptr, false);
    if (bj.is_discarded() || !bj.is_object() || (bj.contains("id") && !bj["id"].is_string() && !bj["id"].is_null())) {
      Log()->Error("序列化为对象失败");
      return WriteError(w, 400, FormatRelationError);
    }
    if (!bj.contains("id") || !bj["id"].is_string() || bj["id"].get<std::string>().empty()) {
      return WriteError(w, 400, NoRelationShip);
    }
    const std::string ip = OuterIP(*s);
    std::printf("IP地址为 %s\n", ip.c_str());
    std::fflush(stdout);
    auto msg = std::make_shared<types::MsgCreateCopyright>(types::NewMsgCreateCopyright(
        req.DataHash, req.ResourceType, req.PreHash, req.Name, req.Password, *price, *publishPrice, *creator, req.Size,
        req.FinishTime, req.PublishTime, req.Files_, req.ChargeRate, ip, "0", req.Author, req.OriginDataHash, req.Ext,
        NowUnix()));
    if (auto v = msg->ValidateBasic(); !v) {
      Log()->Error("上链结构封装验证失败", {"err", v.error().Text()});
      return WriteError(w, 400, ChainStructInvalidError);
    }
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (!out.Accepted()) return AnswerTx(w, ctx, out);
    auto [token, priceText] = TokenAndPrice(msg->Price);
    const int64_t now = NowUnix();
    auto ins = s->dbs.Raw().ExecSql(SqlText(
        "INSERT INTO copyright (datahash, creator, prehash, resourceType, token, price, status, title, files, size, "
        "password, txhash, createTimeInt, createTime, chargeRate, createTimeStamp, finish_time, publish_time, author, "
        "origin_datahash, ext) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        req.DataHash, req.Creator, req.PreHash, req.ResourceType, token, priceText, req.Name, FilesJSON(msg->Files_).value_or(""),
        req.Size, req.Password, out.hash, req.CreateTime, chain::util::CurrentDateString(), req.ChargeRate, now,
        req.FinishTime, req.PublishTime, req.Author, req.OriginDataHash, req.Ext));
    if (!ins) {
      Log()->Error("新增版权入库失败", {"err", ins.error().Text()});
    } else if (req.ClassifyUid != 0) {
      if (auto* cl = Cl(*s)) {
        (void)chain::db::client::MoveCopyright(*cl, req.ClassifyUid, 0, ins->last_insert_id, req.Creator, 0, now);
      }
    }
    AnswerTx(w, ctx, out);
  };
}

Handler editorCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    editorCopyrightReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto creator = ParseAccount(req.Creator);
    if (!creator) {
      Log()->Error("格式化账号失败", {"err", creator.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto price = ft::ParseCoins(req.Coin);
    if (!price) return WriteError(w, 400, ParseCoinError);
    if (auto refusal = CheckPrice(req.Coin); !refusal.empty()) return WriteError(w, 400, refusal);
    if (Sensitive(req.Name)) return WriteError(w, 400, SensitiveJudgeError);
    if (req.Author.empty()) return WriteError(w, 400, AuthorCanNotEmpty);
    if (Sensitive(req.Author)) return WriteError(w, 400, SensitiveJudgeError);
    if (req.ChargeRate.empty()) return WriteError(w, 400, ChargeRateEmpty);
    // A text that is no number reads as zero here, so it is refused as too small.
    auto rate = ::util::decimal::NewDecimalFromString(req.ChargeRate).value_or(::util::decimal::Decimal());
    if (rate.Cmp(ChargeRateLow()) < 0) return WriteError(w, 400, ChargeRateTooSmall);
    if (rate.Cmp(ChargeRateHigh()) > 0) return WriteError(w, 400, ChargeRateTooHigh);
    auto owns = queryCopyrightByDataHashAndAccount(*s, req.DataHash, req.Creator);
    if (!owns) {
      Log()->Error("查询版权信息失败", {"err", owns.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (!*owns) return WriteError(w, 400, DataHashNoRight);
    auto msg = std::make_shared<types::MsgEditorCopyright>();
    msg->DataHash = req.DataHash;
    msg->Price = *price;
    msg->Creator = *creator;
    msg->Name = req.Name;
    msg->ChargeRate = req.ChargeRate;
    msg->Ip = OuterIP(*s);
    msg->Fee = "0";
    msg->FinishTime = req.FinishTime;
    msg->PublishTime = req.PublishTime;
    msg->Author = req.Author;
    if (auto v = msg->ValidateBasic(); !v) {
      Log()->Error("版权修改上链请求验证失败", {"err", v.error().Text()});
      return WriteError(w, 400, ChainStructInvalidError);
    }
    auto wallet = ReadWallet(body);
    if (!wallet) {
      Log()->Error("格式化失败");
      return WriteError(w, 400, UnmarshalError);
    }
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (!out.Accepted()) return AnswerTx(w, ctx, out);
    auto [token, priceText] = TokenAndPrice(msg->Price);
    auto ins = s->dbs.Raw().ExecSql(SqlText(
        "INSERT INTO copyright (datahash, creator, token, price, status, title, txhash, createTime, chargeRate, "
        "createTimeStamp, remark, finish_time, publish_time, author) "
        "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, 'editor', ?, ?, ?)",
        req.DataHash, req.Creator, token, priceText, req.Name, out.hash, chain::util::CurrentDateString(),
        req.ChargeRate, NowUnix(), req.FinishTime, req.PublishTime, req.Author));
    if (!ins) Log()->Error("修改版权入库失败", {"err", ins.error().Text()});
    AnswerTx(w, ctx, out);
  };
}

Handler queryCopyrightOriginHash(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    queryResponse rec;
    auto bl = s->dbs.ReadBl();
    if (!bl) {
      rec.Message = std::string(DbError);
    } else if (auto origin = chain::db::blockchain::QueryCopyrightByOriginDataHash(**bl, Var(r, "datahash"))) {
      if (origin->Uid > 0 && origin->Status == 1) {
        rec.Status = 1;
        rec.Message = std::string(OriginDataHashExist);
      }
    } else if (!chain::db::blockchain::IsNoRowFound(origin.error())) {
      Log()->Error("依据原始hash查询版权信息失败", {"err", origin.error().Text()});
      rec.Message = std::string(DbError);
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, rec);
  };
}

}  // namespace chain::node::client::rest
