#include "client/chain/staking.h"

#include <nlohmann/json.hpp>

#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "client/util/strings/strings.h"
#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "platform/json/value.h"
#include "util/decimal/decimal.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using client::util::strings::StringBalance;
using framework::types::Dec;
using platform::Error;
using platform::Result;

namespace {

// Trims the named text members of a JSON object with `StringBalance`.
void TrimMembers(nlohmann::ordered_json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object()) return;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) *it = StringBalance(it->get<std::string>());
  }
}

void TrimAll(nlohmann::ordered_json& j) {
  if (!j.is_object()) return;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) v = StringBalance(v.get<std::string>());
  }
}

Result<nlohmann::ordered_json> ParseData(const Bridge& b, const Route& r, std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(b.DirectDecodeErr(r, Error("data is not JSON")));
  return j;
}

// The staking routes that take loose parameters read them from {"Data": {key: text, ...}}.
std::string PostParams(const Body& data) { return Body().Raw("Data", data.Done()).Done(); }

// An answer in the chain's reply envelope: the JSON text of its payload when the status is "1";
// otherwise the envelope's info text, untranslated.
struct Envelope {
  std::string json;
  std::string total;
};
Result<Envelope> EnvelopeData(const Bridge& b, const Route& r) {
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<ChainResponse>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->status != "1") return platform::Err(rec->info);
  auto text = UnmarshalData(rec->data);
  if (!text) {
    b.Log().Error("chain reply data does not decode", {{"route", r.pattern}});
    return std::unexpected(text.error());
  }
  return Envelope{std::move(*text), std::move(rec->total)};
}

Result<nlohmann::ordered_json> StatusData(const Bridge& b, const Route& r) {
  auto env = EnvelopeData(b, r);
  if (!env) return std::unexpected(env.error());
  return ParseData(b, r, env->json);
}

// The envelope's total, which must be an integer (`ParseFloatErr`, logged).
Result<int64_t> EnvelopeTotal(const Bridge& b, const Route& r, const Envelope& env) {
  auto total = ParseTotal(env.total);
  if (!total) {
    b.Log().Error("staking list total is not a number", {{"route", r.pattern}});
    return std::unexpected(ecode::ParseFloatErr.AsError());
  }
  return *total;
}

void TrimRow(SingleDelegation& row) {
  row.amount = StringBalance(row.amount);
  row.shares = StringBalance(row.shares);
}
void TrimRow(SingleUnDelegation& row) {
  row.amount = StringBalance(row.amount);
  row.shares = StringBalance(row.shares);
}
void TrimRow(RewardRecord& row) { row.amount = StringBalance(row.amount); }
void TrimRow(SingleDelegationSlash& row) { row.amount = StringBalance(row.amount); }

template <class Row>
Result<Page<Row>> StakingList(const Bridge& b, const char* pattern, const std::string& account,
                              const std::string& validator, int page, int page_size) {
  Route r{.method = "POST",
          .pattern = pattern,
          .body = PostParams(Body()
                                 .Text("page", std::to_string(page))
                                 .Text("pageSize", std::to_string(page_size))
                                 .Text("delAddr", account)
                                 .Text("valAddr", validator))};
  auto env = EnvelopeData(b, r);
  if (!env) return std::unexpected(env.error());
  Page<Row> out;
  auto total = EnvelopeTotal(b, r, *env);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  auto rows = DecodeData<std::vector<Row>>(b, r, env->json);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  for (auto& row : out.rows) TrimRow(row);
  return out;
}

// The standard-unit amount as an 18-place base-unit text.
Result<std::string> BaseUnits(const std::string& amount, const Error& bad) {
  auto d = Dec::NewStandDec(amount);
  if (!d) return std::unexpected(bad);
  return d->String();
}

Result<std::string> PreviewBody(const std::string& account, const std::string& validator, const std::string& amount,
                                const char* amount_key, const Error& bad) {
  if (auto a = framework::types::AccAddressFromBech32(account); !a) return std::unexpected(a.error());
  if (auto v = framework::types::ValAddressFromBech32(validator); !v) return std::unexpected(v.error());
  auto base = BaseUnits(amount, bad);
  if (!base) return std::unexpected(base.error());
  return Body().Text("DelegatorAddr", account).Text("ValidatorAddr", validator).Text(amount_key, *base).Done();
}

