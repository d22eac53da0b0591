// Filing, answering and voting on complaints, the voter's weight, and the complainant's look-up
// of the publisher's recorded address.
#include "chain/node/client/rest/complain.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/db.h"
#include "chain/node/chain_node.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/keeper/keeper.h"
#include "chain/node/types/msgs.h"
#include "chain/node/types/records.h"
#include "chain/util/complain_id.h"
#include "chain/util/times.h"
#include "framework/client/flags/flags.h"
#include "framework/types/stand_coin.h"
#include "framework/types/stand_coins_checked.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/querier.h"
#include "platform/gotext/strconv.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;
namespace ft = framework::types;
namespace fr = framework::types::rest;
namespace bc = chain::db::blockchain;

namespace {

struct requestCopyrightComplain {
  BaseReq BaseReq_;
  std::string DataHash, Author, Productor, LegalNumber, LegalTime, ComplainInfor, ComplainAccount, AccuseAccount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightComplain;
    return a::Fields("rest.requestCopyrightComplain", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "datahash", &R::DataHash), a::Field(3, "author", &R::Author),
                     a::Field(4, "productor", &R::Productor), a::Field(5, "legalNumber", &R::LegalNumber),
                     a::Field(6, "legalTime", &R::LegalTime), a::Field(7, "complainInfor", &R::ComplainInfor),
                     a::Field(8, "complainAccount", &R::ComplainAccount),
                     a::Field(9, "accuseAccount", &R::AccuseAccount));
  }
};

struct requestCopyrightComplainResponse {
  BaseReq BaseReq_;
  std::string DataHash, Status, AccuseInfor, AccuseAccount, ComplainId;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightComplainResponse;
    return a::Fields("rest.requestCopyrightComplainResponse", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "datahash", &R::DataHash), a::Field(3, "status", &R::Status),
                     a::Field(4, "accuseInfor", &R::AccuseInfor), a::Field(5, "accuseAccount", &R::AccuseAccount),
                     a::Field(6, "complainId", &R::ComplainId));
  }
};

struct requestCopyrightComplainVote {
  BaseReq BaseReq_;
  std::string VoteStatus, VoteAccount, ComplainId;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightComplainVote;
    return a::Fields("rest.requestCopyrightComplainVote", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "voteStatus", &R::VoteStatus), a::Field(3, "voteAccount", &R::VoteAccount),
                     a::Field(4, "complainId", &R::ComplainId));
  }
};

struct requestCopyrightComplainResultIp {
  BaseReq BaseReq_;
  std::string ComplainAccount, ComplainId, DataHash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightComplainResultIp;
    return a::Fields("rest.requestCopyrightComplainResultIp", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "complain_account", &R::ComplainAccount), a::Field(3, "complainId", &R::ComplainId),
                     a::Field(4, "datahash", &R::DataHash));
  }
};

// A repeated vote of one account waits this long after its earlier pending or failed one.
constexpr int64_t kVoteRepeatSeconds = 600;

// Steps 1 and 2 of reading a transaction request only: the body kept, decoded as Amino JSON; the
// base request is used as sent.
template <class T>
bool ReadUncheckedTxRequest(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, std::string& body) {
  return ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); });
}

