#include "chain/node/keeper/querier.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "chain/node/keeper/keys.h"
#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"
#include "platform/amino/amino.h"
#include "platform/json/writer.h"

namespace chain::node::keeper {

namespace {

namespace errs = framework::types::errors;
using platform::Bytes;
using platform::Result;
using Args = std::vector<std::string>;

template <class T>
Result<Bytes> Json(const Keeper& k, const T& v) {
  auto bz = k.Codec().MarshalJSON(v);
  if (!bz) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, bz.error().Text()));
  return platform::ToBytes(*bz);
}

template <class T>
Result<Bytes> JsonIndent(const Keeper& k, const T& v) {
  auto bz = framework::codec::MarshalJSONIndent(k.Codec(), v);
  if (!bz) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, bz.error().Text()));
  return platform::ToBytes(*bz);
}

using Endpoint = std::function<Result<Bytes>(const Keeper&, const Context&, const Args&)>;

struct Route {
  size_t args;  // path elements after the endpoint's name
  Endpoint run;
};

const std::map<std::string, Route, std::less<>>& Routes() {
  static const auto* routes = new std::map<std::string, Route, std::less<>>{
      {QueryCopyright, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return JsonIndent(k, k.GetCopyright(ctx, a[1]));
       }}},
      {QueryCopyrightBonusExtrainfor, {2, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetCopyrightDownRelation(ctx, a[1], a[2]));
       }}},
      {QueryPubCount, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetPublishCount(ctx, a[1]));
       }}},
      // The path names the account; the binding handler keeps its record under the account
      // followed by "_accountBind".
      {QueryBindInfo, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetAccountBind(ctx, std::string(a[1]) + "_accountBind"));
       }}},
      {QueryCopyrightComplain, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetCopyrightComplainInfor(ctx, a[1]));
       }}},
      {QueryVoteInfo, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetVoteInfor(ctx, a[1]));
       }}},
      {QueryCopyrightIp, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return Json(k, k.GetCopyrightIp(ctx, a[1]));
       }}},
      {QueryAuthorizePubKeyExist, {1, [](const Keeper& k, const Context&, const Args& a) -> Result<Bytes> {
         // The certificate list is network data read from the node's file at start (nothing on
         // chain holds it), so that list answers.
         if (k.JudgeCertificateExist(a[1])) return platform::ToBytes("exist");
         return Bytes{};
       }}},
      {QueryAuthorizePubKey, {1, [](const Keeper& k, const Context& ctx, const Args& a) -> Result<Bytes> {
         ctx.Logger()->Error("公钥地址", {"key", "pubkey_" + a[1]});
         return k.GetAuthorizePubKeyRaw(ctx, a[1]).value_or(Bytes{});
       }}},
      {QueryAuthorizeByConAddr, {1, [](const Keeper& k, const Context& ctx, const Args& a) -> Result<Bytes> {
         ctx.Logger()->Error("公钥地址", {"key", "pubkey_" + a[1]});
         const bool bound = k.GetDistributionKeeper()->GetBindValidatorPubkey(ctx, a[1]);
         return platform::ToBytes(bound ? "1" : "0");
       }}},
      {QueryMiningStage, {0, [](const Keeper&, const Context&, const Args&) -> Result<Bytes> {
         return platform::ToBytes("100");
       }}},
      {QueryMortgAmount, {0, [](const Keeper& k, const Context& ctx, const Args&) -> Result<Bytes> {
         auto total = k.GetMiningAmount(ctx).value_or(
             framework::types::NewCoin("kqz", framework::types::Int::NewInt(0)));
         return platform::ToBytes(framework::types::FormatCoin2Stand(total).Amount);
       }}},
      {QueryCopyrightMortgageInfor, {0, [](const Keeper& k, const Context& ctx, const Args&) {
         return JsonIndent(k, k.GetMortgageCopyrightInfor(ctx));
       }}},
      {QueryMortgAccount, {1, [](const Keeper& k, const Context& ctx, const Args& a) {
         return JsonIndent(k, k.GetMortgageAccountList(ctx, a[1]));
       }}},
      {QueryComplainPeriod, {0, [](const Keeper& k, const Context& ctx, const Args&) -> Result<Bytes> {
         return platform::ToBytes(std::to_string(k.GetComplainPeriod(ctx)));
       }}},
      {QueryMortgAccountDay, {1, [](const Keeper& k, const Context& ctx, const Args& a) -> Result<Bytes> {
         platform::json::Writer w;
         w.String(k.GetMortgageAccountDay(ctx, a[1]));
         auto s = w.Finish();
         if (!s) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, s.error().Text()));
         return platform::ToBytes(*s);
       }}},
  };
  return *routes;
}

}  // namespace

framework::types::Querier NewQuerier(std::shared_ptr<const Keeper> k) {
  return [k](Context ctx, const std::vector<std::string>& path,
             const engine::abci::types::RequestQuery&) -> Result<Bytes> {
    const std::string first = path.empty() ? std::string() : path[0];
    auto it = Routes().find(first);
    if (it == Routes().end()) {
      return platform::Err(errs::Wrap(errs::ErrUnknownRequest, "unknown copyright query endpoint: " + first));
    }
    if (path.size() < 1 + it->second.args) {
      return platform::Err(errs::Wrap(errs::ErrUnknownRequest, fmt::format("copyright query {} needs {} argument(s)",
                                                                           first, it->second.args)));
    }
    return it->second.run(*k, ctx, path);
  };
}

}  // namespace chain::node::keeper
