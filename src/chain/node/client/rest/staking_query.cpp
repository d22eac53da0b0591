// Live staking figures from the application: one delegation's size, the previews of a planned
// delegation or undelegation, the node's own validator, the suggested minimum mortgage, the
// pending rewards of a pair and the POS report.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "chain/node/chain_node.h"
#include "chain/node/client/rest/staking.h"
#include "chain/util/response.h"
#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "framework/x/distribution/client/rest/rest.h"
#include "framework/x/staking/types/delegation.h"
#include "framework/x/staking/types/querier.h"
#include "platform/http/headers.h"
#include "platform/json/record.h"

namespace chain::node::client::rest {

namespace ft = framework::types;
namespace st = framework::x::staking::types;
namespace fr = framework::types::rest;
using chain::util::WriteErrorT;
using chain::util::WriteSuccess;
using platform::sql::SqlText;

namespace {

constexpr std::string_view kNoDelegation = "no delegation for (address, validator) tuple";
constexpr std::string_view kValidatorNotFound = "validator does not exist";
constexpr std::string_view kDistributionNoDelegation = "delegation does not exist";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

ft::StandardCoin ZeroCoin() { return {"kqz", "0"}; }

// The first coin of a JSON coin list when it is at least 0.000001, else the zero coin.
platform::Result<ft::StandardCoin> FirstCoinOfAtLeastOneUnit(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return platform::Err("failed to decode coin list: " + json);
  if (!j.is_array() || j.empty()) return ZeroCoin();
  const auto& c = j[0];
  if (!c.is_object() || !c.contains("amount") || !c["amount"].is_string() || !c.contains("denom") ||
      !c["denom"].is_string()) {
    return platform::Err("failed to decode coin list: " + json);
  }
  ft::StandardCoin coin{c["denom"].get<std::string>(), c["amount"].get<std::string>()};
  auto amount = ::util::decimal::NewDecimalFromString(coin.Amount);
  if (!amount) return std::unexpected(amount.error());
  static const auto* kMin = new auto(::util::decimal::RequireFromString("0.000001"));
  if (amount->Cmp(*kMin) < 0) return ZeroCoin();
  return coin;
}

// A staking preview's answer, names to decimals; the decoder's error for anything else.
platform::Result<std::map<std::string, ft::Dec>> ReadPreview(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::Err("failed to decode preview: " + json);
  std::map<std::string, ft::Dec> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return platform::Err("failed to decode preview value of " + it.key());
    auto d = ft::Dec::NewDecFromStr(it.value().get<std::string>());
    if (!d) return std::unexpected(d.error());
    out[it.key()] = *d;
  }
  return out;
}

// The value under `name` cut to six fraction digits; "0.000000" when absent.
std::string Six(const std::map<std::string, ft::Dec>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? ft::Dec::ZeroDec().ToString6() : it->second.ToString6();
}

template <class T>
void WriteRecord(ResponseWriter& w, const CLIContext& ctx, const T& rec) {
  auto bz = ctx.Codec->MarshalJSON(rec);
  if (!bz) return WriteErrorT(w, bz.error().Text());
  WriteSuccess(w, *bz, 1);
}

// Reads the body and runs the preview query of `route`; nullopt after answering a failure.
std::optional<std::map<std::string, ft::Dec>> Preview(Request& r, ResponseWriter& w, const CLIContext& ctx,
                                                      const std::string& route, const char* logText) {
  auto body = r.ReadBody();
  if (!body) {
    WriteErrorT(w, body.error().Text());
    return std::nullopt;
  }
  auto res = ctx.WithHeight(0).QueryWithData("custom/staking/" + route, platform::AsBytes(*body));
  if (!res) {
    Log()->Error(logText, {"err", res.error().Text()});
    WriteErrorT(w, res.error().Text());
    return std::nullopt;
  }
  auto m = ReadPreview(std::string(res->value.begin(), res->value.end()));
  if (!m) {
    WriteErrorT(w, m.error().Text());
    return std::nullopt;
  }
  return std::move(*m);
}

struct validatorMortgInfor {
  std::string MortgAmount;
  int64_t Status = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.validatorMortgInfor", a::Field(1, "mortg_amount", &validatorMortgInfor::MortgAmount),
                     a::Field(2, "status", &validatorMortgInfor::Status));
  }
};

