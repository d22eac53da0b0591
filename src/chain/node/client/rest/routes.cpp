// The route table of the copyright module's REST interface: 108 rows in registration order,
// each with one method. The router tries them in this order; a path that matches a row but not
// its method is answered 405, one that matches none 404.
#include <sstream>

#include "chain/node/chain_node.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/complain.h"
#include "chain/node/client/rest/economics.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/client/rest/purchase.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/staking.h"
#include "chain/util/outer_ip.h"
#include "framework/client/flags/flags.h"

namespace chain::node::client::rest {

namespace {

using Constructor = Handler (*)(const CLIContext&, const ServicesPtr&, const std::string&);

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
  static const auto* rows = new std::vector<Row>{
      {"GET", "/accountList", {}, "AccountListRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return AccountListRequestHandlerFn(c, s); }},
      {"GET", "/createAccount/{name}/{password}", {}, "CreateAccountRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return CreateAccountRequestHandlerFn(c, s); }},
      {"GET", "/deleteAccount/{name}/{password}", {}, "DeleteAccountRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return DeleteAccountRequestHandlerFn(c, s); }},
      {"GET", "/exportAccount/{name}/{decryptPassword}/{encryptPassword}", {}, "ExportAccountRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return ExportAccountRequestHandlerFn(c, s); }},
      {"POST", "/importAccount/{name}/{localPassword}/{encryptPassword}", {}, "ImportAccountRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return ImportAccountRequestHandlerFn(c, s); }},
      {"POST", "/mnemonicAccount/{name}/{password}", {}, "ImportAccountMnemonicRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return ImportAccountMnemonicRequestHandlerFn(c, s); }},
      {"GET", "/editAccount/{name}/{oldPassword}/{newPassword}", {}, "EditAccountPaswordRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return EditAccountPaswordRequestHandlerFn(c, s); }},
      {"POST", "/account/validpassword/{name}/{password}", {}, "ValidAccountPaswordRequestHandlerFn", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return ValidAccountPaswordRequestHandlerFn(c, s); }},
      {"GET", "/copyright/query/{datahash}", {}, "queryCopyrightByDatahash", [](const CLIContext& c, const ServicesPtr& s, const std::string& store) { return queryCopyrightByDatahash(c, s, store); }},
      {"POST", "/copyright/createCopyright", {}, "createCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return createCopyright(c, s); }},
      {"POST", "/copyright/editorCopyright", {}, "editorCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return editorCopyright(c, s); }},
      {"POST", "/copyright/downCopyright", {}, "downCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return downCopyright(c, s); }},
      {"POST", "/copyright/bonusCopyright", {}, "bonusCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return bonusCopyright(c, s); }},
      {"POST", "/copyright/downAndBonusCopyright", {}, "downAndBonusCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return downAndBonusCopyright(c, s); }},
      {"POST", "/copyright/deleteCopyright", {}, "deleteCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return deleteCopyright(c, s); }},
      {"POST", "/copyright/bindAccount", {}, "bindAccount", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return bindAccount(c, s); }},
      {"POST", "/copyright/buyList", {}, "queryBuyList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBuyList(c, s); }},
      {"POST", "/copyright/sellList", {}, "querySellList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return querySellList(c, s); }},
      {"POST", "/copyright/copyrightList", {}, "queryCopyrightList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightList(c, s); }},
      {"POST", "/copyright/copyrightAndShareList", {}, "queryCopyrightAndShareList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightAndShareList(c, s); }},
      {"POST", "/copyright/queryCopyrightByDataHashAndCreator", {}, "queryCopyrightByDatahashAndCreator", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightByDatahashAndCreator(c, s); }},
      {"POST", "/copyright/queryBindInfo/{account}", {}, "queryBindInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBindInforHandler(c, s); }},
      {"POST", "/copyright/tradeList", {}, "queryTradeList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTradeList(c, s); }},
      {"POST", "/copyright/queryTradeByBlock/{blockNum}", {}, "queryTradeListByBlockNum", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTradeListByBlockNum(c, s); }},
      {"GET", "/copyright/queryBindInfoByIdOrItro/{msg}", {}, "queryBindInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryBindInfor(c, s); }},
      {"GET", "/copyright/queryTopCopyrightList/{num}", {}, "queryTopCopyrightList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTopCopyrightList(c, s); }},
      {"GET", "/copyright/queryTopCopyrightListById/{%s}/{%s}", {"num", "id"}, "queryTopCopyrightListById", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTopCopyrightListById(c, s); }},
      {"POST", "/copyright/queryCopyrightListById", {}, "queryCopyrightListById", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightListById(c, s); }},
      {"POST", "/copyright/queryCopyrightListById/{%s}/{%s}/{%s}", {"page", "pagesize", "id"}, "queryCopyrightListById", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightListById(c, s); }},
      {"POST", "/copyright/queryCopyrightListByIdOrAccount/{%s}/{%s}", {"num", "param"}, "queryCopyrightListByIdOrAccount", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightListByIdOrAccount(c, s); }},
      {"POST", "/copyright/queryCopyrightAuthorList", {}, "queryCopyrightAuthorListByName", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightAuthorListByName(c, s); }},
      {"POST", "/copyright/queryCopyrightListByName", {}, "queryCopyrightListByName", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightListByName(c, s); }},
      {"POST", "/copyright/queryResource", {}, "queryResource", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryResource(c, s); }},
      {"POST", "/copyright/queryHashNode", {}, "queryDhtNodeInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDhtNodeInfor(c, s); }},
      {"POST", "/copyright/queryResourceByDataHash/{datahash}", {}, "queryResourceByDataHash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryResourceByDataHash(c, s); }},
      {"POST", "/copyright/queryResourceAndAccountRelation/{account}/{datahash}", {}, "queryResourceAndHashRelation", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryResourceAndHashRelation(c, s); }},
      {"POST", "/copyright/transfer", {}, "transferCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return transferCopyright(c, s); }},
      {"POST", "/copyright/txhash/{txhash}", {}, "queryStatusBytxHash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryStatusBytxHash(c, s); }},
      {"POST", "/copyright/trade/txhash/{txhash}", {}, "queryTradeListByTxhash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTradeListByTxhash(c, s); }},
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
      {"POST", "/copyright/distribution/community/rewards", {}, "getDistributionCommunityReward", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return getDistributionCommunityReward(c, s); }},
      {"GET", "/copyright/distribution/{delegatorAddr}/rewards/{validatorAddr}", {}, "queryDistributionInfo", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return queryDistributionInfo(c); }},
      {"POST", "/copyright/distribution/{delegatorAddr}/rewards/{validatorAddr}", {}, "getDistributionReward", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return getDistributionReward(c, s); }},
      {"POST", "/copyright/delegators/rewardList", {}, "queryDelegationRewardListHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationRewardListHandler(c, s); }},
      {"POST", "/copyright/delegators/rewardTotal/{validator_address}/{delegatorAddr}", {}, "queryDelegationRewardTotalHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryDelegationRewardTotalHandler(c, s); }},
      {"POST", "/copyright/validators/{validatorAddr}/rewards", {}, "validatorsRewards", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return validatorsRewards(c, s); }},
      {"POST", "/copyright/validator/posMinerReportForm", {}, "posMinerReportForm", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return posMinerReportForm(c, s); }},
      {"POST", "/copyright/delegators/detail", {}, "queryDeletatorDeletatorDetail", [](const CLIContext& c, const ServicesPtr&, const std::string&) { return queryDeletatorDeletatorDetail(c); }},
      {"POST", "/copyright/complain", {}, "copyrightComplainHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightComplainHandler(c, s); }},
      {"POST", "/copyright/queryComplainInforByTxhash/{txhash}", {}, "queryComplainIdByTxhashHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainIdByTxhashHandler(c, s); }},
      {"POST", "/copyright/queryComplainInforByComplainId/{complainId}", {}, "queryComplainIdByComplainIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainIdByComplainIdHandler(c, s); }},
      {"POST", "/copyright/queryComplainList/{account}/{type}", {}, "queryComplainListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListIdHandler(c, s); }},
      {"POST", "/copyright/queryComplainList/{account}/{type}/{page}", {}, "queryComplainListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListIdHandler(c, s); }},
      {"POST", "/copyright/queryComplainList/{account}/{type}/{page}/{pagesize}", {}, "queryComplainListIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListIdHandler(c, s); }},
      {"POST", "/copyright/queryComplain/unresponse", {}, "complainUnResponseHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return complainUnResponseHandler(c, s); }},
      {"POST", "/copyright/complainResponse", {}, "copyrightComplainResponseHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightComplainResponseHandler(c, s); }},
      {"POST", "/copyright/complainVote", {}, "copyrightComplainVoteHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightComplainVoteHandler(c, s); }},
      {"GET", "/copyright/complainVoteInfor/{complainId}", {}, "copyrightVoteInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightVoteInforHandler(c, s); }},
      {"GET", "/copyright/complainInfor/{%s}", {"complainId"}, "copyrightComplainInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightComplainInforHandler(c, s); }},
      {"GET", "/copyright/complainPeriod", {}, "copyrightComplainPeriodHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightComplainPeriodHandler(c, s); }},
      {"POST", "/copyright/complainVoteListByComplainId/{complainId}", {}, "queryComplainVoteListByComplainIdHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainVoteListByComplainIdHandler(c, s); }},
      {"POST", "/copyright/complain/copyrightIp", {}, "copyrightIpInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightIpInforHandler(c, s); }},
      {"POST", "/copyright/copyrightOriginHash/{datahash}", {}, "queryCopyrightOriginHash", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightOriginHash(c, s); }},
      {"POST", "/copyright/copyrightBonusExtrainfor/{datahash}/{address}", {}, "bonusCopyrightStatus", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return bonusCopyrightStatus(c, s); }},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}", {}, "queryComplainListByAccountHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListByAccountHandler(c, s); }},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}/{page}", {}, "queryComplainListByAccountHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListByAccountHandler(c, s); }},
      {"POST", "/copyright/queryComplainListByAccount/{account}/{type}/{page}/{pagesize}", {}, "queryComplainListByAccountHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryComplainListByAccountHandler(c, s); }},
      {"POST", "/copyright/queryCopyrightTotalAndShareInfor/{account}", {}, "queryCopyrightTotalAndShareInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightTotalAndShareInforHandler(c, s); }},
      {"POST", "/copyright/queryCopyrightIncomeInfor/{account}", {}, "queryCopyrightIncomeInforHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightIncomeInforHandler(c, s); }},
      {"POST", "/copyright/queryTradeDetailByUid/{uid}", {}, "queryTradeDetailByUid", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTradeDetailByUid(c, s); }},
      {"POST", "/copyright/mortgForCopyright", {}, "mortageForcopyrightHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return mortageForcopyrightHandler(c, s); }},
      {"GET", "/copyright/copyrightMortgageInfor", {}, "copyrightMortgage", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightMortgage(c, s); }},
      {"POST", "/copyright/miningStage", {}, "miningStage", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return miningStage(c, s); }},
      {"GET", "/copyright/mortgAccount/{account}", {}, "mortgAccount", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return mortgAccount(c, s); }},
      {"GET", "/copyright/mortgAccountDay/{day}", {}, "mortgAccountDay", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return mortgAccountDay(c, s); }},
      {"GET", "/copyright/mortgAmount", {}, "mortgAmount", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return mortgAmount(c, s); }},
      {"POST", "/copyright/queryCopyrightMortgList", {}, "queryCopyrightMortgList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightMortgList(c, s); }},
      {"POST", "/copyright/queryMortgRedeemList", {}, "queryMortgRedeemList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryMortgRedeemList(c, s); }},
      {"POST", "/copyright/txretry/{txhash}", {}, "txhashRetry", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return txhashRetry(c, s); }},
      {"POST", "/copyright/sensitive/save", {}, "saveSensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return saveSensitiveInfor(c, s); }},
      {"POST", "/copyright/sensitive/query", {}, "querySensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return querySensitiveInfor(c, s); }},
      {"GET", "/copyright/sensitive/test/{words}", {}, "testSensitiveInfor", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return testSensitiveInfor(c, s); }},
      {"POST", "/copyright/activateCertNode", {}, "activateCertNode", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return activateCertNode(c, s); }},
      {"POST", "/copyright/queryCertNodeInfor", {}, "queryCertNode", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCertNode(c, s); }},
      {"POST", "/copyright/queryCertByConAddr", {}, "queryCertByConAddr", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCertByConAddr(c, s); }},
      {"POST", "/copyright/classify/createDir", {}, "createDir", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return createDir(c, s); }},
      {"POST", "/copyright/classify/modifyDir", {}, "modifyDir", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return modifyDir(c, s); }},
      {"POST", "/copyright/classify/deleteDir", {}, "deleteDir", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return deleteDir(c, s); }},
      {"POST", "/copyright/classify/queryClassifyAndCopyrightList", {}, "queryClassifyAndCopyrightList", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryClassifyAndCopyrightList(c, s); }},
      {"POST", "/copyright/classify/moveClassify", {}, "moveClassify", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return moveClassify(c, s); }},
      {"POST", "/copyright/topcopyright", {}, "queryTopCopyright", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryTopCopyright(c, s); }},
      {"POST", "/copyright/copyrightData", {}, "queryCopyrightData", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryCopyrightData(c, s); }},
      {"POST", "/copyright/incomeData", {}, "queryAccountIncome", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return queryAccountIncome(c, s); }},
      {"POST", "/copyright/publishCount", {}, "copyrightCountHandler", [](const CLIContext& c, const ServicesPtr& s, const std::string&) { return copyrightCountHandler(c, s); }},
  };
  return *rows;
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