template <class T>
Result<T> Preview(const Bridge& b, Route r) {
  auto env = EnvelopeData(b, r);
  if (!env) return std::unexpected(env.error());
  auto out = platform::json::Unmarshal<T>(env->json);
  if (!out) {
    b.Log().Error("preview does not decode", {{"route", r.pattern}, {"err", out.error().Text()}});
    return std::unexpected(ecode::JsonUnmarshalErr.AsError());
  }
  if constexpr (requires { out->shares; }) {
    out->shares = StringBalance(out->shares);
  } else {
    out->amount = StringBalance(out->amount);
  }
  out->balance_amount = StringBalance(out->balance_amount);
  out->balance_shares = StringBalance(out->balance_shares);
  out->source_amount = StringBalance(out->source_amount);
  out->source_shares = StringBalance(out->source_shares);
  return out;
}

}  // namespace

Result<std::vector<UnReceiveValidatorRewardRes>> UnReceivedReward(const Bridge& b, const std::string& validator,
                                                                  const std::string& account) {
  Route r{.method = "GET",
          .pattern = "copyright/distribution/{account}/rewards/{validator}",
          .values = {account, validator}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rows = DecodeHttp<std::vector<UnReceiveValidatorRewardRes>>(b, r, *body);
  if (!rows) return rows;
  for (auto& row : *rows) row.amount = StringBalance(row.amount);
  return rows;
}

namespace {

// A delegation or undelegation: `key` names the base-unit member.
Result<TxReply> StakeTx(const Bridge& b, const std::string& account, const std::string& key_name,
                        const std::string& password, const std::string& validator, const char* key,
                        const std::string& base_units, Route route) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  route.body = Body()
                   .Raw("base_req", base->Json())
                   .Text("delegator_address", account)
                   .Text("validator_address", validator)
                   .Text(key, base_units)
                   .Raw("wallet", WalletJson(key_name, password))
                   .Done();
  return PostTx(b, std::move(route));
}

}  // namespace

Result<TxReply> Delegation(const Bridge& b, const std::string& account, const std::string& key_name,
                           const std::string& password, const std::string& amount, const std::string& validator) {
  auto d = Dec::NewStandDec(amount);
  if (!d) return std::unexpected(d.error());
  return StakeTx(b, account, key_name, password, validator, "amount", d->String(),
                 Route{.pattern = "copyright/delegators/{validator}/delegations", .values = {validator}});
}

Result<TxReply> UnDelegation(const Bridge& b, const std::string& account, const std::string& key_name,
                             const std::string& password, const std::string& shares, const std::string& validator) {
  auto base_units = BaseUnits(shares, ecode::InvalidRedeem.AsError());
  if (!base_units) return std::unexpected(base_units.error());
  return StakeTx(b, account, key_name, password, validator, "shares", *base_units,
                 Route{.pattern = "copyright/delegators/{account}/unbonding_delegations", .values = {account}});
}

Result<TxReply> GetReward(const Bridge& b, const std::string& validator, const std::string& account,
                          const std::string& key_name, const std::string& password) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body().Raw("base_req", base->Json()).Raw("wallet", WalletJson(key_name, password)).Done();
  return PostTx(b, Route{.pattern = "copyright/distribution/{account}/rewards/{validator}",
                         .values = {account, validator},
                         .body = std::move(body)});
}

Result<DelegationPreviewResponse> DelegationPreview(const Bridge& b, const std::string& account,
                                                    const std::string& validator, const std::string& amount) {
  auto body = PreviewBody(account, validator, amount, "Amount", ecode::InvalidDelegation.AsError());
  if (!body) return std::unexpected(body.error());
  return Preview<DelegationPreviewResponse>(
      b, Route{.method = "POST", .pattern = "copyright/delegators/delegationPreview", .body = *body});
}

Result<UnbondingDelegationPreviewResponse> UnDelegationPreview(const Bridge& b, const std::string& account,
                                                               const std::string& validator,
                                                               const std::string& shares) {
  auto body = PreviewBody(account, validator, shares, "Shares", ecode::InvalidRedeem.AsError());
  if (!body) return std::unexpected(body.error());
  return Preview<UnbondingDelegationPreviewResponse>(
      b, Route{.method = "POST", .pattern = "copyright/delegators/unbondingDelegationPreview", .body = *body});
}

Result<nlohmann::ordered_json> GetDelegationsDetail(const Bridge& b, const std::string& validator,
                                                    const std::string& account) {
  auto j = StatusData(b, Route{.method = "POST",
                               .pattern = "copyright/delegators/detail",
                               .body = PostParams(Body().Text("delAddr", account).Text("valAddr", validator))});
  if (j) TrimMembers(*j, {"amount", "shares"});
  return j;
}

