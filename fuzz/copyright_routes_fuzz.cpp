// Path values, query texts and request bodies into the copyright module's REST routes (the
// chain node's port 1317), through its real router and handlers, over a real index file that
// the node's own replay filled: copyrights, purchases, bindings, transfers, delegations and a
// complaint, replayed from the block events the application writes. These are the routes that
// build SQL from what a caller sends (searches with LIKE patterns, lists with pages and sorts,
// bindings, trades, incomes, statistics, mortgages). The first byte picks the route; the rest
// holds up to four path values and the body, separated by NUL bytes (the body is also the
// query text of a GET). Nothing reaches a chain engine: routes that would ask one stop there.
// Every request must get an answer, never a crash.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/blockchain/replay.h"
#include "chain/db/blockchain/tables.h"
#include "chain/node/app.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/rest.h"
#include "framework/types/address.h"
#include "platform/encoding/base64.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/json/writer.h"
#include "platform/sql/orm.h"

#include "in_memory_request.h"

namespace {

namespace rest = chain::node::client::rest;
namespace bc = chain::db::blockchain;
namespace sql = platform::sql;
using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Route {
  const char* method;
  const char* tmpl;
};

// The copyright routes (the account routes derive keys with a deliberately slow function and
// are fuzzed elsewhere).
const Route kRoutes[] = {
    {"GET", "/copyright/query/{datahash}"},
    {"POST", "/copyright/createCopyright"},
    {"POST", "/copyright/editorCopyright"},
    {"POST", "/copyright/downCopyright"},
    {"POST", "/copyright/bonusCopyright"},
    {"POST", "/copyright/downAndBonusCopyright"},
    {"POST", "/copyright/deleteCopyright"},
    {"POST", "/copyright/bindAccount"},
    {"POST", "/copyright/buyList"},
    {"POST", "/copyright/sellList"},
    {"POST", "/copyright/copyrightList"},
    {"POST", "/copyright/copyrightAndShareList"},
    {"POST", "/copyright/queryCopyrightByDataHashAndCreator"},
    {"POST", "/copyright/queryBindInfo/{account}"},
    {"POST", "/copyright/tradeList"},
    {"POST", "/copyright/queryTradeByBlock/{blockNum}"},
    {"GET", "/copyright/queryBindInfoByIdOrItro/{msg}"},
    {"GET", "/copyright/queryTopCopyrightList/{num}"},
    {"GET", "/copyright/queryTopCopyrightListById/{a}/{b}"},
    {"POST", "/copyright/queryCopyrightListById"},
    {"POST", "/copyright/queryCopyrightListById/{a}/{b}/{c}"},
    {"POST", "/copyright/queryCopyrightListByIdOrAccount/{a}/{b}"},
    {"POST", "/copyright/queryCopyrightAuthorList"},
    {"POST", "/copyright/queryCopyrightListByName"},
    {"POST", "/copyright/queryResource"},
    {"POST", "/copyright/queryHashNode"},
    {"POST", "/copyright/queryResourceByDataHash/{datahash}"},
    {"POST", "/copyright/queryResourceAndAccountRelation/{account}/{datahash}"},
    {"POST", "/copyright/transfer"},
    {"POST", "/copyright/txhash/{txhash}"},
    {"POST", "/copyright/trade/txhash/{txhash}"},
    {"POST", "/copyright/querycopyrightinfor/txhash/{txhash}"},
    {"POST", "/copyright/querybindinfor/txhash/{txhash}"},
    {"POST", "/copyright/delegators/{delegatorAddr}/delegations"},
    {"POST", "/copyright/delegators/delegationSlashList"},
    {"POST", "/copyright/delegators/queryValidatorsByDelAddr"},
    {"POST", "/copyright/delegators/delegationList"},
    {"POST", "/copyright/delegators/unbonding_delegationList"},
    {"POST", "/copyright/delegators/rewardList"},
    {"POST", "/copyright/delegators/rewardTotal/{validator_address}/{delegatorAddr}"},
    {"POST", "/copyright/validator/posMinerReportForm"},
    {"POST", "/copyright/delegators/detail"},
    {"POST", "/copyright/complain"},
    {"POST", "/copyright/queryComplainInforByTxhash/{txhash}"},
    {"POST", "/copyright/queryComplainInforByComplainId/{complainId}"},
    {"POST", "/copyright/queryComplainList/{account}/{type}/{page}/{pagesize}"},
    {"POST", "/copyright/queryComplain/unresponse"},
    {"POST", "/copyright/complainResponse"},
    {"POST", "/copyright/complainVote"},
    {"GET", "/copyright/complainVoteInfor/{complainId}"},
    {"GET", "/copyright/complainInfor/{a}"},
    {"POST", "/copyright/complainVoteListByComplainId/{complainId}"},
    {"POST", "/copyright/copyrightOriginHash/{datahash}"},
    {"POST", "/copyright/copyrightBonusExtrainfor/{datahash}/{address}"},
    {"POST", "/copyright/queryComplainListByAccount/{account}/{type}/{page}/{pagesize}"},
    {"POST", "/copyright/queryCopyrightTotalAndShareInfor/{account}"},
    {"POST", "/copyright/queryCopyrightIncomeInfor/{account}"},
    {"POST", "/copyright/queryTradeDetailByUid/{uid}"},
    {"POST", "/copyright/mortgForCopyright"},
    {"GET", "/copyright/copyrightMortgageInfor"},
    {"POST", "/copyright/miningStage"},
    {"GET", "/copyright/mortgAccount/{account}"},
    {"GET", "/copyright/mortgAccountDay/{day}"},
    {"POST", "/copyright/queryCopyrightMortgList"},
    {"POST", "/copyright/queryMortgRedeemList"},
    {"POST", "/copyright/sensitive/query"},
    {"GET", "/copyright/sensitive/test/{words}"},
    {"POST", "/copyright/queryCertNodeInfor"},
    {"POST", "/copyright/queryCertByConAddr"},
    {"POST", "/copyright/classify/createDir"},
    {"POST", "/copyright/classify/modifyDir"},
    {"POST", "/copyright/classify/deleteDir"},
    {"POST", "/copyright/classify/queryClassifyAndCopyrightList"},
    {"POST", "/copyright/classify/moveClassify"},
    {"POST", "/copyright/topcopyright"},
    {"POST", "/copyright/copyrightData"},
    {"POST", "/copyright/incomeData"},
    {"POST", "/copyright/publishCount"},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

// The `events` text of one block as the application's end block writes it.
std::string EventsJson(const std::vector<std::pair<std::string, Attrs>>& events) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& [type, attrs] : events) {
    w.BeginObject();
    w.Key("type");
    w.String(type);
    w.Key("attributes");
    w.BeginArray();
    for (const auto& [k, v] : attrs) {
      w.BeginObject();
      w.Key("key");
      w.String(platform::encoding::Base64Encode(platform::AsBytes(k)));
      w.Key("value");
      w.String(platform::encoding::Base64Encode(platform::AsBytes(v)));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return *w.Finish();
}

std::string Account(uint8_t b) { return framework::types::AccAddress(platform::Bytes(20, b)).String(); }
std::string Hash(char c) { return std::string(63, 'A') + c; }

Attrs Create(const std::string& tx, const std::string& datahash, const std::string& creator, const std::string& title) {
  return {{"txhash", tx},          {"datahash", datahash},   {"prehash", "QmPre"},
          {"resourceType", "2"},   {"price", "5.000000"},    {"creator", creator},
          {"title", title},        {"files", "[\"a\"]"},     {"size", "1234"},
          {"creteTime", "1600"},   {"password", "pw"},       {"token", "kqz"},
          {"rate", "0.2"},         {"fee", "1"},             {"author", "au"},
          {"finish_time", "7"},    {"publish_time", "8"},    {"origin_datahash", ""},
          {"ext", "{}"},           {"publish_price", "2.000000"}, {"to", Account(3)}};
}

// Blocks of events replayed into the index the way the node's begin block does it.
void Fill(const chain::db::IndexDbs& dbs) {
  auto bl = *dbs.Bl();
  const std::string alice = Account(1), bob = Account(2), carol = Account(4);
  const std::vector<std::vector<std::pair<std::string, Attrs>>> blocks = {
      {{"copyright-create", Create(Hash('1'), "QmSong", alice, "song 100%_a")},
       {"copyright-create", Create(Hash('2'), "QmFilm", bob, "film\\x")},
       {"bind-account", {{"txhash", Hash('3')}, {"id", "user1"}, {"intro", "hi"}, {"creator", alice}}}},
      {{"copyright-down", {{"txhash", Hash('4')}, {"datahash", "QmSong"}, {"downer", bob}, {"price", "5.000000"},
                           {"creator", alice}, {"token", "kqz"}, {"datahashAccount", Account(3)}}},
       {"coin-transfer", {{"txhash", Hash('5')}, {"from", alice}, {"to", bob}, {"token", "kqz"},
                          {"amount", "1.000000"}, {"memo", "m"}, {"fee", "0.1"}}},
       {"copyright-delegate", {{"txhash", Hash('6')}, {"validatorAddr", "zulnvaloper1v"},
                               {"delegateAccount", alice}, {"delegateAmount", "100.000000"},
                               {"delegateShares", "100.000000"}}}},
      {{"copyright-complain", {{"txhash", Hash('7')}, {"datahash", "QmSong"}, {"author", "au"},
                               {"productor", "pr"}, {"legalNumber", "L1"}, {"legalTime", "LT"},
                               {"complainInfor", "mine"}, {"complainAccount", carol}, {"accuseAccount", alice},
                               {"complainId", "C1"}, {"complainTime", "1609640000"}, {"complain_token", "kqz"},
                               {"complain_mortg", "2.000000"}, {"mortg_account", Account(3)}}}},
  };
  bc::ReplayEnv env;
  env.dbs = dbs;
  env.blockTime = 1609646400;
  env.nowText = [] { return std::string("2021-01-03 12:00:05"); };
  env.balance = [](std::string_view) { return std::string("10.000000"); };
  int64_t height = 10;
  for (const auto& events : blocks) {
    bc::BlockEvents b;
    b.BlockNum = height;
    b.Events = EventsJson(events);
    std::string status = "{";
    for (const auto& [type, attrs] : events) {
      if (status.size() > 1) status += ",";
      status += "\"" + attrs[0].second + "\":1";
    }
    b.Status = status + "}";
    b.CreateTimeStamp = 1;
    if (!sql::Insert(*bl, b)) std::abort();
    chain::node::IndexBatch batch;
    auto after = bc::Block2Db(height, env, batch);
    auto r = bl->Transaction([&]() -> platform::Result<void> {
      for (const auto& w : batch.writes()) {
        if (auto x = w(*bl); !x) return x;
      }
      return {};
    });
    if (!r) std::abort();
    after();
    ++height;
  }
}

struct World {
  std::unique_ptr<platform::amino::Codec> cdc;
  rest::CLIContext ctx;
  platform::http::Router router;
  std::filesystem::path dir;
  World() {
    chain::node::InitApp();
    cdc = chain::node::MakeCodec();
    ctx.Codec = cdc.get();
    dir = fuzzing::FreshFolder("routes");
    ctx.HomeDir = dir.string();
    auto s = std::make_shared<rest::Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir), false);
    if (!s->dbs.Bl()) std::abort();
    Fill(s->dbs);
    s->outerIpEndpoints.clear();
    // The hash-node query would wait five seconds for the torrent crawler on every call: its
    // request decoding and answer are what is fuzzed, not the wait.
    s->crawlerWait = std::chrono::milliseconds::zero();
    rest::RegisterRoutesWith(ctx, router, "copyright", s);
  }
};

// Every byte a path segment cannot carry as it is, percent-encoded: the router decodes it back.
std::string Escape(std::string_view v) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  static World* world = new World();
  const Route& route = kRoutes[data[0] % kRouteCount];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> values;
  while (values.size() < 4) {
    const size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) break;
    values.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  const std::string_view body = rest;
  std::string target;
  size_t next = 0;
  for (std::string_view t = route.tmpl; !t.empty();) {
    const size_t open = t.find('{');
    if (open == std::string_view::npos) {
      target += t;
      break;
    }
    target += t.substr(0, open);
    const size_t close = t.find('}', open);
    // A route with more variables than values given gets "x": a value must not be empty for
    // the segment to match.
    target += next < values.size() && !values[next].empty() ? Escape(values[next]) : std::string("x");
    ++next;
    t.remove_prefix(close + 1);
  }
  const bool get = std::string_view(route.method) == "GET";
  if (get && !body.empty()) target += "?" + std::string(body);
  (void)fuzzing::ServeInMemory(world->router, route.method, target, get ? std::string() : std::string(body),
                               "application/json");
  return 0;
}