std::string Text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  // The integer parser's own rules: leading zeros keep a long text a number, so the length is no
  // bound; the parse reads each byte once and stops at the first that cannot belong to a number.
  auto v = platform::gotext::ParseInt(text, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

platform::Result<ft::Dec> JudgeDelegator(const CLIContext& ctx, std::string_view consAddr, const ft::AccAddress& voter) {
  namespace st = framework::x::staking::types;
  auto cons = ft::ConsAddressFromBech32(consAddr);
  if (!cons) {
    Log()->Error("验证器共识地址格式化失败", {"err", cons.error().Text()});
    return std::unexpected(cons.error());
  }
  auto params = ctx.Codec->MarshalJSON(st::QueryDelegatorByConsAddrParams{voter, *cons});
  if (!params) {
    Log()->Error("格式化失败", {"err", params.error().Text()});
    return platform::Err(std::string(MarshalError));
  }
  auto res = ctx.QueryWithData(std::string("custom/staking/") + st::QueryDelegationByConsAddress,
                               platform::ToBytes(*params));
  if (!res) {
    // No delegation to this node's validator: no weight, and no failure.
    if (res.error().Text().find("no delegation for (address, validator) tuple") != std::string::npos) {
      return ft::Dec::ZeroDec();
    }
    Log()->Error("查询链上数据失败", {"err", res.error().Text()});
    return platform::Err(std::string(QueryChainInforError));
  }
  st::DelegationResponse d;
  if (!d.UnmarshalJSON(Text(res->value))) return platform::Err(std::string(MarshalError));
  auto shares = ft::Dec::NewStandDec(d.Delegation.Shares);
  if (!shares) return platform::Err(std::string(MarshalError));
  if (!shares->IsPositive()) return ft::Dec::ZeroDec();
  return *shares;
}

Handler copyrightComplainHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCopyrightComplain req;
    std::string body;
    if (!ReadUncheckedTxRequest(w, r, ctx, req, body)) return;
    const std::pair<const std::string*, std::string_view> required[] = {
        {&req.DataHash, DataHashEmpty},         {&req.Author, AuthorEmpty},
        {&req.Productor, ProductorEmpty},       {&req.LegalNumber, LegalNUmberEmpty},
        {&req.LegalTime, LegalTimeEmpty},       {&req.ComplainInfor, ComplainInforEmpty},
        {&req.ComplainAccount, ComplainAccountEmpty}, {&req.AccuseAccount, AccountEmpty},
    };
    for (const auto& [member, text] : required) {
      if (member->empty()) return WriteRecordFail(w, ctx, 400, text);
    }
    if (req.ComplainAccount == req.AccuseAccount) return WriteRecordFail(w, ctx, 400, ComplainError);
    auto complainant = ParseAccount(req.ComplainAccount);
    if (!complainant) return WriteError(w, 400, ParseAccountError);
    // The deposit is the resource's publish price; a resource without an on-chain row has none.
    std::string publishPrice;
    if (auto bl = s->dbs.ReadBl()) {
      if (auto row = bc::QueryCopyrightByDataHash(**bl, req.DataHash)) publishPrice = row->PublishPrice;
    }
    auto deposit = ft::ParseCoins(publishPrice + "kqz");
    if (!deposit || deposit->empty()) {
      Log()->Error("币格式化错误", {"err", deposit ? std::string("zero deposit") : deposit.error().Text()});
      return WriteError(w, 400, ParseCoinError);
    }
    if (auto [enough, text] = judgeBalance(ctx, req.ComplainAccount, (*deposit)[0]); !enough) {
      return WriteError(w, 400, text);
    }
    auto bind = ctx.Query("custom/copyright/bindinfo/" + req.BaseReq_.From);
    if (!bind) {
      Log()->Error("查询链上账号绑定信息失败", {"err", bind.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    types::AccountBind binding;
    if (auto d = ctx.Codec->UnmarshalJSON(Text(bind->value), binding); !d) {
      Log()->Error("序列化为对象失败", {"err", d.error().Text()});
      return WriteError(w, 400, FormatRelationError);
    }
    if (binding.Id.empty()) return WriteError(w, 400, NoRelationShip);
    auto open = s->dbs.ReadRaw().QuerySqlRaw(
        SqlText("select count(*) from copyright_complain where complainHash=? and (complainStatus = 0 or "
                "complainStatus = 4) and status =1",
                req.DataHash));
    if (!open && !chain::db::IsNoRows(open.error())) {
      Log()->Error("查询本地申诉信息失败", {"err", open.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    if (open && IntOf((*open)[0]).value_or(0) > 0) return WriteRecordFail(w, ctx, 400, DataHashComplain);
    auto accused = ParseAccount(req.AccuseAccount);
    if (!accused) return WriteError(w, 400, ParseAccountError);
    auto msg = std::make_shared<types::MsgCopyrightComplain>();
    msg->DataHash = req.DataHash;
    msg->Author = req.Author;
    msg->Productor = req.Productor;
    msg->LegalNumber = req.LegalNumber;
    msg->LegalTime = req.LegalTime;
    msg->ComplainInfor = req.ComplainInfor;
    msg->ComplainAccount = *complainant;
    msg->AccuseAccount = *accused;
    msg->ComplainId = chain::util::CreateComplainId(req.ComplainAccount);
    msg->ComplainTime = std::to_string(NowUnix());
    if (auto v = msg->ValidateBasic(); !v) {
      Log()->Error("版权申诉上链求情结构体验证失败", {"err", v.error().Text()});
      return WriteError(w, 400, ChainStructInvalidError);
    }
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (out.Accepted()) {
      const int64_t now = NowUnix();
      auto ins = s->dbs.Raw().ExecSql(SqlText(
          "insert into copyright_complain(txhash,complainId,author,productor,legalNumber,legalTime,complainAddress,"
          "complainTime,complainInfo,complainHash,complainStatus,accusedAddress,accusedStatus,status,errmsg,createTime,"
          "createTimeStamp,copyright_address) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          out.hash, msg->ComplainId, req.Author, req.Productor, req.LegalNumber, req.LegalTime, req.ComplainAccount,
          now, req.ComplainInfor, req.DataHash, "0", req.AccuseAccount, "0", int64_t{0}, "", now, now,
          req.AccuseAccount));
      if (!ins) {
        Log()->Error("发起申诉入库失败", {"err", ins.error().Text()});
        std::printf("发起版权申诉调用成功,保存信息失败 %s\n", ins.error().Text().c_str());
        std::fflush(stdout);
      }
    }
    AnswerTx(w, ctx, out);
  };
}

Handler copyrightComplainResponseHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCopyrightComplainResponse req;
    std::string body;
    if (!ReadUncheckedTxRequest(w, r, ctx, req, body)) return;
    if (req.DataHash.empty()) return WriteRecordFail(w, ctx, 400, DataHashEmpty);
    if (req.AccuseInfor.empty()) return WriteRecordFail(w, ctx, 400, AccuseInforEmpty);
    if (req.ComplainId.empty()) return WriteRecordFail(w, ctx, 400, ComplainIdEmpty);
    auto row = s->dbs.ReadRaw().QuerySqlRaw(SqlText(
        "select accusedAddress,accusedStatus,complainStatus from copyright_complain where complainId=? ", req.ComplainId));
    if (!row) {
      if (chain::db::IsNoRows(row.error())) return WriteRecordFail(w, ctx, 400, CompainIdNotExist);
      Log()->Error("查询版权申诉失败", {"err", row.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    if (platform::sql::ValueText((*row)[1]) != "0") return WriteRecordFail(w, ctx, 400, ComplainHasResponse);
    if (platform::sql::ValueText((*row)[2]) == "2") return WriteRecordFail(w, ctx, 400, ComplainFinished);
    if (platform::sql::ValueText((*row)[0]) != req.AccuseAccount) {
      return WriteRecordFail(w, ctx, 400, CurrentAccountHasNoRight);
    }
    auto accused = ParseAccount(req.AccuseAccount);
    if (!accused) return WriteError(w, 400, ParseAccountError);
    auto msg = std::make_shared<types::MsgCopyrightComplainResponse>();
    msg->ComplainId = req.ComplainId;
    msg->DataHash = req.DataHash;
    msg->AccuseAccount = *accused;
    msg->AccuseInfor = req.AccuseInfor;
    msg->Status = req.Status;
    msg->RemoteIp = OuterIP(*s);
    msg->ResponseTime = std::to_string(NowUnix());
    if (auto v = msg->ValidateBasic(); !v) {
      Log()->Error("版权申诉回复失败", {"err", v.error().Text()});
      return WriteError(w, 400, ChainStructInvalidError);
    }
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    AnswerTx(w, ctx,
             writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase));
  };
}

Handler copyrightComplainVoteHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCopyrightComplainVote req;
    std::string body;
    if (!ReadUncheckedTxRequest(w, r, ctx, req, body)) return;
    if (req.ComplainId.empty()) return WriteError(w, 400, ComplainIdEmpty);
    if (req.VoteStatus.empty()) return WriteError(w, 400, VoteStatusEmpty);
    if (req.VoteStatus != "0" && req.VoteStatus != "1") return WriteError(w, 400, VoteStatusValid);
    auto voter = ParseAccount(req.VoteAccount);
    if (!voter) return WriteError(w, 400, voter.error().Text());
    auto answer = ctx.Query("custom/copyright/copyrighgtComplain/" + req.ComplainId);
    if (!answer) return WriteError(w, 400, answer.error().Text());
    types::CopyRightComplain complaint;
    if (auto d = ctx.Codec->UnmarshalJSON(Text(answer->value), complaint); !d) {
      Log()->Error("序列化为对象失败", {"err", d.error().Text()});
      return WriteError(w, 400, QueryComplainError);
    }
    if (complaint.ComplainStatus.empty()) return WriteError(w, 400, CompainIdNotExist);
    if (complaint.ComplainStatus != "4") return WriteError(w, 400, ComplainStatusValid);
    auto answered = platform::gotext::ParseInt(complaint.ResponseTime, 10, 64);
    if (!answered) {
      Log()->Error("投票回复时间转化失败", {"err", answered.error().Text()});
      return WriteError(w, 400, ParseTimeError);
    }
    // The network's own period, as the chain judges the vote with it.
    auto period = ComplainPeriod(ctx);
    if (!period) {
      Log()->Error("查询申诉期限失败", {"err", period.error().Text()});
      return WriteError(w, 400, QueryComplainError);
    }
    const int64_t now = NowUnix();
    const int64_t periodSeconds = *period;
    // A vote at the very end of the period still counts.
    if (*answered <= std::numeric_limits<int64_t>::max() - periodSeconds && *answered + periodSeconds < now) {
      return WriteError(w, 400, ComplainFinished);
    }
    // The read connection goes back to the pool at once: the delegation query, signing and
    // broadcast below can take long, and other requests need the pool meanwhile.
    auto earlier = [&]() -> platform::Result<std::optional<bc::ComplainVote>> {
      auto bl = s->dbs.ReadBl();
      if (!bl) return std::unexpected(bl.error());
      return platform::sql::Get<bc::ComplainVote>(
          **bl, platform::sql::Where("voteAccount = ?", req.VoteAccount).And("complainId = ?", req.ComplainId),
          {platform::sql::Asc("uid")});
    }();
    if (!earlier) {
      Log()->Error("查询投票信息失败", {"err", earlier.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*earlier) {
      const auto& vote = **earlier;
      if (vote.Status == 1) return WriteError(w, 400, AccountHasVoted);
      // Written as a difference so a damaged timestamp cannot overflow the sum.
      if (vote.CreateTimeStamp > now - kVoteRepeatSeconds) return WriteError(w, 400, ComplainVoteRepeat);
    }
    auto weight = JudgeDelegator(ctx, chain::node::Validators().ValidatorConsAddr, *voter);
    if (!weight) return WriteError(w, 400, weight.error().Text());
    if (!weight->IsPositive()) return WriteError(w, 400, AccountHasNoVoteRight);
    // The weight travels as shown data in standard units; the chain counts its own (from the
    // voter's delegations when it delivers the vote).
    auto share = ft::Dec::NewDecFromStr(ft::FormatDes2String(*weight));
    auto msg = std::make_shared<types::MsgCopyrightComplainVote>();
    msg->ComplainId = req.ComplainId;
    msg->VoteAccount = *voter;
    msg->VoteStatus = req.VoteStatus;
    if (share) msg->VoteShare = *share;
    if (!share || !msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    const std::string createTime = chain::util::CurrentDateString();
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (out.Accepted()) {
      auto ins = s->dbs.Raw().ExecSql(SqlText(
          "insert into complain_vote(txhash,complainId,voteAccount,voteStatus,createTime,status,errmsg,createTimeStamp) "
          "values(?,?,?,?,?,?,?,?)",
          out.hash, req.ComplainId, req.VoteAccount, req.VoteStatus, createTime, int64_t{0}, "", NowUnix()));
      if (!ins) Log()->Error("发起版权申诉投票调用成功,保存信息失败", {"err", ins.error().Text()});
    }
    AnswerTx(w, ctx, out);
  };
}

Handler copyrightIpInforHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    namespace auth = framework::x::auth::types;
    requestCopyrightComplainResultIp req;
    std::string body;
    if (!ReadUncheckedTxRequest(w, r, ctx, req, body)) return;
    auto answer = ctx.Query("custom/copyright/copyrighgtComplain/" + req.ComplainId);
    if (!answer) {
      Log()->Error("查询版权申诉信息失败", {"err", answer.error().Text()});
      return WriteError(w, 400, QueryComplainError);
    }
    const std::string answerText = Text(answer->value);
    std::printf("版权申诉信息 %s\n", answerText.c_str());
    std::fflush(stdout);
    auto j = nlohmann::json::parse(answerText, nullptr, false);
    if (j.is_discarded()) return WriteError(w, 400, MarshalError);
    auto member = [&j](const char* key) {
      if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::string();
      return j[key].get<std::string>();
    };
    if (member("complainAccount") != req.ComplainAccount) return WriteError(w, 400, ComplainAccountValid);
    if (member("complainStatus") != "5") return WriteError(w, 400, ComplainStatusForIp);
    auto complainant = ParseAccount(req.ComplainAccount);
    if (!complainant) return WriteError(w, 400, ParseAccountError);
    auto msg = std::make_shared<types::MsgCopyrightComplainResultIp>();
    msg->ComplainId = req.ComplainId;
    msg->DataHash = req.DataHash;
    msg->ComplainAccount = *complainant;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    // The wallet is proven by signing a transaction of the request; it is never broadcast.
    const auto& br = req.BaseReq_;
    auto [gasAdj, ok] = fr::ParseFloat64OrReturnBadRequest(w, br.GasAdjustment, 1.0);
    if (!ok) return;
    auto gas = framework::client::flags::ParseGas(br.Gas);
    if (!gas) return WriteError(w, 400, gas.error().Text());
    auto [simAndExec, gasLimit] = *gas;
    std::vector<ft::MsgPtr> msgs{msg};
    auto fees = ft::StandsToCoins(br.Fees);
    if (!fees) return WriteError(w, 400, ParseCoinError);
    auto builder = auth::NewTxBuilder(framework::x::auth::client::utils::GetTxEncoder(*ctx.Codec), br.AccountNumber,
                                      br.Sequence, gasLimit, gasAdj, br.Simulate, br.ChainID, br.Memo, std::move(*fees),
                                      br.GasPrices);
    if (br.Simulate || simAndExec) {
      if (gasAdj < 0) return WriteError(w, 400, GasValid);
      auto est = framework::x::auth::client::utils::EnrichWithGas(builder, ctx, msgs);
      if (!est) return WriteError(w, 400, est.error().Text());
      builder = *est;
      if (br.Simulate) return fr::WriteSimulationResponse(w, *ctx.Codec, builder.Gas());
    }
    auto signMsg = builder.BuildSignMsg(msgs);
    if (!signMsg) {
      Log()->Error("构建结构体失败", {"err", signMsg.error().Text()});
      return WriteError(w, 400, SignError);
    }
    auto sig = MakeSignature(wallet->FromName, wallet->Passphrase, *signMsg, ctx);
    if (!sig) {
      Log()->Error("签名失败", {"err", sig.error().Text()});
      return WriteError(w, 400, SignError);
    }
    if (ft::AccAddress(sig->pub->Address()) != *complainant) return WriteError(w, 400, ComplainAccountValid);
    // The address of the complaint's own resource, whatever the request names.
    auto ip = ctx.Query("custom/copyright/copyrightIp/" + member("datahash"));
    if (!ip) {
      Log()->Error("查看版权发布方地址失败", {"err", ip.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    fr::PostProcessResponse(w, ctx, fr::RawJSON{Text(ip->value)});
  };
}

}  // namespace chain::node::client::rest