struct validatorInfor {
  std::string ValidatorConsAddr, ValidatorStatus, ValidatorOperAddr;
  int64_t Status = 0;
  std::string ValidatorPubAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = validatorInfor;
    return a::Fields("rest.validatorInfor", a::Field(1, "validator_consaddr", &R::ValidatorConsAddr),
                     a::Field(2, "validator_status", &R::ValidatorStatus),
                     a::Field(3, "validator_operaddr", &R::ValidatorOperAddr), a::Field(4, "status", &R::Status),
                     a::Field(5, "validator_pubaddr", &R::ValidatorPubAddr));
  }
};

struct PosReportFormResponse {
  std::string UnbondAmount, PosRewardReceived, PosRewardUnreceived, MortgAmount, Shares, ValidatorShares, TotalShares;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using R = PosReportFormResponse;
    return j::Fields("types.PosReportFormResponse", j::Field("unbond_amount", &R::UnbondAmount),
                     j::Field("pos_reward_received", &R::PosRewardReceived),
                     j::Field("pos_reward_unreceived", &R::PosRewardUnreceived),
                     j::Field("mortg_amount", &R::MortgAmount), j::Field("shares", &R::Shares),
                     j::Field("validator_shares", &R::ValidatorShares), j::Field("total_shares", &R::TotalShares));
  }
};

// Octal escapes of /proc/self/mounts ("\040" for a blank) undone.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(uint8_t(s[i + 1])) &&
        std::isdigit(uint8_t(s[i + 2])) && std::isdigit(uint8_t(s[i + 3]))) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The total shares (base units) with the fraction cut off, in standard units with six digits.
std::string TotalSharesText(const ft::Dec& total) { return ft::Dec::NewDecFromInt(total.TruncateInt()).FormatStandDecToString6(); }

}  // namespace

DiskInfo GetDiskInfo(const std::filesystem::path& mounts) {
  DiskInfo info;
  std::ifstream in(mounts);
  if (!in) return info;
  std::set<dev_t> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, dir;
    if (!(fields >> device >> dir)) continue;
    // Only file systems on block devices count as disks; proc, tmpfs, overlays and the like do not.
    if (device.rfind("/dev/", 0) != 0) continue;
    const std::string path = Unescape(dir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !seen.insert(st.st_dev).second) continue;
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) continue;
    info.size += uint64_t(vfs.f_blocks) * vfs.f_frsize;
    info.free += uint64_t(vfs.f_bavail) * vfs.f_frsize;
  }
  return info;
}

platform::Result<ft::ValAddress> queryValidatorByConsAddress(const CLIContext& ctx, const ft::ConsAddress& cons) {
  auto bz = ctx.Codec->MarshalJSON(st::QueryValidatorByConsAddressParams{cons});
  if (!bz) {
    Log()->Error("依据共识地址查询验证器信息格式化失败", {"err", bz.error().Text()});
    return std::unexpected(bz.error());
  }
  auto res = ctx.QueryWithData("custom/staking/validatorByConsAddress", platform::AsBytes(*bz));
  if (!res) return std::unexpected(res.error());
  auto j = nlohmann::json::parse(std::string(res->value.begin(), res->value.end()), nullptr, false);
  if (!j.is_string()) return platform::Err("failed to decode operator address");
  return ft::ValAddressFromBech32(j.get<std::string>());
}

