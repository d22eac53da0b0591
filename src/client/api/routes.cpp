#include "client/api/routes.h"

#include <exception>

#include "client/api/envelope.h"
#include "platform/http/loopback_guard.h"

namespace client::api {

namespace {

constexpr RouteEntry kRoutes[] = {
    {"/socket.io/", "socketio", "WsHandler"},
    {"/config/get", "config", "GetConfig"},
    {"/config/node", "config", "GetNodeConfig"},
    {"/config/set", "config", "SetConfig", Access::kChanges},
    {"/config/batch/set", "config", "SetConfigs", Access::kChanges},
    {"/block/info", "block", "Info"},
    {"/block/node", "block", "GetSeed"},
    {"/block/node/connect", "block", "ConnectSeed", Access::kChanges},
    {"/block/node/connect/process", "block", "SeedConnectProcess"},
    {"/source/tab_count", "block", "TabCount"},
    {"/ping", "ping", "Ping"},
    {"/ipfs/peers", "ipfs", "Peers"},
    {"/ipfs/repo/status", "ipfs", "RepoStatus"},
    {"/chain/peers", "block", "Peers"},
    {"/ipns/publish", "ipns", "Publish", Access::kChanges},
    {"/ipns/resolve", "ipns", "Resolve"},
    {"/ipns/down", "ipns", "Down", Access::kChanges},
    {"/queue/hash", "tx", "Tx"},
    {"/tx/retry", "tx", "ReTry", Access::kChanges},
    {"/task/info", "task", "Info"},
    {"/account/selected", "account", "Selected", Access::kChanges},
    {"/account/delete", "account", "Delete", Access::kChanges},
    {"/account/current", "account", "Current"},
    {"/account/account", "account", "Create", Access::kChanges},
    {"/account/list", "account", "List"},
    {"/account/info", "account", "Info"},
    {"/account/edit", "account", "AccountEdit", Access::kChanges},
    {"/account/export_private_key", "account", "ExportPrivateKey", Access::kChanges},
    {"/account/import_private_key", "account", "ImportPrivateKey", Access::kChanges},
    {"/account/password", "account", "Password", Access::kChanges},
    {"/account/export_mnemonic_seed", "account", "ExportMnemonic", Access::kChanges},
    {"/account/mnemonic_seed_verify", "account", "VerifyMnemonicSeed", Access::kChanges},
    {"/account/mnemonic_seed_delete", "account", "DeleteMnemonicSeed", Access::kChanges},
    {"/account/mnemonic_seed_list", "account", "ListMnemonicSeed", Access::kChanges},
    {"/account/import_mnemonic_seed", "account", "ImportMnemonicSeed", Access::kChanges},
    {"/account/my_balance", "account", "MyBalance"},
    {"/account/token_balance", "account", "TokenBalance"},
    {"/account/my_token", "account", "MyToken"},
    {"/account/select_token", "account", "SelectToken", Access::kChanges},
    {"/source/source_account_relation", "account", "SourceAccountRelation"},
    {"/wallet/transfer", "account", "Transfer", Access::kChanges},
    {"/wallet/transfer_log", "account", "TransferLog"},
    {"/wallet/transfer_detail", "account", "TransferDetail"},
    {"/account/income_data", "account", "IncomeData"},
    {"/contracts/list", "contact", "List"},
    {"/contracts/save", "contact", "Save", Access::kChanges},
    {"/contracts/delete", "contact", "Delete", Access::kChanges},
    {"/interest/switch", "interested", "Switch", Access::kChanges},
    {"/interest/status", "interested", "Status"},
    {"/copyright/nodeAuthorize", "authorize", "NodeAuthorize", Access::kChanges},
    {"/copyright/queryAuthorize", "authorize", "QueryNodeAuthorize"},
    {"/copyright/queryAuthorizeByConAddr", "authorize", "QueryNodeAuthorizeByConaddress"},
    {"/source/publish", "source", "Publish", Access::kChanges},
    {"/source/hash", "source", "Hash", Access::kChanges},
    {"/source/hash/status", "source", "HashStatus"},
    {"/source/publish/remove", "source", "RemovePublish", Access::kChanges},
    {"/source/publish/stop", "source", "StopPublish", Access::kChanges},
    {"/source/publish/start", "source", "StartPublish", Access::kChanges},
    {"/source/publish/list", "source", "UploadingList"},
    {"/source/download", "source", "Download", Access::kChanges},
    {"/source/download/list", "source", "DownloadList"},
    {"/torrent/startDownload", "source", "StartDownload", Access::kChanges},
    {"/torrent/download/restart", "source", "RestartDownload", Access::kChanges},
    {"/source/pre_status", "source", "PreStatus"},
    {"/source/my_source", "source", "MySource"},
    {"/source/my_source/count", "source", "MySourceAside"},
    {"/source/info", "source", "HashInfo"},
    {"/source/info/task", "source", "InfoWithCreator"},
    {"/source/ipfs", "source", "Ipfs", Access::kChanges},
    {"/hash_buyers", "source", "HashBuyers"},
    {"/tools/files_info", "tool", "FilesInfo", Access::kChanges},
    {"/source/edit", "source", "Edit", Access::kChanges},
    {"/source/buy", "source", "Buy", Access::kChanges},
    {"/source/delete", "source", "Delete", Access::kChanges},
    {"/p2p/metadata/hash", "p2p", "GetMetaInfoByHash", Access::kChanges},
    {"/p2p/metadata/file", "p2p", "GetMetaInfoByFile", Access::kChanges},
    {"/p2p/check/route", "p2p", "CheckRouteIsAvailable"},
    {"/source/task/complete", "torrent", "GetCompleteTask"},
    {"/source/task/complete/delete", "torrent", "DelDownload", Access::kChanges},
    {"/torrent/stopDownload", "torrent", "StopDownload", Access::kChanges},
    {"/torrent/delOne", "torrent", "DelDownload", Access::kChanges},
    {"/p2p/search", "torrent", "PpSpider", Access::kChanges},
    {"/source/search/author", "search", "AuthorList"},
    {"/source/search/name", "search", "SourceByName"},
    {"/source/search/resources", "search", "Resources"},
    {"/source/public_source_info", "search", "PublicSourceInfo"},
    {"/publisher/source_search", "search", "PublisherSourceSearch"},
    {"/publisher/search", "search", "PublisherSearch"},
    {"/publisher/popular", "search", "PublisherPopular"},
    {"/publisher/top_source_sell", "search", "PublisherTopSell"},
    {"/publisher/top_source_update", "search", "PublishTopUpdate"},
    {"/source/download_content_list", "player", "DownloadContentList"},
    {"/source/open", "player", "PlayVideo", Access::kChanges},
    {"/copyright/sensitive", "sensitive", "GetSensitive"},
    {"/copyright/sensitive/save", "sensitive", "UpdateSensitive", Access::kChanges},
    {"/staking/mortgage", "staking", "Mortgage", Access::kChanges},
    {"/staking/mortgage/preview", "staking", "MortgagePreview"},
    {"/staking/mortgage/sum", "staking", "MortgageSum"},
    {"/staking/mortgage/list", "staking", "MortgageList"},
    {"/staking/mortgage/detail", "staking", "MortgageDetail"},
    {"/staking/slash/list", "staking", "SlashList"},
    {"/staking/mortgage/validators", "staking", "QueryValidatorsByDelAddr"},
    {"/staking/redeem", "staking", "Redeem", Access::kChanges},
    {"/staking/redeem/preview", "staking", "RedeemPreview"},
    {"/staking/redeem/sum", "staking", "RedeemSum"},
    {"/staking/redeem/list", "staking", "RedeemList"},
    {"/staking/reward", "staking", "Reward", Access::kChanges},
    {"/staking/reward/unreceived", "staking", "UnReceivedReward"},
    {"/staking/reward/sum", "staking", "RewardSum"},
    {"/staking/reward/list", "staking", "RewardList"},
    {"/staking/posMinerReportForm", "staking", "PosMinerReportForm"},
    {"/complain/list", "complain", "List"},
    {"/complain/info", "complain", "InfoTx"},
    {"/complain", "complain", "Complain", Access::kChanges},
    {"/complain/response", "complain", "Response", Access::kChanges},
    {"/complain/vote/list", "complain", "VoteList"},
    {"/complain/vote", "complain", "Vote", Access::kChanges},
    {"/complain/ip", "complain", "Ip", Access::kChanges},
    {"/complain/unresponse", "complain", "UnResponseComplain"},
    {"/publisher/bind", "publisher", "PublisherBind", Access::kChanges},
    {"/publisher/query", "publisher", "PublisherQuery"},
    {"/account/publisher", "publisher", "CurrentPublisher"},
    {"/copyright/mortgage", "contract", "CopyrightMortgage", Access::kChanges},
    {"/copyright/mortgage/rate", "contract", "GetCopyrightMortgageRate"},
    {"/copyright/mortgage/list", "contract", "CopyrightMortgageList"},
    {"/copyright/mortgage/release/list", "contract", "CopyrightReleaseList"},
    {"/validator/info", "pos", "ValidatorInfo"},
    {"/validator/mortgage/min", "pos", "ValidatorMortgage"},
    {"/validator/create", "pos", "CreateValidator", Access::kChanges},
    {"/validator/address/info", "pos", "QueryValidatorInfo"},
    {"/validator/sign/info", "pos", "QueryValidatorSignInfo"},
    {"/validator/unjail", "pos", "ValidatorUnJail", Access::kChanges},
    {"/classify/createDir", "classify", "CreateDir", Access::kChanges},
    {"/classify/modifyDir", "classify", "ModeifyDir", Access::kChanges},
    {"/classify/deleteDir", "classify", "DeleteDir", Access::kChanges},
    {"/classify/queryClassifyAndCopyrightList", "classify", "QueryCopyrightListAndClassify"},
    {"/classify/moveClassify", "classify", "MoveCopyright", Access::kChanges},
    {"/classify/source/taskId", "classify", "QueryCopyrightTask"},
    {"/sys/monitor", "sys", "Monitor"},
    {"/sys/miner/info", "sys", "MinerInfo"},
    {"/sys/disk", "sys", "DiskInfo"},
    {"/sys/disk/list", "sys", "DiskList"},
    {"/download/disk", "sys", "DownloadUsage"},
    {"/path/history", "sys", "DownloadPathHistory"},
    {"/path/history/delete", "sys", "DeleteDownloadPathHistory", Access::kChanges},
    {"/sys/video/list", "sys", "FindVideo", Access::kChanges},
};

}  // namespace

std::span<const RouteEntry> RouteTable() { return kRoutes; }

void HandlerSet::Add(std::string_view package, std::string_view name, platform::http::Handler h) {
  map_[std::string(package) + "." + std::string(name)] = std::move(h);
}

const platform::http::Handler* HandlerSet::Find(std::string_view package, std::string_view name) const {
  auto it = map_.find(std::string(package) + "." + std::string(name));
  return it == map_.end() ? nullptr : &it->second;
}

void Router(platform::http::ServeMux& mux, const HandlerSet& handlers, const util::plog::Logger& log) {
  for (const RouteEntry& r : kRoutes) {
    const platform::http::Handler* h = handlers.Find(r.package, r.handler);
    platform::http::Handler inner;
    if (h) {
      inner = *h;
    } else {
      inner = [](platform::http::Request&, platform::http::ResponseWriter& w) {
        ErrorRes(w, platform::Error(kNotBuiltYet));
      };
    }
    if (r.access == Access::kChanges) inner = platform::http::ScriptedOrSameSiteOnly(std::move(inner));
    mux.HandleFunc(r.path, [inner = std::move(inner), pattern = std::string(r.path), &log](
                               platform::http::Request& req, platform::http::ResponseWriter& w) {
      try {
        inner(req, w);
      } catch (const std::exception& e) {
        log.Error("api handler failed", {{"route", pattern}, {"err", e.what()}});
        throw;
      }
    });
  }
}

}  // namespace client::api