Result<nlohmann::ordered_json> GetPosMinerReportForm(const Bridge& b, const std::string& validator,
                                                     const std::string& account) {
  auto j = StatusData(b, Route{.method = "POST",
                               .pattern = "copyright/validator/posMinerReportForm",
                               .body = PostParams(Body().Text("delAddr", account).Text("valAddr", validator))});
  if (j) TrimAll(*j);
  return j;
}

Result<Page<SingleDelegation>> GetDelegationList(const Bridge& b, const std::string& account,
                                                 const std::string& validator, int page, int page_size) {
  return StakingList<SingleDelegation>(b, "copyright/delegators/delegationList", account, validator, page, page_size);
}
Result<Page<SingleUnDelegation>> GetUnDelegationList(const Bridge& b, const std::string& account,
                                                     const std::string& validator, int page, int page_size) {
  return StakingList<SingleUnDelegation>(b, "copyright/delegators/unbonding_delegationList", account, validator, page,
                                         page_size);
}
Result<Page<RewardRecord>> RewardList(const Bridge& b, const std::string& account, const std::string& validator,
                                      int page, int page_size) {
  return StakingList<RewardRecord>(b, "copyright/delegators/rewardList", account, validator, page, page_size);
}
Result<Page<SingleDelegationSlash>> GetDelegationSlashList(const Bridge& b, const std::string& account,
                                                           const std::string& validator, int page, int page_size) {
  return StakingList<SingleDelegationSlash>(b, "copyright/delegators/delegationSlashList", account, validator, page,
                                            page_size);
}

Result<HeightResult> DelegationSum(const Bridge& b, const std::string& account) {
  Route r{.method = "GET", .pattern = "staking/delegators/{account}/delegationsForVote", .values = {account}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<HeightResult>(b, r, *body);
}

Result<HeightResult> UnDelegationSum(const Bridge& b, const std::string& account) {
  Route r{.method = "GET", .pattern = "staking/delegators/{account}/unbonding_delegations", .values = {account}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<HeightResult>(b, r, *body);
}

namespace {

// The sum over every validator: the chain's total route names one validator in its path, and an
// empty path segment is no route at all, so the account's withdrawals are added up from the
// reward list (every row, whatever its status, as the total route counts them), a page at a time.
RewardSumResult RewardSumOfAll(const Bridge& b, const std::string& account) {
  constexpr int kPageSize = 1000;
  constexpr int kMaxPages = 100000;
  RewardSumResult out;
  ::util::decimal::Decimal sum = ::util::decimal::New(0, 0);
  bool any = false;
  int64_t seen = 0;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto rows = RewardList(b, account, "", page, kPageSize);
    if (!rows) {
      out.error = rows.error();
      return out;
    }
    for (const auto& row : rows->rows) {
      // A row's amount the total route could not add is an error there too.
      auto d = ::util::decimal::NewDecimalFromString(row.amount);
      if (!d) {
        out.error = ecode::JsonUnmarshalErr.AsError();
        return out;
      }
      sum = sum.Add(*d);
      any = true;
    }
    seen += static_cast<int64_t>(rows->rows.size());
    if (rows->rows.empty() || seen >= rows->total) break;
  }
  // As the total route writes it: six places, "0" when nothing was withdrawn.
  out.total = any ? sum.StringFixedBank(6) : "0";
  return out;
}

}  // namespace

RewardSumResult RewardSum(const Bridge& b, const std::string& account, const std::string& validator) {
  if (validator.empty()) return RewardSumOfAll(b, account);
  Route r{.method = "POST",
          .pattern = "copyright/delegators/rewardTotal/{validator}/{account}",
          .values = {validator, account}};
  RewardSumResult out;
  auto body = b.HttpCall(r);
  if (!body) {
    out.error = body.error();
    return out;
  }
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) {
    out.error = rec.error();
    return out;
  }
  out.total = rec->total;
  return out;
}

Result<Page<std::string>> QueryValidatorsByDelAddr(const Bridge& b, const std::string& account) {
  Route r{.method = "POST",
          .pattern = "copyright/delegators/queryValidatorsByDelAddr",
          .body = PostParams(Body().Text("delAddr", account))};
  auto env = EnvelopeData(b, r);
  if (!env) return std::unexpected(env.error());
  Page<std::string> out;
  auto total = EnvelopeTotal(b, r, *env);
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  auto list = DecodeData<std::vector<std::string>>(b, r, env->json);
  if (!list) return std::unexpected(list.error());
  out.rows = std::move(*list);
  return out;
}

}  // namespace client::chain