PendingRewards queryValidatorRewardStandardCoin(const CLIContext& ctx, std::string_view delegator,
                                                std::string_view validator) {
  PendingRewards out{ZeroCoin(), ZeroCoin(), std::nullopt};
  auto fail = [](const platform::Error& e) { return PendingRewards{ZeroCoin(), ZeroCoin(), e}; };
  auto val = ft::ValAddressFromBech32(validator);
  if (!val) return fail(val.error());
  auto del = ft::AccAddressFromBech32(delegator);
  if (!del) return fail(del.error());
  auto rewards = framework::x::distribution::client::QueryDelegationRewards(ctx, "distribution", std::string(delegator),
                                                                           std::string(validator));
  if (!rewards) return fail(rewards.error());
  auto reward = FirstCoinOfAtLeastOneUnit(std::string(rewards->first.begin(), rewards->first.end()));
  if (!reward) return fail(reward.error());
  out.reward = *reward;
  Print("委托奖励: " + out.reward.String());
  // Only the validator's own operator has a commission to withdraw.
  const ft::ValAddress own(platform::Bytes(del->Bytes().begin(), del->Bytes().end()));
  if (own.String() == validator) {
    auto commission = framework::x::distribution::client::QueryValidatorCommission(ctx, "distribution", *val);
    if (!commission) {
      out.err = commission.error();
      return out;
    }
    auto coin = FirstCoinOfAtLeastOneUnit(std::string(commission->begin(), commission->end()));
    if (!coin) {
      out.err = coin.error();
      return out;
    }
    out.commission = *coin;
  }
  Print("验证器奖励: " + out.commission.String());
  return out;
}

// --- Delegation detail and previews.

Handler queryDeletatorDeletatorDetail(CLIContext ctx) {
  return [ctx](Request& r, ResponseWriter& w) {
    auto params = ReadPostParams(r, w);
    if (!params) return;
    const std::string delText = params->Get("delAddr");
    const std::string valText = params->Get("valAddr");
    auto del = ft::AccAddressFromBech32(delText);
    if (!del) {
      Log()->Error("bench32编码委托地址失败:", {"err", del.error().Text()});
      return WriteErrorT(w, "bench32编码委托地址失败");
    }
    auto val = ft::ValAddressFromBech32(valText);
    if (!val) {
      Log()->Error("bench32编码验证器地址失败:", {"err", val.error().Text()});
      return WriteErrorT(w, "bench32编码验证器地址失败");
    }
    auto [hctx, ok] = fr::ParseQueryHeightOrReturnBadRequest(w, ctx, r);
    if (!ok) {
      Log()->Error("ParseQueryHeightOrReturnBadRequest失败");
      return;
    }
    auto bz = hctx.Codec->MarshalJSON(st::QueryBondsParams{*del, *val});
    if (!bz) {
      Log()->Error("MarshalJSON失败", {"err", bz.error().Text()});
      return WriteErrorT(w, bz.error().Text());
    }
    auto res = hctx.QueryWithData("custom/staking/delegation", platform::AsBytes(*bz));
    if (!res) {
      if (res.error().Text() == kNoDelegation) {
        return WriteRecord(w, hctx, types::DelegationDetailResponse{delText, valText, "0.000000", "0.000000"});
      }
      Log()->Error("查询委托信息失败", {"err", res.error().Text()});
      return WriteErrorT(w, res.error().Text());
    }
    st::DelegationResponse d;
    if (auto u = d.UnmarshalJSON(std::string(res->value.begin(), res->value.end())); !u) {
      Log()->Error("Unmarshal 委托详情失败", {"err", u.error().Text()});
      return WriteErrorT(w, u.error().Text());
    }
    WriteRecord(w, hctx,
                types::DelegationDetailResponse{d.Delegation.DelegatorAddress.String(),
                                                d.Delegation.ValidatorAddress.String(), d.Balance.Amount,
                                                d.Delegation.Shares});
  };
}

// The two previews differ in their query, log text and payload record, whose first member is
// "shares" (delegation) or "amount" (undelegation).
template <class Payload>
Handler PreviewRoute(CLIContext ctx, const char* route, const char* logText, const char* first) {
  return [ctx, route, logText, first](Request& r, ResponseWriter& w) {
    auto m = Preview(r, w, ctx, route, logText);
    if (!m) return;
    WriteRecord(w, ctx,
                Payload{Six(*m, first), Six(*m, "balance_amount"), Six(*m, "balance_shares"), Six(*m, "source_amount"),
                        Six(*m, "source_shares")});
  };
}

