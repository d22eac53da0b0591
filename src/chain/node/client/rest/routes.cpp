// The route table of the copyright module's REST interface: 107 rows in registration order,
// each with one method. The router tries them in this order; a path that matches a row but not
// its method is answered 405, one that matches none 404.
#include <sstream>

#include "chain/node/chain_node.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/client/rest/staking.h"
#include "chain/util/outer_ip.h"
#include "framework/client/flags/flags.h"

namespace chain::node::client::rest {

namespace {

using Constructor = Handler (*)(const CLIContext&, const ServicesPtr&, const std::string&);

// Rows whose endpoints this build does not serve yet answer so, in their place in the table.
Handler NotBuiltYet(const CLIContext&, const ServicesPtr&, const std::string&) {
  return [](Request&, ResponseWriter& w) { WriteError(w, 501, "not implemented"); };
}

struct Row {
  const char* method;
  const char* tmpl;
  std::vector<const char*> vars;  // fill the "%s" of the template in order
  const char* constructor;
  Constructor make;
};

// "{%s}" filled in order with the row's variable names.
std::string Format(const Row& row) {
  std::string out = row.tmpl;
  for (const char* v : row.vars) {
    auto pos = out.find("%s");
    if (pos == std::string::npos) break;
    out.replace(pos, 2, v);
  }
  return out;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"GET", "/accountList", {}, "AccountListRequestHandlerFn", NotBuiltYet},
      {"GET", "/createAccount/{name}/{password}", {}, "CreateAccountRequestHandlerFn", NotBuiltYet},
      {"GET", "/deleteAccount/{name}/{password}", {}, "DeleteAccountRequestHandlerFn", NotBuiltYet},
      {"GET", "/exportAccount/{name}/{decryptPassword}/{encryptPassword}", {}, "ExportAccountRequestHandlerFn", NotBuiltYet},
      {"POST", "/importAccount/{name}/{localPassword}/{encryptPassword}", {}, "ImportAccountRequestHandlerFn", NotBuiltYet},
      {"POST", "/mnemonicAccount/{name}/{password}", {}, "ImportAccountMnemonicRequestHandlerFn", NotBuiltYet},
      {"GET", "/editAccount/{name}/{oldPassword}/{newPassword}", {}, "EditAccountPaswordRequestHandlerFn", NotBuiltYet},
      {"POST", "/account/validpassword/{name}/{password}", {}, "ValidAccountPaswordRequestHandlerFn", NotBuiltYet},
      {"GET", "/copyright/query/{datahash}", {}, "queryCopyrightByDatahash", [](const CLIContext& c, const ServicesPtr& s, const std::string& store) { return queryCopyrightByDatahash(c, s, store); }},
      {"POST", "/copyright/createCopyright", {}, "createCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return createCopyright(c, s); }},
      {"POST", "/copyright/editorCopyright", {}, "editorCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return editorCopyright(c, s); }},
      {"POST", "/copyright/downCopyright", {}, "downCopyright", NotBuiltYet},
      {"POST", "/copyright/bonusCopyright", {}, "bonusCopyright", NotBuiltYet},
      {"POST", "/copyright/downAndBonusCopyright", {}, "downAndBonusCopyright", NotBuiltYet},
      {"POST", "/copyright/deleteCopyright", {}, "deleteCopyright", NotBuiltYet},
      {"POST", "/copyright/bindAccount", {}, "bindAccount", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return bindAccount(c, s); }},
      {"POST", "/copyright/buyList", {}, "queryBuyList", NotBuiltYet},
      {"POST", "/copyright/sellList", {}, "querySellList", NotBuiltYet},
      {"POST", "/copyright/copyrightList", {}, "queryCopyrightList", NotBuiltYet},
      {"POST", "/copyright/copyrightAndShareList", {}, "queryCopyrightAndShareList", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightByDataHashAndCreator", {}, "queryCopyrightByDatahashAndCreator", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightByDatahashAndCreator(c, s); }},
      {"POST", "/copyright/queryBindInfo/{account}", {}, "queryBindInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBindInforHandler(c, s); }},
      {"POST", "/copyright/tradeList", {}, "queryTradeList", NotBuiltYet},
      {"POST", "/copyright/queryTradeByBlock/{blockNum}", {}, "queryTradeListByBlockNum", NotBuiltYet},
      {"GET", "/copyright/queryBindInfoByIdOrItro/{msg}", {}, "queryBindInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBindInfor(c, s); }},
      {"GET", "/copyright/queryTopCopyrightList/{num}", {}, "queryTopCopyrightList", NotBuiltYet},
      {"GET", "/copyright/queryTopCopyrightListById/{%s}/{%s}", {"num", "id"}, "queryTopCopyrightListById", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightListById", {}, "queryCopyrightListById", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightListById/{%s}/{%s}/{%s}", {"page", "pagesize", "id"}, "queryCopyrightListById", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightListByIdOrAccount/{%s}/{%s}", {"num", "param"}, "queryCopyrightListByIdOrAccount", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightAuthorList", {}, "queryCopyrightAuthorListByName", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightListByName", {}, "queryCopyrightListByName", NotBuiltYet},
      {"POST", "/copyright/queryResource", {}, "queryResource", NotBuiltYet},
      {"POST", "/copyright/queryHashNode", {}, "queryDhtNodeInfor", NotBuiltYet},
      {"POST", "/copyright/queryResourceByDataHash/{datahash}", {}, "queryResourceByDataHash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryResourceByDataHash(c, s); }},
      {"POST", "/copyright/queryResourceAndAccountRelation/{account}/{datahash}", {}, "queryResourceAndHashRelation", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryResourceAndHashRelation(c, s); }},
      {"POST", "/copyright/transfer", {}, "transferCopyright", NotBuiltYet},
      {"POST", "/copyright/txhash/{txhash}", {}, "queryStatusBytxHash", NotBuiltYet},
      {"POST", "/copyright/trade/txhash/{txhash}", {}, "queryTradeListByTxhash", NotBuiltYet},
      {"POST", "/copyright/querycopyrightinfor/txhash/{txhash}", {}, "queryCopyrightByTxhash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightByTxhash(c, s); }},
      {"POST", "/copyright/querybindinfor/txhash/{txhash}", {}, "queryBindInforByTxhashHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBindInforByTxhashHandler(c, s); }},
      {"POST", "/copyright/validator/info", {}, "currentValidatorInfor", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return currentValidatorInfor(c); }},
      {"POST", "/copyright/validator/mortgMin", {}, "currentValidatorMort", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return currentValidatorMort(c); }},
      {"POST", "/copyright/validator/create", {}, "validatorsCreate", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorsCreate(c, s); }},
      {"POST", "/copyright/validator/{validatorAddr}/unjail", {}, "validatorUnjail", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorUnjail(c, s); }},
      {"POST", "/copyright/delegators/{delegatorAddr}/delegations", {}, "validatorDelegation", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorDelegation(c, s); }},
      {"POST", "/copyright/delegators/delegationPreview", {}, "delegationPreview", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return delegationPreview(c); }},
      {"POST", "/copyright/delegators/delegationSlashList", {}, "queryDelegationSlashListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationSlashListIdHandler(c, s); }},
      {"POST", "/copyright/delegators/queryValidatorsByDelAddr", {}, "queryValidatorsByDelAddrHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryValidatorsByDelAddrHandler(c, s); }},
      {"POST", "/copyright/delegators/delegationList", {}, "queryDelegationListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationListIdHandler(c, s); }},
      {"POST", "/copyright/delegators/unbondingDelegationPreview", {}, "unbondingDelegationPreview", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return unbondingDelegationPreview(c); }},
      {"POST", "/copyright/delegators/{delegatorAddr}/unbonding_delegations", {}, "validatorUnbondingDelegations", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorUnbondingDelegations(c, s); }},
      {"POST", "/copyright/delegators/unbonding_delegationList", {}, "queryUnbondedDelegationListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryUnbondedDelegationListIdHandler(c, s); }},
      {"POST", "/copyright/delegators/{delegatorAddr}/rewards/{validatorAddr}", {}, "delegatorRewards", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return delegatorRewards(c, s); }},
      {"POST", "/copyright/distribution/community/rewards", {}, "getDistributionCommunityReward", NotBuiltYet},
      {"GET", "/copyright/distribution/{delegatorAddr}/rewards/{validatorAddr}", {}, "queryDistributionInfo", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return queryDistributionInfo(c); }},
      {"POST", "/copyright/distribution/{delegatorAddr}/rewards/{validatorAddr}", {}, "getDistributionReward", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return getDistributionReward(c, s); }},
      {"POST", "/copyright/delegators/rewardList", {}, "queryDelegationRewardListHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationRewardListHandler(c, s); }},
      {"POST", "/copyright/delegators/rewardTotal/{validator_address}/{delegatorAddr}", {}, "queryDelegationRewardTotalHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationRewardTotalHandler(c, s); }},
      {"POST", "/copyright/validators/{validatorAddr}/rewards", {}, "validatorsRewards", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorsRewards(c, s); }},
      {"POST", "/copyright/validator/posMinerReportForm", {}, "posMinerReportForm", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return posMinerReportForm(c, s); }},
      {"POST", "/copyright/delegators/detail", {}, "queryDeletatorDeletatorDetail", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return queryDeletatorDeletatorDetail(c); }},
      {"POST", "/copyright/complain", {}, "copyrightComplainHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainInforByTxhash/{txhash}", {}, "queryComplainIdByTxhashHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainInforByComplainId/{complainId}", {}, "queryComplainIdByComplainIdHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainList/{account}/{type}", {}, "queryComplainListIdHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainList/{account}/{type}/{page}", {}, "queryComplainListIdHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainList/{account}/{type}/{page}/{pagesize}", {}, "queryComplainListIdHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplain/unresponse", {}, "complainUnResponseHandler", NotBuiltYet},
      {"POST", "/copyright/complainResponse", {}, "copyrightComplainResponseHandler", NotBuiltYet},
      {"POST", "/copyright/complainVote", {}, "copyrightComplainVoteHandler", NotBuiltYet},
      {"GET", "/copyright/complainVoteInfor/{complainId}", {}, "copyrightVoteInforHandler", NotBuiltYet},
      {"GET", "/copyright/complainInfor/{%s}", {"complainId"}, "copyrightComplainInforHandler", NotBuiltYet},
      {"POST", "/copyright/complainVoteListByComplainId/{complainId}", {}, "queryComplainVoteListByComplainIdHandler", NotBuiltYet},
      {"POST", "/copyright/complain/copyrightIp", {}, "copyrightIpInforHandler", NotBuiltYet},
      {"POST", "/copyright/copyrightOriginHash/{datahash}", {}, "queryCopyrightOriginHash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightOriginHash(c, s); }},
      {"POST", "/copyright/copyrightBonusExtrainfor/{datahash}/{address}", {}, "bonusCopyrightStatus", NotBuiltYet},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}", {}, "queryComplainListByAccountHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}/{page}", {}, "queryComplainListByAccountHandler", NotBuiltYet},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}/{page}/{pagesize}", {}, "queryComplainListByAccountHandler", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightTotalAndShareInfor/{account}", {}, "queryCopyrightTotalAndShareInforHandler", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightIncomeInfor/{account}", {}, "queryCopyrightIncomeInforHandler", NotBuiltYet},
      {"POST", "/copyright/queryTradeDetailByUid/{uid}", {}, "queryTradeDetailByUid", NotBuiltYet},
      {"POST", "/copyright/mortgForCopyright", {}, "mortageForcopyrightHandler", NotBuiltYet},
      {"GET", "/copyright/copyrightMortgageInfor", {}, "copyrightMortgage", NotBuiltYet},
      {"POST", "/copyright/miningStage", {}, "miningStage", NotBuiltYet},
      {"GET", "/copyright/mortgAccount/{account}", {}, "mortgAccount", NotBuiltYet},
      {"GET", "/copyright/mortgAccountDay/{day}", {}, "mortgAccountDay", NotBuiltYet},
      {"GET", "/copyright/mortgAmount", {}, "mortgAmount", NotBuiltYet},
      {"POST", "/copyright/queryCopyrightMortgList", {}, "queryCopyrightMortgList", NotBuiltYet},
      {"POST", "/copyright/queryMortgRedeemList", {}, "queryMortgRedeemList", NotBuiltYet},
      {"POST", "/copyright/txretry/{txhash}", {}, "txhashRetry", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return txhashRetry(c, s); }},
      {"POST", "/copyright/sensitive/save", {}, "saveSensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return saveSensitiveInfor(c, s); }},
      {"POST", "/copyright/sensitive/query", {}, "querySensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return querySensitiveInfor(c, s); }},
      {"GET", "/copyright/sensitive/test/{words}", {}, "testSensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return testSensitiveInfor(c, s); }},
      {"POST", "/copyright/activateCertNode", {}, "activateCertNode", NotBuiltYet},
      {"POST", "/copyright/queryCertNodeInfor", {}, "queryCertNode", NotBuiltYet},
      {"POST", "/copyright/queryCertByConAddr", {}, "queryCertByConAddr", NotBuiltYet},
      {"POST", "/copyright/classify/createDir", {}, "createDir", NotBuiltYet},
      {"POST", "/copyright/classify/modifyDir", {}, "modifyDir", NotBuiltYet},
      {"POST", "/copyright/classify/deleteDir", {}, "deleteDir", NotBuiltYet},
      {"POST", "/copyright/classify/queryClassifyAndCopyrightList", {}, "queryClassifyAndCopyrightList", NotBuiltYet},
      {"POST", "/copyright/classify/moveClassify", {}, "moveClassify", NotBuiltYet},
      {"POST", "/copyright/topcopyright", {}, "queryTopCopyright", NotBuiltYet},
      {"POST", "/copyright/copyrightData", {}, "queryCopyrightData", NotBuiltYet},
      {"POST", "/copyright/incomeData", {}, "queryAccountIncome", NotBuiltYet},
      {"POST", "/copyright/publishCount", {}, "copyrightCountHandler", NotBuiltYet},
  };
  return rows;
}

}  // namespace

std::vector<RouteRow> RouteTable() {
  std::vector<RouteRow> out;
  for (const auto& row : Rows()) out.push_back({row.method, Format(row)});
  return out;
}

ServicesPtr DefaultServices() {
  auto s = std::make_shared<Services>();
  s->dbs = chain::node::IndexFiles();
  const std::string list = framework::client::flags::Settings().GetString(kOuterIpEndpointsKey);
  if (list.empty()) {
    s->outerIpEndpoints = chain::util::DefaultOuterIPEndpoints();
  } else {
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
      if (!item.empty()) s->outerIpEndpoints.push_back(item);
    }
  }
  return s;
}

void RegisterRoutes(const CLIContext& ctx, platform::http::Router& router, const std::string& storeName) {
  RegisterRoutesWith(ctx, router, storeName, DefaultServices());
}

void RegisterRoutesWith(const CLIContext& ctx, platform::http::Router& router, const std::string& storeName,
                        ServicesPtr services) {
  for (const auto& row : Rows()) {
    router.HandleFunc(Format(row), row.make(ctx, services, storeName)).Methods({row.method});
  }
}

}  // namespace chain::node::client::rest