Handler delegationPreview(CLIContext ctx) {
  return PreviewRoute<types::DelegationPreviewResponse>(ctx, st::QueryDelegationPreview, "查询委托预览失败", "shares");
}

Handler unbondingDelegationPreview(CLIContext ctx) {
  return PreviewRoute<types::UnbondingDelegationPreviewResponse>(ctx, st::QueryUnbondingDelegationPreview,
                                                                  "解绑预览失败", "amount");
}

// --- The node's validator and the suggested mortgage.

Handler currentValidatorMort(CLIContext ctx) {
  return [ctx](Request&, ResponseWriter& w) {
    constexpr uint64_t kGiB = 1073741824;
    const DiskInfo disk = GetDiskInfo();
    Print("硬盘容量: " + std::to_string(disk.size / kGiB) + " G");
    Print("剩余容量: " + std::to_string(disk.free / kGiB) + " G");
    fr::PostProcessResponseBare(w, ctx, validatorMortgInfor{std::to_string(disk.size / kGiB), 1});
  };
}

Handler currentValidatorInfor(CLIContext ctx) {
  return [ctx](Request&, ResponseWriter& w) {
    const auto& node = chain::node::Validators();
    auto cons = ft::ConsAddressFromBech32(node.ValidatorConsAddr);
    if (!cons) {
      Log()->Error("验证器共识地址格式化失败", {"err", cons.error().Text()});
      return WriteError(w, 400, ParseAccountError);
    }
    auto found = queryValidatorByConsAddress(ctx, *cons);
    const ft::ValAddress op = found ? *found : ft::ValAddress();
    Print("验证器操作信息 " + (op.Empty() ? std::string() : op.String()));
    if (!found && !Contains(found.error().Text(), kValidatorNotFound)) {
      Log()->Error("依据共识地址查询验证器信息失败", {"err", found.error().Text()});
      return WriteError(w, 500, QueryChainInforError);
    }
    validatorInfor info;
    info.ValidatorConsAddr = node.ValidatorConsAddr;
    info.ValidatorStatus = op.Empty() ? "4" : "";
    info.ValidatorOperAddr = op.Empty() ? "" : op.String();
    info.Status = 1;
    info.ValidatorPubAddr = node.ValidatorConsPubAddr;
    fr::PostProcessResponseBare(w, ctx, info);
  };
}

// --- Pending rewards.

Handler queryDistributionInfo(CLIContext ctx) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string del = Var(r, "delegatorAddr");
    const std::string val = Var(r, "validatorAddr");
    Log()->Info("入参", {"delegatorAddr", del, "validatorAddr", val});
    auto pending = queryValidatorRewardStandardCoin(ctx, del, val);
    if (pending.err) {
      if (!platform::http::EqualFold(pending.err->Text(), kDistributionNoDelegation)) return WriteError(w, 400, pending.err->Text());
      pending = {ZeroCoin(), ZeroCoin(), std::nullopt};
    }
    Log()->Info("22 验证器操作奖励:", {"commission", pending.commission.Amount, "验证器委托奖励", pending.reward.Amount});
    fr::PostProcessResponseBare(w, ctx,
                                fr::RawJSON{ft::StandardCoins{pending.commission, pending.reward}.MarshalJSON()});
  };
}

// --- The POS report.

Handler posMinerReportForm(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto params = ReadPostParams(r, w);
    if (!params) return;
    const std::string delText = params->Get("delAddr");
    const std::string valText = params->Get("valAddr");
    auto del = ft::AccAddressFromBech32(delText);
    if (!del) return WriteErrorT(w, del.error().Text());
    auto val = ft::ValAddressFromBech32(valText);
    if (!val) return WriteErrorT(w, val.error().Text());
    auto [hctx, ok] = fr::ParseQueryHeightOrReturnBadRequest(w, ctx, r);
    if (!ok) return;

    // getTotalShares
    auto totalRes = hctx.Query("custom/staking/totalShares");
    if (!totalRes) return WriteErrorT(w, totalRes.error().Text());
    ft::Dec total;
    if (auto u = total.UnmarshalJSON(std::string(totalRes->value.begin(), totalRes->value.end())); !u) {
      return WriteErrorT(w, u.error().Text());
    }

    // getDelegatorDetail
    PosReportFormResponse report;
    report.TotalShares = TotalSharesText(total);
    auto detailRes = QueryJSON(hctx, "custom/staking/validatorDelegationsDetail", st::QueryBondsParams{*del, *val});
    if (!detailRes) {
      Log()->Error("查询委托信息失败", {"err", detailRes.error().Text()});
      if (Contains(detailRes.error().Text(), kValidatorNotFound)) {
        report.UnbondAmount = "0kqz";
        report.PosRewardUnreceived = "0";
        report.MortgAmount = "0kqz";
        report.Shares = "0";
        report.ValidatorShares = "0";
        auto payload = platform::json::Marshal(report);
        if (!payload) return WriteErrorT(w, payload.error().Text());
        return WriteSuccess(w, *payload, 1);
      }
      return WriteErrorT(w, detailRes.error().Text());
    }
    auto detail = nlohmann::json::parse(*detailRes, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!detail.is_object() || !detail.contains(key)) return std::string();
      if (!detail[key].is_string()) return std::nullopt;
      return detail[key].get<std::string>();
    };
    auto mortg = text("delegator_amount");
    auto unbond = text("unbinding_delegation_amount");
    auto shares = text("delegator_share_number");
    auto valShares = text("validator_share_number");
    if (detail.is_discarded() || !detail.is_object() || !mortg || !unbond || !shares || !valShares) {
      Log()->Error("Unmarshal 委托详情失败", {"err", "cannot decode " + *detailRes});
      return WriteErrorT(w, "failed to decode delegation detail");
    }

    auto pending = queryValidatorRewardStandardCoin(hctx, delText, valText);
    if (pending.err) {
      if (!platform::http::EqualFold(pending.err->Text(), kDistributionNoDelegation)) {
        Log()->Error("获取可领取的POS奖励事失败", {"err", pending.err->Text()});
        return WriteErrorT(w, pending.err->Text());
      }
      pending = {ZeroCoin(), ZeroCoin(), std::nullopt};
    }
    auto commission = ::util::decimal::NewDecimalFromString(pending.commission.Amount);
    auto reward = ::util::decimal::NewDecimalFromString(pending.reward.Amount);
    if (!commission || !reward) return WriteErrorT(w, (!commission ? commission : reward).error().Text());
    report.PosRewardUnreceived = commission->Add(*reward).StringFixedBank(6) + pending.commission.Denom;
    report.UnbondAmount = *unbond + "kqz";
    report.MortgAmount = *mortg + "kqz";
    report.Shares = *shares;
    report.ValidatorShares = *valShares;

    auto sum = s->dbs.ReadRaw().QuerySqlRaw(SqlText(
        "select sum(amount) as total from delegation_reward where validatorAddress=? and delegatorAddress=?", valText,
        delText));
    report.PosRewardReceived = "0.000000kqz";
    if (!sum) {
      if (!chain::db::IsNoRows(sum.error())) {
        Log()->Error("查询pos总数失败", {"err", sum.error().Text()});
        return WriteErrorT(w, DbError);
      }
    } else if (!sum->empty() && !std::holds_alternative<platform::sql::Null>((*sum)[0])) {
      const std::string received = chain::db::NumberText((*sum)[0]);
      auto six = SumText6(received);
      if (!six) {
        Log()->Error("查询pos总数失败", {"err", "can't convert " + received + " to decimal"});
        return WriteErrorT(w, DbError);
      }
      report.PosRewardReceived = *six + "kqz";
    }
    auto payload = platform::json::Marshal(report);
    if (!payload) return WriteErrorT(w, payload.error().Text());
    WriteSuccess(w, *payload, 1);
  };
}

}  // namespace chain::node::client::rest
