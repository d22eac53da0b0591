// The economics route groups in process: a real `.cl` in a temporary folder, a real task
// engine, and a stand-in chain REST server on 127.0.0.1 that records every request it gets.
#include "client/api/economics/economics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <array>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/api/envelope.h"
#include "client/chain/bridge.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "client/util/player/player.h"
#include "platform/encoding/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/json/record.h"
#include "platform/log/sink.h"
#include "platform/sql/database.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace client::api::economics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ecode = util::ecode;

constexpr const char* kMe = "zuln1me";
constexpr const char* kOther = "zuln1other";
// A 64-character password group; the player key is the characters at even positions.
const std::string kGroup = [] {
  std::string g;
  for (int i = 0; i < 32; ++i) g += "kx";
  return g;
}();

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

struct Seen {
  std::string method, path, body;
};

// The chain REST server's stand-in: an answer per exact path (404 otherwise), every request
// recorded.
class FakeChain {
 public:
  using Answer = std::function<std::pair<int, std::string>(const Seen&)>;
  FakeChain()
      : server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          Seen s{req.method, req.path, req.ReadBody().value_or("")};
          Answer a;
          {
            std::lock_guard l(mu_);
            seen_.push_back(s);
            auto it = answers_.find(s.path);
            if (it != answers_.end()) a = it->second;
          }
          auto [status, body] = a ? a(s) : std::pair<int, std::string>{404, R"({"error":"no route"})"};
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
  }
  ~FakeChain() { server_.Shutdown(200ms); }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  void On(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path] = [status, body](const Seen&) { return std::pair<int, std::string>{status, body}; };
  }
  void On(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> To(const std::string& path) const {
    std::vector<Seen> out;
    for (const auto& s : Requests()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  platform::http::Server server_;
};

std::string Rec(const std::string& data, const std::string& status = "1", const std::string& total = "0",
                const std::string& message = "") {
  return json{{"status", status}, {"message", message}, {"data", data}, {"total", total}}.dump();
}
std::string TxOk(const std::string& hash, const std::string& raw_log = "[]") {
  return json{{"height", "0"}, {"txhash", hash}, {"raw_log", raw_log}, {"gas_wanted", "0"}, {"gas_used", "0"}}.dump();
}
std::string AccountOf(const std::string& addr) {
  return R"({"height":"5","result":{"type":"cosmos-sdk/Account","value":{"address":")" + addr +
         R"(","coins":[],"public_key":"","account_number":7,"sequence":3}}})";
}
// A copyright record as the chain lists it.
std::string Copyright(const std::string& hash, const std::string& creator, const std::string& extra = "") {
  json row = {{"datahash", hash}, {"creator", creator}, {"title", "T-" + hash}, {"password", kGroup},
              {"price", "50"},    {"publish_price", "5.5"}, {"downloadNum", "3"}, {"size", "12"},
              {"token", "kqz"},   {"createTimeStamp", "1600000000"}};
  if (!extra.empty()) row.update(json::parse(extra));
  return Rec(json::array({row}).dump(), "1", "1");
}

class EconomicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::sql::Database::Open((dir.path / ".cl").string());
    ASSERT_TRUE(db);
    auto crypt = util::aes::Crypt::Open(dir.path.string());
    ASSERT_TRUE(crypt);
    auto u = db::user::UserDb::Open(std::shared_ptr<platform::sql::Database>(std::move(*db)),
                                    std::make_shared<const util::aes::Crypt>(std::move(*crypt)));
    ASSERT_TRUE(u);
    udb.emplace(std::move(*u));
    db::user::Account me;
    me.Address = kMe;
    me.Name = "me-key";
    ASSERT_TRUE(udb->InsertAccount(me));
    ASSERT_TRUE(udb->SelectAccount(me));
    chain::BridgeOptions bo;
    bo.base = fake.Base();
    bo.timeout = 20s;
    s.bridge = std::make_shared<const chain::Bridge>(bo);
    task::EngineOptions eo;
    eo.query_tx = [](const std::string&) { return task::TxAnswer{}; };
    engine = std::make_unique<task::TaskEngine>(*udb, eo);
    s.db = *udb;
    s.engine = engine.get();
    fake.On(std::string("/auth/accounts/") + kMe, 200, AccountOf(kMe));
    AddEconomicsHandlers(set, s);
  }
  void TearDown() override {
    set = HandlerSet();
    if (engine) engine->Stop();
  }

  // Runs one handler on a request and answers its body.
  std::string Raw(const std::string& pkg, const std::string& name, const std::string& target,
                  const std::string& post = "") {
    auto req = std::make_unique<platform::http::Request>();
    req->method = post.empty() ? "GET" : "POST";
    EXPECT_TRUE(req->SetTarget(target));
    if (!post.empty()) req->header.Set("Content-Type", "application/x-www-form-urlencoded");
    req->SetBody(std::make_unique<platform::http::StringBodyReader>(post));
    const auto* h = set.Find(pkg, name);
    EXPECT_NE(h, nullptr) << pkg << "." << name;
    if (h == nullptr) return "";
    platform::http::ResponseRecorder w;
    (*h)(*req, w);
    return w.Body();
  }
  json Call(const std::string& pkg, const std::string& name, const std::string& target, const std::string& post = "") {
    auto body = Raw(pkg, name, target, post);
    return json::parse(body, nullptr, false);
  }
  // The task row stored for an id, with its content decoded.
  std::optional<task::TxTaskContent> Watch(const std::string& id, std::string* account = nullptr) {
    auto row = udb->GetTaskById(id);
    if (!row || !*row) return std::nullopt;
    EXPECT_EQ((*row)->Type, db::user::kTaskTx);
    if (account) *account = (*row)->Account;
    auto c = platform::json::Unmarshal<task::TxTaskContent>((*row)->Content);
    if (!c) return std::nullopt;
    return *c;
  }
  int64_t TaskCount() {
    auto rows = platform::sql::Find<db::user::Task>(udb->Engine());
    return rows ? static_cast<int64_t>(rows->size()) : -1;
  }

  platform::testing::TempDir dir;
  FakeChain fake;
  std::optional<db::user::UserDb> udb;
  std::unique_ptr<task::TaskEngine> engine;
  Services s;
  HandlerSet set;
};

bool IsTaskId(const json& v) {
  if (!v.is_string() || v.get<std::string>().size() != 32) return false;
  for (char c : v.get<std::string>()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------- searches ----------------

TEST_F(EconomicsTest, PublisherValuesNeverReachAChainPathUnchecked) {
  struct Case {
    std::string name, route, value;
  };
  const std::vector<Case> refused = {
      {"PublisherTopSell", "/publisher/top_source_sell", "..%2Fx"},
      {"PublisherTopSell", "/publisher/top_source_sell", "12ab"},
      {"PublisherTopSell", "/publisher/top_source_sell", "0"},
      {"PublisherTopSell", "/publisher/top_source_sell", "-5"},
      {"PublisherTopSell", "/publisher/top_source_sell", ""},
      {"PublishTopUpdate", "/publisher/top_source_update", "..%2Fx"},
      {"PublishTopUpdate", "/publisher/top_source_update", "a%2Fb"},
      {"PublishTopUpdate", "/publisher/top_source_update", "zuln1%3Fx"},
      {"PublishTopUpdate", "/publisher/top_source_update", ""},
      {"PublisherSourceSearch", "/publisher/source_search", "abc"},
      {"PublisherSourceSearch", "/publisher/source_search", "0"},
      {"PublisherSourceSearch", "/publisher/source_search", "..%2Fx"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.route + " " + c.value);
    fake.Clear();
    auto body = Raw("search", c.name, c.route + "?publisher_id=" + c.value);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');  // the older reply form: one JSON line
    auto j = json::parse(body);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["info"], "参数错误");
    if (c.name == "PublisherSourceSearch") {
      EXPECT_EQ(j["data"]["per_page"], 12);
      EXPECT_EQ(j["data"]["total"], 0);
      EXPECT_EQ(j["data"]["list"], json::array());
    } else {
      EXPECT_EQ(j["data"], json::array());
    }
    EXPECT_TRUE(fake.Requests().empty());
  }
}

TEST_F(EconomicsTest, PublisherListsDropItemsWhoseRecordCannotBeRead) {
  const json top = json::array({{{"datahash", "h1"}, {"name", "n1"}, {"createTimeStamp", "1600000001"}},
                                {{"datahash", "gone"}, {"name", "n2"}, {"createTimeStamp", "x"}}});
  fake.On("/copyright/queryTopCopyrightListById/5/12", 200, Rec(top.dump()));
  fake.On("/copyright/queryCopyrightListByIdOrAccount/5/zuln1abc", 200, Rec(top.dump()));
  fake.On("/copyright/queryTopCopyrightList/5", 200, Rec(top.dump()));
  fake.On("/copyright/query/h1", 200, Copyright("h1", kOther));
  fake.On("/copyright/query/gone", 200, Rec("[]"));
  fake.On(std::string("/copyright/queryBindInfo/") + kOther, 200,
          R"({"height":"1","result":{"id":"192168123456","account":"zuln1other","intro":"hi","update_time":"0"}})");

  auto sell = Call("search", "PublisherTopSell", "/publisher/top_source_sell?publisher_id=12");
  EXPECT_EQ(sell["status"], 1);
  EXPECT_EQ(sell["data"], json::parse(R"([{"name":"T-h1","hash":"h1","sell_times":3}])"));

  // The newest list needs no further query and keeps every entry.
  auto upd = Call("search", "PublishTopUpdate", "/publisher/top_source_update?publisher_id=zuln1abc");
  EXPECT_EQ(upd["data"], json::parse(R"([{"name":"n1","hash":"h1","update_time":1600000001},
                                         {"name":"n2","hash":"gone","update_time":0}])"));

  auto pop = Call("search", "PublisherPopular", "/publisher/popular");
  EXPECT_EQ(pop["data"], json::parse(R"([{"publisher_id":192168123456,"sell_times":0}])"));

  fake.On("/copyright/queryCopyrightListById", [&](const Seen& q) {
    EXPECT_EQ(json::parse(q.body), json::parse(R"({"name":"film","page_size":"12","page":"2","id":"12"})"));
    return std::pair<int, std::string>{200, Rec(top.dump(), "1", "40")};
  });
  auto found = Call("search", "PublisherSourceSearch", "/publisher/source_search?publisher_id=12&page=2&content=film");
  EXPECT_EQ(found["status"], 1) << found.dump();
  EXPECT_EQ(found["data"], json::parse(R"({"total":40,"per_page":12,"list":[
      {"hash":"h1","is_title":true,"name":"T-h1","price":"50","token":"kqz","create_time":"1600000000",
       "creator":"zuln1other","publisher":192168123456,"size":12,"sell_times":3,"file_type":0,"torrent_num":0}]})"));

  fake.On("/copyright/queryTopCopyrightListById/5/13", 500, R"({"error":"down"})");
  auto failed = Call("search", "PublisherTopSell", "/publisher/top_source_sell?publisher_id=13");
  EXPECT_EQ(failed["status"], 0);
  EXPECT_EQ(failed["data"], json::array());
}

TEST_F(EconomicsTest, PublisherSearchForms) {
  fake.On("/copyright/queryBindInfoByIdOrItro/12ab", 200,
          Rec(R"([{"creator":"zuln1x","id":"12abc","intro":""},{"creator":"zuln1y","id":"12ab","intro":""}])"));
  fake.On("/copyright/queryBindInfoByIdOrItro/99", 200, Rec("[]"));
  fake.On(std::string("/copyright/queryBindInfo/") + kOther, 200,
          R"({"height":"1","result":{"id":"192168000001","account":"zuln1other","intro":"","update_time":"0"}})");
  fake.On("/copyright/queryBindInfo/zuln1none", 200, R"({"height":"1","result":{}})");
  struct Case {
    std::string publisher;
    int status;
    std::string info;
    json data;
  };
  const std::vector<Case> cases = {
      {"ipfs%3A%2F%2F12ab.kqz", 1, "", "12ab"},
      {"ipfs%3A%2F%2F12-ab.kqz", 0, ecode::InvalidParam.Message(), json::object()},
      {"ipfs%3A%2F%2F99.kqz", 0, "", json::object()},
      {kOther, 1, "", "192168000001"},
      {"zuln1none", 0, "", json::object()},
      {"a%20b", 0, ecode::InvalidParam.Message(), json::object()},
      {"..%2Fx", 0, ecode::InvalidParam.Message(), json::object()},
      // The number runs to the last ".kqz" of the first line.
      {"ipfs%3A%2F%2F12ab.kqz.kqz", 0, ecode::InvalidParam.Message(), json::object()},
      {"ipfs%3A%2F%2F12ab.kqzzz", 1, "", "12ab"},
      {"ipfs%3A%2F%2F12ab%0A.kqz", 0, ecode::InvalidParam.Message(), json::object()},
      // A long text is read in one pass.
      {"ipfs%3A%2F%2F" + std::string(200000, 'a') + "-.kqz", 0, ecode::InvalidParam.Message(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisher);
    auto j = Call("search", "PublisherSearch", "/publisher/search?publisher=" + c.publisher);
    EXPECT_EQ(j["status"], c.status);
    if (!c.info.empty()) {
      EXPECT_EQ(j["info"], c.info);
    }
    EXPECT_EQ(j["data"], c.data);
  }
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
}

TEST_F(EconomicsTest, SearchesAndPublicSourceInfo) {
  fake.On("/copyright/queryCopyrightAuthorList", 200, Rec("", "1", "0"));
  auto empty = Call("search", "AuthorList", "/source/search/author?name=x&page_size=7");
  EXPECT_EQ(empty["status"], 1) << empty.dump();
  EXPECT_EQ(empty["data"]["per_page"], 7);
  EXPECT_EQ(empty["data"]["data"], json::array());
  EXPECT_EQ(empty["data"]["word"], json::array());

  struct Case {
    std::string answer;
    int status;
    std::string info;
    json data;
  };
  const std::vector<Case> cases = {
      {Rec(R"({"name":"movie","size":42,"files":""})", "1", "1"), 0, ecode::JsonUnmarshalErr.Message(), {}},
      {Rec(R"({"name":"movie","size":42,"files":"{bad"})", "1", "1"), 0, ecode::JsonUnmarshalErr.Message(), {}},
      {Rec(R"({"name":"movie","size":42,"files":"[]"})", "1", "0"), 0, ecode::SourceNotExistErr.Message(), {}},
      {Rec(R"({"name":"movie","size":42,"files":"[{\"name\":\"a.mp4\",\"size\":\"42\"}]"})", "1", "1"), 1, "",
       json::parse(R"({"name":"movie","size":"42","files":[{"name":"a.mp4","size":"42"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake.On("/copyright/queryResourceByDataHash/h", 200, c.answer);
    auto j = Call("search", "PublicSourceInfo", "/source/public_source_info?hash=h");
    EXPECT_EQ(j["status"], c.status) << j.dump();
    if (c.status == 0) {
      EXPECT_EQ(j["info"], c.info);
    }
    if (c.status == 1) {
      EXPECT_EQ(j["data"], c.data);
    }
  }
}

// The resource search answers its two lists as lists, also when the chain found nothing.
TEST_F(EconomicsTest, ResourceSearchListsAreNeverNull) {
  const auto answer = [](const std::string& data) {
    return json{{"status", "1"},
                {"info", ""},
                {"data", platform::encoding::Base64Encode(platform::ByteView(
                             reinterpret_cast<const uint8_t*>(data.data()), data.size()))},
                {"total", "0"}}
        .dump();
  };
  struct Case {
    std::string data;
    json resources, words;
  };
  const std::vector<Case> cases = {
      {R"({"resources":[],"words":[]})", json::array(), json::array()},
      {R"({"resources":null,"words":null})", json::array(), json::array()},
      {R"({})", json::array(), json::array()},
      {R"({"resources":[{"datahash":"h","title":"t"}],"words":["w"]})",
       json::parse(R"([{"authorId":"","createTime":"","downloadNum":"","description":"","chargeRate":"",
                        "datahash":"h","types":"","title":"t","files":"","size":"","ext":""}])"),
       json::array({"w"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    fake.On("/copyright/queryResource", 200, answer(c.data));
    auto j = Call("search", "Resources", "/source/search/resources?name=x&page_size=5");
    ASSERT_EQ(j["status"], 1) << j.dump();
    EXPECT_EQ(j["data"]["per_page"], 5);
    EXPECT_EQ(j["data"]["data"]["resources"], c.resources);
    EXPECT_EQ(j["data"]["data"]["words"], c.words);
  }
}

// ---------------- staking ----------------

TEST_F(EconomicsTest, MortgageRewardGuard) {
  const std::string rewards = std::string("/copyright/distribution/") + kMe + "/rewards/zulnvaloper1v";
  const std::string delegate = "/copyright/delegators/zulnvaloper1v/delegations";
  fake.On(delegate, 200, TxOk("AB12"));
  struct Case {
    std::string answer;
    int status;
    std::string info;
  };
  const std::vector<Case> cases = {
      {R"([{"denom":"kqz","amount":"7"},{"denom":"kqz","amount":"1.500000"}])", 0,
       "POS委托奖励1.5kqz未领取,如果直接抵押奖励会清空"},
      {R"([{"denom":"kqz","amount":"7"}])", 0, ecode::CallChainErr.Message()},
      {R"([])", 0, ecode::CallChainErr.Message()},
      {R"([{"denom":"kqz","amount":"7"},{"denom":"kqz","amount":"0"}])", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake.Clear();
    const int64_t before = TaskCount();
    fake.On(rewards, 200, c.answer);
    auto j = Call("staking", "Mortgage", "/staking/mortgage",
                  "validator_address=zulnvaloper1v&amount=2.5&pwd=secret");
    EXPECT_EQ(j["status"], c.status) << j.dump();
    if (c.status == 0) {
      EXPECT_EQ(j["info"], c.info);
      EXPECT_TRUE(fake.To(delegate).empty());
      EXPECT_EQ(TaskCount(), before);
    } else {
      ASSERT_TRUE(IsTaskId(j["data"])) << j.dump();
      auto w = Watch(j["data"]);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->active, 9);
      EXPECT_EQ(w->remark, "股权抵押");
      EXPECT_EQ(w->tx_hash, "AB12");
      ASSERT_EQ(fake.To(delegate).size(), 1u);
      auto body = json::parse(fake.To(delegate)[0].body);
      EXPECT_EQ(body["amount"].get<std::string>().rfind("2500000", 0), 0u) << body.dump();
    }
  }
}

TEST_F(EconomicsTest, StakingTransactionsMakeTheirWatches) {
  fake.On(std::string("/copyright/delegators/") + kMe + "/unbonding_delegations", 200, TxOk("R1"));
  fake.On(std::string("/copyright/distribution/") + kMe + "/rewards/zulnvaloper1v", 200, TxOk("W1"));
  struct Case {
    std::string name, route, form;
    int32_t kind;
    std::string remark, hash;
  };
  const std::vector<Case> cases = {
      {"Redeem", "/staking/redeem", "validator_address=zulnvaloper1v&amount=3&pwd=p", 10, "股权赎回", "R1"},
      {"Reward", "/staking/reward", "op_address=zulnvaloper1v&pwd=p", 8, "股权抵押领取奖励", "W1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Call("staking", c.name, c.route, c.form);
    ASSERT_EQ(j["status"], 1) << j.dump();
    std::string owner;
    auto w = Watch(j["data"], &owner);
    ASSERT_TRUE(w);
    EXPECT_EQ(owner, kMe);
    EXPECT_EQ(w->active, c.kind);
    EXPECT_EQ(w->remark, c.remark);
    EXPECT_EQ(w->tx_hash, c.hash);
  }
  // Bad input answers before any chain call.
  fake.Clear();
  EXPECT_EQ(Call("staking", "Reward", "/staking/reward", "op_address=zulnvaloper1v")["info"], "参数错误");
  EXPECT_EQ(Call("staking", "Redeem", "/staking/redeem", "validator_address=v&amount=abc&pwd=p")["info"],
            ecode::InvalidRedeem.Message());
  EXPECT_TRUE(fake.Requests().empty());
  // A refused broadcast creates no task.
  const int64_t before = TaskCount();
  fake.On(std::string("/copyright/delegators/") + kMe + "/unbonding_delegations", 200,
          TxOk("R2", "insufficient shares"));
  EXPECT_EQ(Call("staking", "Redeem", "/staking/redeem", "validator_address=zulnvaloper1v&amount=3&pwd=p")["status"],
            0);
  EXPECT_EQ(TaskCount(), before);
}

TEST_F(EconomicsTest, StakingSumsAreExact) {
  const std::string del = std::string("/staking/delegators/") + kMe + "/delegationsForVote";
  const std::string unb = std::string("/staking/delegators/") + kMe + "/unbonding_delegations";
  struct Case {
    std::string result;
    std::string want;
  };
  const std::vector<Case> delegations = {
      // The staking query writes standard units with six places; the sum is in base units.
      {R"([{"balance":{"denom":"kqz","amount":"1.000000"}},{"balance":{"denom":"kqz","amount":"2.500000"}}])",
       "3500000"},
      {R"([])", "0"},
      {R"(null)", "0"},
      // Large and fractional amounts add without rounding; a text that is not a number (the
      // empty entry of a validator that is not bonded) adds nothing.
      {R"([{"balance":{"amount":"123456789012345678901234.567890"}},{"balance":{"amount":"0.000001"}},
           {"balance":{"amount":"abc"}},{"balance":{"denom":"","amount":""}}])",
       "123456789012345678901234567891"},
  };
  for (const auto& c : delegations) {
    SCOPED_TRACE(c.result);
    fake.On(del, 200, R"({"height":"3","result":)" + c.result + "}");
    auto j = Call("staking", "MortgageSum", "/staking/mortgage/sum");
    EXPECT_EQ(j["status"], 1) << j.dump();
    EXPECT_EQ(j["data"], c.want);
  }
  fake.On(unb, 200, R"({"height":"3","result":[{"entries":[{"balance":"10"},{"balance":"5"}]},{"entries":[{"balance":"1"}]}]})");
  EXPECT_EQ(Call("staking", "RedeemSum", "/staking/redeem/sum")["data"], "16");
  fake.On(unb, 500, R"({"error":"down"})");
  EXPECT_EQ(Call("staking", "RedeemSum", "/staking/redeem/sum")["status"], 0);
}

// Without a validator filter the reward sum is the sum over every validator: the chain's total
// route needs a validator in its path, so the account's reward list (all validators) is added
// up, page by page, and written as the total route writes it.
TEST_F(EconomicsTest, RewardSumWithoutAFilterAddsTheWholeRewardList) {
  auto envelope = [](const std::string& rows, int total) {
    return json{{"status", "1"},
                {"info", ""},
                {"data", platform::encoding::Base64Encode(
                             platform::ByteView(reinterpret_cast<const uint8_t*>(rows.data()), rows.size()))},
                {"total", std::to_string(total)}}
        .dump();
  };
  std::vector<json> asked;
  fake.On("/copyright/delegators/rewardList", [&](const Seen& s) {
    auto q = json::parse(s.body);
    asked.push_back(q["Data"]);
    // Three rows in all, two validators, over two pages.
    const std::string rows = q["Data"]["page"] == "1"
                                 ? R"([{"Uid":3,"ValidatorAddress":"zulnvaloper1a","DelegatorAddress":"me","Token":"kqz","Amount":"0.500000","Status":1},
                                      {"Uid":2,"ValidatorAddress":"zulnvaloper1b","DelegatorAddress":"me","Token":"kqz","Amount":"0.250000","Status":1}])"
                                 : R"([{"Uid":1,"ValidatorAddress":"zulnvaloper1a","DelegatorAddress":"me","Token":"kqz","Amount":"1.000001","Status":1}])";
    return std::pair<int, std::string>{200, envelope(rows, 3)};
  });
  auto all = Call("staking", "RewardSum", "/staking/reward/sum");
  EXPECT_EQ(all, json::parse(R"({"status":1,"info":"","data":"1.750001"})")) << all.dump();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["delAddr"], kMe);
  EXPECT_EQ(asked[0]["valAddr"], "");
  EXPECT_EQ(asked[1]["page"], "2");
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.path.find("rewardTotal"), std::string::npos) << r.path;

  // Nothing withdrawn: "0", as the total route answers it.
  fake.On("/copyright/delegators/rewardList", 200, envelope("[]", 0));
  EXPECT_EQ(Call("staking", "RewardSum", "/staking/reward/sum")["data"], "0");
  // A failing list is the answer's failure.
  fake.On("/copyright/delegators/rewardList", 500, R"({"error":"down"})");
  EXPECT_EQ(Call("staking", "RewardSum", "/staking/reward/sum")["status"], 0);
  // With a filter the total route of that validator answers.
  fake.On(std::string("/copyright/delegators/rewardTotal/zulnvaloper1a/") + kMe, 200,
          R"({"status":"1","message":"","total":"1.500001"})");
  EXPECT_EQ(Call("staking", "RewardSum", "/staking/reward/sum?validator_address=zulnvaloper1a")["data"], "1.500001");
}

TEST_F(EconomicsTest, StakingListsAnswerTheRequestPageSize) {
  fake.On("/copyright/delegators/unbonding_delegationList", [](const Seen& s) {
    auto q = json::parse(s.body);
    EXPECT_EQ(q["Data"]["page"], "3");
    EXPECT_EQ(q["Data"]["pageSize"], "10");
    EXPECT_EQ(q["Data"]["valAddr"], "");  // an empty filter asks for every validator
    const std::string rows = R"([{"Amount":"1.500000","Shares":"2","Status":1,"FinishTime":9}])";
    return std::pair<int, std::string>{
        200, json{{"status", "1"},
                  {"info", ""},
                  {"data", platform::encoding::Base64Encode(platform::ByteView(
                               reinterpret_cast<const uint8_t*>(rows.data()), rows.size()))},
                  {"total", "31"}}
                 .dump()};
  });
  auto j = Call("staking", "RedeemList", "/staking/redeem/list?page=3&page_size=10");
  ASSERT_EQ(j["status"], 1) << j.dump();
  EXPECT_EQ(j["data"]["per_page"], 10);
  EXPECT_EQ(j["data"]["total"], 31);
  EXPECT_EQ(j["data"]["data"][0]["amount"], "1.5");
  EXPECT_EQ(j["data"]["data"][0]["finishTime"], 9);
}

// ---------------- complaints ----------------

TEST_F(EconomicsTest, ComplaintChecksInOrder) {
  fake.On("/copyright/query/mine", 200, Copyright("mine", kMe));
  fake.On("/copyright/query/theirs", 200, Copyright("theirs", kOther));
  fake.On("/copyright/complain", 200, TxOk("C1"));
  const std::string form = "author=a&producer=p&legal_number=1&legal_time=2020&content=c&pwd=secret&data_hash=";
  const std::string bank = std::string("/bank/balances/") + kMe;

  // Against one's own resource: refused before any balance is read.
  auto own = Call("complain", "Complain", "/complain", form + "mine");
  EXPECT_EQ(own["info"], ecode::ComplainInfoErr.Message());
  EXPECT_TRUE(fake.To(bank).empty());

  struct Case {
    std::string coins;
    int status;
    std::string info;
  };
  const std::vector<Case> cases = {
      {R"([{"denom":"kqz","amount":"5"}])", 0, ecode::InvalidBalance.Message()},
      {R"([{"denom":"other","amount":"100"}])", 0, ecode::InvalidBalance.Message()},
      {R"([])", 0, ecode::InvalidBalance.Message()},
      {R"([{"denom":"kqz","amount":"x"}])", 0, ecode::ParseFloatErr.Message()},
      {R"([{"denom":"kqz","amount":"5.5"}])", 1, ""},
      {R"([{"denom":"kqz","amount":"5.500000000000000001"}])", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coins);
    fake.Clear();
    fake.On(bank, 200, R"({"height":"1","result":)" + c.coins + "}");
    auto j = Call("complain", "Complain", "/complain", form + "theirs");
    EXPECT_EQ(j["status"], c.status) << j.dump();
    if (c.status == 0) {
      EXPECT_EQ(j["info"], c.info);
      EXPECT_TRUE(fake.To("/copyright/complain").empty());
    } else {
      auto w = Watch(j["data"]);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->active, 5);
      EXPECT_EQ(w->remark, "版权申诉");
      auto sent = json::parse(fake.To("/copyright/complain").at(0).body);
      EXPECT_EQ(sent["accuseAccount"], kOther);
      EXPECT_EQ(sent["complainAccount"], kMe);
    }
  }
}

TEST_F(EconomicsTest, OnlyTheAccusedAnswersOnce) {
  auto complaint = [](const std::string& accused, const std::string& status) {
    return Rec(json::array({{{"accusedAddress", accused}, {"accusedStatus", status}, {"complainHash", "h"},
                             {"complainId", "c7"}}})
                   .dump());
  };
  fake.On("/copyright/queryComplainInforByTxhash/answered", 200, complaint(kMe, "1"));
  fake.On("/copyright/queryComplainInforByTxhash/notmine", 200, complaint(kOther, "0"));
  fake.On("/copyright/queryComplainInforByTxhash/open", 200, complaint(kMe, "0"));
  fake.On("/copyright/queryComplainInforByTxhash/none", 200, Rec("[]"));
  fake.On("/copyright/complainResponse", 200, TxOk("R7"));
  fake.On("/copyright/complainPeriod", 200, "86400");
  const std::string form = "status=1&content=ok&pwd=p&tx_hash=";
  EXPECT_EQ(Call("complain", "Response", "/complain/response", form + "answered")["info"], ecode::ComplainRespondErr.Message());
  EXPECT_EQ(Call("complain", "Response", "/complain/response", form + "notmine")["info"], ecode::ComplainResponseErr.Message());
  EXPECT_TRUE(fake.To("/copyright/complainResponse").empty());
  auto ok = Call("complain", "Response", "/complain/response", form + "open");
  ASSERT_EQ(ok["status"], 1) << ok.dump();
  EXPECT_EQ(Watch(ok["data"])->active, 7);
  EXPECT_EQ(json::parse(fake.To("/copyright/complainResponse").at(0).body)["complainId"], "c7");
  EXPECT_EQ(Call("complain", "InfoTx", "/complain/info?tx_hash=none")["info"], "参数错误");
}

TEST_F(EconomicsTest, VoteWithoutAccountIsOneLine) {
  db::user::Account me;
  me.Address = kMe;
  ASSERT_TRUE(udb->DeleteAccount(me));
  auto body = Raw("complain", "Vote", "/complain/vote?status=1&complainId=c&pwd=p");
  EXPECT_EQ(body, "{\"status\":0,\"info\":\"当前帐号不存在\",\"data\":\"\"}\n");
}

// The routes that read the selected account themselves tell a failing database (`DbErr`) from
// no selection (`CurrentAccountErr`), and send nothing in either case.
TEST_F(EconomicsTest, SelectedAccountFailuresKeepTheirCodes) {
  struct Case {
    std::string pkg, name, target, form;
  };
  const std::vector<Case> routes = {
      {"complain", "Vote", "/complain/vote", "status=1&complainId=c1&pwd=p"},
      {"publisher", "PublisherBind", "/publisher/bind", "intro=hello&pwd=p"},
      {"publisher", "CurrentPublisher", "/account/publisher", ""},
  };
  const auto check = [&](const std::string& want) {
    for (const auto& r : routes) {
      SCOPED_TRACE(r.name + " " + want);
      fake.Clear();
      const std::string body = Raw(r.pkg, r.name, r.target, r.form);
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body.back(), '\n');
      auto j = json::parse(body);
      EXPECT_EQ(j["status"], 0);
      EXPECT_EQ(j["info"], want);
      EXPECT_TRUE(fake.Requests().empty());
    }
  };
  db::user::Account me;
  me.Address = kMe;
  ASSERT_TRUE(udb->DeleteAccount(me));
  check(ecode::CurrentAccountErr.Message());
  ASSERT_TRUE(udb->Engine().Exec("DROP TABLE account"));
  check(ecode::DbErr.Message());
}

TEST_F(EconomicsTest, VoteMakesItsWatch) {
  fake.On("/copyright/complainVote", 200, TxOk("V6"));
  auto body = Raw("complain", "Vote", "/complain/vote?status=1&complainId=c9&pwd=p");
  auto j = json::parse(body);
  ASSERT_EQ(j["status"], 1) << body;
  auto w = Watch(j["data"]);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->active, 6);
  EXPECT_EQ(w->remark, "版权申诉投票");
  auto sent = json::parse(fake.To("/copyright/complainVote").at(0).body);
  EXPECT_NE(sent.dump().find("c9"), std::string::npos) << sent.dump();
}

// Failures of every kind are logged, but never with a password or a resource's password group.
TEST_F(EconomicsTest, NoPasswordOrGroupReachesALog) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  util::plog::Logger::Options o;
  o.level = util::plog::Level::kDebug;
  o.stderr_sink = sink;
  auto logger = std::make_shared<const util::plog::Logger>(o);
  Services logged = s;
  logged.log = logger;
  chain::BridgeOptions bo;
  bo.base = fake.Base();
  bo.logger = logger;
  logged.bridge = std::make_shared<const chain::Bridge>(bo);
  HandlerSet h;
  AddEconomicsHandlers(h, logged);
  std::swap(set, h);
  const std::string pwd = "TopSecretPwd42";
  fake.On("/copyright/query/h", 200, Copyright("h", kOther, R"({"password":"short-group"})"));
  fake.On(std::string("/copyright/queryResourceAndAccountRelation/") + kMe + "/h", 200, Rec("author"));
  fake.On("/copyright/complain", 200, "not json");
  fake.On("/copyright/bindAccount", 500, "{\"error\":\"boom\"}");
  fake.On("/copyright/miningStage", 200, "garbage");
  fake.On("/copyright/validator/create", 200, "garbage");
  fake.On(std::string("/bank/balances/") + kMe, 200, R"({"height":"1","result":[{"denom":"kqz","amount":"9"}]})");
  const std::vector<std::array<std::string, 4>> calls = {
      {"complain", "Complain", "/complain",
       "author=a&producer=p&legal_number=1&legal_time=2020&content=c&data_hash=h&pwd=" + pwd},
      {"publisher", "PublisherBind", "/publisher/bind", "intro=i&pwd=" + pwd},
      {"contract", "CopyrightMortgage", "/copyright/mortgage", "data_hash=h&pwd=" + pwd},
      {"pos", "CreateValidator", "/validator/create",
       "pub_address=x&token_name=kqz&amount=1&name=n&authority=a&site_url=s&contact=c&remark=r&pwd=" + pwd},
      {"staking", "Reward", "/staking/reward", "op_address=v&pwd=" + pwd},
      {"player", "PlayVideo", "/source/open", "data_hash=h&file_path=/nowhere"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c[1]);
    EXPECT_EQ(Call(c[0], c[1], c[2], c[3])["status"], 0);
  }
  const std::string text = sink->Text();
  EXPECT_FALSE(text.empty());  // the failures were logged
  EXPECT_EQ(text.find(pwd), std::string::npos) << text;
  EXPECT_EQ(text.find("short-group"), std::string::npos) << text;
  EXPECT_EQ(text.find(kGroup), std::string::npos) << text;
  std::swap(set, h);
}

TEST_F(EconomicsTest, NoTransactionWithoutATaskEngine) {
  Services bare = s;
  bare.engine = nullptr;
  HandlerSet h;
  AddEconomicsHandlers(h, bare);
  std::swap(set, h);
  fake.On("/copyright/query/mine", 200, Copyright("mine", kMe));
  fake.On("/copyright/query/theirs", 200, Copyright("theirs", kOther));
  fake.On(std::string("/bank/balances/") + kMe, 200, R"({"height":"1","result":[{"denom":"kqz","amount":"9"}]})");
  const std::string form = "author=a&producer=p&legal_number=1&legal_time=2020&content=c&pwd=secret&data_hash=";
  // The route's own checks come first; only then the missing engine, and nothing is sent.
  EXPECT_EQ(Call("complain", "Complain", "/complain", form + "mine")["info"], ecode::ComplainInfoErr.Message());
  EXPECT_EQ(Call("complain", "Complain", "/complain", form + "theirs")["info"], ecode::TaskCreateErr.Message());
  EXPECT_TRUE(fake.To("/copyright/complain").empty());
  EXPECT_EQ(Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=hi")["info"],
            ecode::TaskCreateErr.Message());
  EXPECT_TRUE(fake.To("/copyright/bindAccount").empty());
  std::swap(set, h);
}

// ---------------- publisher binding ----------------

TEST_F(EconomicsTest, PublisherIdsAreTwelveDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewPublisherId();
    ASSERT_EQ(id.size(), 12u) << id;
    ASSERT_EQ(id.substr(0, 6), "192168");
    const int tail = std::stoi(id.substr(6));
    ASSERT_GE(tail, 100000);
    ASSERT_LE(tail, 999999);
  }
}

TEST_F(EconomicsTest, BindingRetriesOnlyRefusals) {
  const std::string bind = "/copyright/bindAccount";
  const std::string mine = std::string("/copyright/queryBindInfo/") + kMe;
  fake.On(mine, 200, R"({"height":"1","result":{}})");
  const std::string chinese100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "字";
    return s;
  }();
  ASSERT_EQ(chinese100.size(), 300u);

  // Too long an introduction is refused before anything is sent.
  auto long_intro = Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=" + chinese100 + "x");
  EXPECT_EQ(long_intro["info"], ecode::ContentTooLongErr.Message());
  EXPECT_TRUE(fake.Requests().empty());

  // Refused five times: five attempts, each with its own id, and the last refusal answered.
  fake.On(bind, 400, R"({"error":"account bind has exist"})");
  auto refused = Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=" + chinese100);
  EXPECT_EQ(refused["status"], 0);
  EXPECT_EQ(refused["data"], json::parse(R"({"publisher_id":"","task_id":""})"));
  auto tries = fake.To(bind);
  ASSERT_EQ(tries.size(), 5u);

  // An answer that cannot be read may stand for a broadcast: no second attempt.
  fake.Clear();
  fake.On(bind, 200, "not json");
  auto unreadable = Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=hello");
  EXPECT_EQ(unreadable["status"], 0);
  EXPECT_EQ(fake.To(bind).size(), 1u);

  // A first binding: a new id and a task of kind 4.
  fake.Clear();
  fake.On(bind, 200, TxOk("B1"));
  auto first = Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=hello");
  ASSERT_EQ(first["status"], 1) << first.dump();
  const std::string id = first["data"]["publisher_id"];
  EXPECT_EQ(id.substr(0, 6), "192168");
  EXPECT_EQ(json::parse(fake.To(bind).at(0).body)["id"], id);
  EXPECT_EQ(Watch(first["data"]["task_id"])->active, 4);

  // Binding again keeps the id: kind 17.
  fake.On(mine, 200, R"({"height":"1","result":{"id":"192168555555","account":"zuln1me","intro":"hello"}})");
  auto again = Call("publisher", "PublisherBind", "/publisher/bind", "pwd=p&intro=new");
  ASSERT_EQ(again["status"], 1);
  EXPECT_EQ(again["data"]["publisher_id"], "192168555555");
  auto w = Watch(again["data"]["task_id"]);
  EXPECT_EQ(w->active, 17);
  EXPECT_EQ(w->remark, "版权上链修改");
}

TEST(BindRetryTest, OnlyAnsweredRefusalsAreRetried) {
  namespace ec = util::ecode;
  EXPECT_TRUE(BindRetryable(platform::Error("account bind has exist")));
  EXPECT_FALSE(BindRetryable(ec::CallChainErr.AsError()));
  EXPECT_FALSE(BindRetryable(ec::IoReaderErr.AsError()));
  EXPECT_FALSE(BindRetryable(ec::JsonUnmarshalErr.AsError()));
  EXPECT_FALSE(BindRetryable(platform::Error::Wrap(ec::IoReaderErr.AsError(), "reading")));
}

TEST_F(EconomicsTest, PublisherQueryAndCurrent) {
  fake.On("/copyright/queryBindInfo/zuln1none", 200, R"({"height":"1","result":{}})");
  fake.On(std::string("/copyright/queryBindInfo/") + kMe, 200, R"({"height":"1","result":{}})");
  fake.On("/copyright/queryBindInfoByIdOrItro/7", 200, Rec(R"([{"creator":"zuln1x","id":"7","intro":"i"}])"));
  EXPECT_EQ(Raw("publisher", "PublisherQuery", "/publisher/query?account=zuln1none"),
            "{\"status\":1,\"info\":\"\",\"data\":[]}\n");
  EXPECT_EQ(Call("publisher", "CurrentPublisher", "/account/publisher")["status"], 0);
  auto byId = Call("publisher", "PublisherQuery", "/publisher/query?id=7&intro=zzz");
  EXPECT_EQ(byId["data"], json::parse(R"([{"id":7,"account":"zuln1x","intro":"i","time":0,"sell_times":0,
                                           "source_num":0,"update_time":0}])"));
  EXPECT_EQ(Call("publisher", "PublisherQuery", "/publisher/query")["info"], "参数错误");
}

// ---------------- copyright mortgage ----------------

TEST_F(EconomicsTest, MortgageFeeIsExact) {
  fake.On("/copyright/query/h", 200, Copyright("h", kOther));  // price 50
  fake.On("/copyright/mortgForCopyright", 200, TxOk("M1"));
  struct Case {
    std::string stage, fee;
  };
  const std::vector<Case> cases = {{"1.5", "0.15"}, {"0", "0"}, {"0.333333333333333333", "0.0333333333333333333"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    fake.Clear();
    fake.On("/copyright/miningStage", 200,
            json{{"status", "1"}, {"message", ""}, {"mortgage_stage", c.stage}, {"mortgage_amount", "9"},
                 {"mortgage_status", "1"}}
                .dump());
    auto j = Call("contract", "CopyrightMortgage", "/copyright/mortgage", "data_hash=h&pwd=p");
    ASSERT_EQ(j["status"], 1) << j.dump();
    auto sent = fake.To("/copyright/mortgForCopyright");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find(c.fee), std::string::npos) << sent[0].body;
    // No contribution row: the creator takes the whole share.
    EXPECT_NE(sent[0].body.find(std::string(kOther) + ":1000"), std::string::npos) << sent[0].body;
    auto w = Watch(j["data"]);
    EXPECT_EQ(w->active, 14);
    EXPECT_EQ(w->remark, "版权抵押");
    EXPECT_EQ(w->data_hash, "h");
  }
  fake.On("/copyright/query/nohash", 200, Copyright("", kOther));
  EXPECT_EQ(Call("contract", "CopyrightMortgage", "/copyright/mortgage", "data_hash=nohash&pwd=p")["info"],
            ecode::DataHashNotExistErr.Message());
}

// ---------------- validators ----------------

TEST_F(EconomicsTest, ValidatorRemarkLimitAndAnswers) {
  fake.On("/copyright/validator/create", 200, TxOk("V1"));
  std::string chinese1000;
  for (int i = 0; i < 1000; ++i) chinese1000 += "字";
  const std::string form =
      "pub_address=zulnvalconspub1x&token_name=kqz&amount=100&pwd=p&name=n&authority=a&site_url=s&contact=c&remark=";
  struct Case {
    std::string remark;
    int status;
  };
  const std::vector<Case> cases = {{std::string(3000, 'r'), 1}, {chinese1000, 1}, {std::string(3001, 'r'), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remark.size());
    fake.Clear();
    auto j = Call("pos", "CreateValidator", "/validator/create", form + c.remark);
    EXPECT_EQ(j["status"], c.status) << j.dump();
    if (c.status == 0) {
      EXPECT_EQ(j["info"], ecode::RemarkLenError.Message());
      EXPECT_TRUE(fake.Requests().empty());
    } else {
      EXPECT_EQ(Watch(j["data"])->active, 15);
      auto sent = json::parse(fake.To("/copyright/validator/create").at(0).body);
      const std::string text = sent.dump();
      EXPECT_NE(text.find("100kqz"), std::string::npos) << text;
      for (const char* v : {"\"0.10\"", "\"0.20\"", "\"0.01\""}) EXPECT_NE(text.find(v), std::string::npos) << v;
      EXPECT_EQ(sent["MinSelfDelegation"], "1") << text;
      EXPECT_EQ(sent["Commission"], json::parse(R"({"rate":"0.10","max_rate":"0.20","max_change_rate":"0.01"})"));
    }
  }
  fake.On("/slashing/validators/zulnvalconspub1x/signing_info", 200,
          R"({"height":"9","result":{"address":"a","start_height":"0","index_offset":"1","jailed_until":"t","tombstoned":false,"missed_blocks_counter":"0"}})");
  auto sign = Call("pos", "QueryValidatorSignInfo", "/validator/sign/info?pub_address=zulnvalconspub1x");
  EXPECT_EQ(sign["data"]["height"], "9");
  EXPECT_EQ(sign["data"]["Result"]["index_offset"], "1");
  fake.On("/staking/validators/zulnvaloper1v", 200,
          R"({"height":"9","result":{"operator_address":"zulnvaloper1v","jailed":false,"commission":{"commission_rates":{"rate":"0.1"}},"min_self_delegation":"1"}})");
  auto state = Call("pos", "QueryValidatorInfo", "/validator/address/info?address=zulnvaloper1v");
  EXPECT_EQ(state["data"]["result"]["Commission"]["commission_rates"]["rate"], "0.1");
  EXPECT_FALSE(state["data"]["result"].contains("commission"));

  // The node's own figures need no selected account.
  db::user::Account me;
  me.Address = kMe;
  ASSERT_TRUE(udb->DeleteAccount(me));
  fake.On("/copyright/validator/mortgMin", 200, R"({"mortg_amount":"10","status":"1"})");
  auto min = Call("pos", "ValidatorMortgage", "/validator/mortgage/min");
  EXPECT_EQ(min["status"], 1) << min.dump();
}

TEST_F(EconomicsTest, UnjailMakesItsWatch) {
  const std::string unjail = "/copyright/validator/zulnvaloper1v/unjail";
  fake.On(unjail, 200, TxOk("U1"));
  auto j = Call("pos", "ValidatorUnJail", "/validator/unjail", "op_address=zulnvaloper1v&pwd=p");
  ASSERT_EQ(j["status"], 1) << j.dump();
  std::string owner;
  auto w = Watch(j["data"], &owner);
  ASSERT_TRUE(w);
  EXPECT_EQ(owner, kMe);
  EXPECT_EQ(w->active, 16);
  EXPECT_EQ(w->remark, "解禁POS矿工");
  EXPECT_EQ(w->tx_hash, "U1");
  EXPECT_EQ(w->data_hash, "");

  // A missing field answers before any chain call; a refused broadcast stores no task.
  fake.Clear();
  EXPECT_EQ(Call("pos", "ValidatorUnJail", "/validator/unjail", "op_address=zulnvaloper1v")["info"], "参数错误");
  EXPECT_TRUE(fake.Requests().empty());
  const int64_t before = TaskCount();
  fake.On(unjail, 200, TxOk("U2", "validator not jailed"));
  EXPECT_EQ(Call("pos", "ValidatorUnJail", "/validator/unjail", "op_address=zulnvaloper1v&pwd=p")["status"], 0);
  EXPECT_EQ(TaskCount(), before);
}

// ---------------- folders ----------------

TEST_F(EconomicsTest, FoldersRelayTheServersAnswer) {
  fake.On("/copyright/classify/createDir", [](const Seen& s) {
    auto q = json::parse(s.body);
    EXPECT_EQ(q.dump().find("\"0\"") != std::string::npos, true) << s.body;
    return std::pair<int, std::string>{200, R"({"status":"1","message":"","data":null,"total":"0"})"};
  });
  auto made = Raw("classify", "CreateDir", "/classify/createDir?name=films");
  EXPECT_EQ(made, "{\"status\":1,\"info\":\"\",\"data\":{}}");
  fake.On("/copyright/classify/deleteDir", 200, R"({"status":"0","message":"folder not empty","data":null,"total":"0"})");
  auto del = Call("classify", "DeleteDir", "/classify/deleteDir?name=films&uid=3");
  EXPECT_EQ(del["status"], 0);
  EXPECT_EQ(del["info"], "folder not empty");
}

// A move names folders and the resource by the uids the listing shows; another text (a data
// hash, a negative number) is refused with the parameter error before the chain server is asked.
TEST_F(EconomicsTest, MoveTakesUidsAndRefusesOtherTextsClearly) {
  fake.On("/copyright/classify/moveClassify", 200, R"({"status":"1","message":"","data":null,"total":"0"})");
  fake.Clear();
  const std::string good = "/classify/moveClassify?to_classify_id=3&classify_id=&copyright_id=12&is_buy=1";
  EXPECT_EQ(Call("classify", "MoveCopyright", good)["status"], 1);
  ASSERT_EQ(fake.Requests().size(), 1u);
  auto sent = json::parse(fake.Requests()[0].body);
  EXPECT_EQ(sent["copyright_id"], "12") << sent;
  EXPECT_EQ(sent["to_classify_id"], "3") << sent;
  EXPECT_EQ(sent["is_buy"], "1") << sent;
  // The source folder left out is the root: 0, which the chain server reads, never "".
  EXPECT_EQ(sent["classify_id"], "0") << sent;
  for (const std::string query : {"to_classify_id=3&copyright_id=QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG",
                                  "to_classify_id=3&copyright_id=-1", "to_classify_id=x&copyright_id=12",
                                  "to_classify_id=3&classify_id=1.5&copyright_id=12",
                                  "to_classify_id=3&copyright_id=12&is_buy=yes"}) {
    fake.Clear();
    auto r = Call("classify", "MoveCopyright", "/classify/moveClassify?" + query);
    EXPECT_EQ(r["status"], 0) << query;
    EXPECT_EQ(r["info"], "参数错误") << query;
    EXPECT_TRUE(fake.Requests().empty()) << query;
  }
}

TEST_F(EconomicsTest, CopyrightTaskIsTheFinishedDownload) {
  db::user::Task t;
  t.TaskId = db::user::NewUUID();
  t.Account = kMe;
  t.Type = db::user::kTaskDownload;
  t.Hash = "h";
  t.Status = 2;
  t.Content = "{}";
  ASSERT_TRUE(udb->InsertTask(t));
  EXPECT_EQ(Call("classify", "QueryCopyrightTask", "/classify/source/taskId?data_hash=h")["info"], "任务不存在");
  t.Status = db::user::kStatusDone;
  ASSERT_TRUE(platform::sql::Update(udb->Engine(), t));
  EXPECT_EQ(Call("classify", "QueryCopyrightTask", "/classify/source/taskId?data_hash=h")["data"], t.TaskId);
}

// ---------------- sensitive words ----------------

TEST_F(EconomicsTest, SensitiveWordsPassThrough) {
  fake.On("/copyright/sensitive/save", [](const Seen& s) {
    EXPECT_EQ(json::parse(s.body), json::parse(R"({"sensitive_words":"","status":""})"));
    return std::pair<int, std::string>{200, Rec("")};
  });
  EXPECT_EQ(Raw("sensitive", "UpdateSensitive", "/copyright/sensitive/save"),
            "{\"status\":1,\"info\":\"\",\"data\":{\"sensitive_words\":\"\",\"status\":\"\"}}");
  // The chain server down: every failure is HTTPCallErr.
  Services down;
  chain::BridgeOptions bo;
  bo.base = "127.0.0.1:1";
  down.bridge = std::make_shared<const chain::Bridge>(bo);
  HandlerSet h;
  AddSensitiveHandlers(h, down);
  platform::http::Request req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/copyright/sensitive"));
  req.SetBody(std::make_unique<platform::http::StringBodyReader>(""));
  platform::http::ResponseRecorder w;
  (*h.Find("sensitive", "GetSensitive"))(req, w);
  EXPECT_EQ(json::parse(w.Body())["info"], ecode::HTTPCallErr.Message());
}

// ---------------- player and content list ----------------

// A stand-in player: it checks the signature it is given as the real player must (HMAC-SHA256
// keyed with the group's even characters over header hash, time and player id), records what
// it saw, waits for the test's gate file and exits with the code in the file "code" (0 when
// absent).
class PlayerTest : public EconomicsTest {
 protected:
  void SetUp() override {
    EconomicsTest::SetUp();
    saved_path = util::player::PlayerPath();
    const fs::path script = dir.path / "player.sh";
    const std::string d = dir.path.string();
    std::ofstream(script) << "#!/bin/sh\n"
                             "f=\"$1\"; t=''; sig=''; grp=''\n"
                             "for a in \"$@\"; do case \"$a\" in\n"
                             "  --auth_time=*) t=\"${a#--auth_time=}\";;\n"
                             "  --auth_sign=*) sig=\"${a#--auth_sign=}\";;\n"
                             "  --auth_passwd_group=*) grp=\"${a#--auth_passwd_group=}\";;\n"
                             "esac; done\n"
                             "size=$(stat -c %s \"$f\"); lim=524288\n"
                             "if [ \"$size\" -lt \"$lim\" ]; then\n"
                             "  hh=$( { cat \"$f\"; head -c $((lim - size)) /dev/zero; } | md5sum | cut -d' ' -f1)\n"
                             "else hh=$(head -c $lim \"$f\" | md5sum | cut -d' ' -f1); fi\n"
                             "key=$(printf '%s' \"$grp\" | sed 's/\\(.\\)./\\1/g')\n"
                             "want=$(printf '%s' \"$hh:$t:" << util::player::PlayerId()
                          << "\" | openssl dgst -sha256 -hmac \"$key\" | sed 's/^.*= //')\n"
                             "if [ \"$want\" = \"$sig\" ]; then echo \"ok $f\" >> " << d << "/log; else echo \"bad $f\" >> " << d
                          << "/log; exit 3; fi\n"
                             "n=0; while [ ! -e " << d << "/gate ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                             "exit $(cat " << d << "/code 2>/dev/null || echo 0)\n";
    fs::permissions(script, fs::perms::owner_all);
    util::player::SetPlayerPath(script.string());

    film = dir.path / "download" / "film";
    fs::create_directories(film / "e");
    std::ofstream(film / "a.cmp4") << std::string(1000, 'v');
    std::ofstream(film / "note.txt") << "text";
    fs::create_directories(dir.path / "elsewhere");
    std::ofstream(dir.path / "elsewhere" / "b.cmp4") << "other";
    fs::create_symlink(dir.path / "elsewhere" / "b.cmp4", film / "link.cmp4");
    db::user::Task t;
    t.TaskId = db::user::NewUUID();
    t.Account = kMe;
    t.Type = db::user::kTaskDownload;
    t.Hash = "h";
    t.Status = db::user::kStatusDone;
    task::DownloadTaskContent c;
    c.data_hash = "h";
    c.download_path = film.string();
    t.Content = *platform::json::Marshal(c);
    ASSERT_TRUE(udb->InsertTask(t));
    download_task = t.TaskId;
    fake.On("/copyright/query/h", 200, Copyright("h", kOther));
    fake.On(std::string("/copyright/queryResourceAndAccountRelation/") + kMe + "/h", 200, Rec("purchaser"));
    fake.On("/copyright/query/h2", 200, Copyright("h2", kOther));
    fake.On(std::string("/copyright/queryResourceAndAccountRelation/") + kMe + "/h2", 200, Rec("none"));
  }
  void TearDown() override {
    std::ofstream(dir.path / "gate") << "";
    EconomicsTest::TearDown();  // joins the players
    util::player::SetPlayerPath(saved_path);
  }
  json Open(const fs::path& file, const std::string& hash = "h") {
    return Call("player", "PlayVideo", "/source/open", "data_hash=" + hash + "&file_path=" + file.string());
  }
  std::vector<std::string> Log() {
    std::ifstream in(dir.path / "log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Polls until the player's record has ended; that answer is given once.
  json WaitEnded(const fs::path& file) {
    json j;
    Eventually([&] {
      j = Open(file);
      return j["status"] != 1 || j["data"]["status"] != 0;
    });
    return j;
  }

  std::string saved_path;
  fs::path film;
  std::string download_task;
};

TEST_F(PlayerTest, SignsOnlyFilesOfTheAccountsOwnTask) {
  const std::vector<fs::path> refused = {
      dir.path / "elsewhere" / "b.cmp4",           // another folder
      film / "link.cmp4",                           // a link inside that leads out
      film / ".." / ".." / "elsewhere" / "b.cmp4",  // dot-dot out of the folder
      film,                                         // the folder itself
      film / "missing.cmp4",
  };
  for (const auto& p : refused) {
    SCOPED_TRACE(p.string());
    auto j = Open(p);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["info"], ecode::PlayerErr.Message());
  }
  EXPECT_EQ(Open(film / "a.cmp4", "h2")["info"], ecode::SourceNotBuyErr.Message());
  EXPECT_TRUE(Log().empty());
}

// The rule's other halves: a publish task's encrypted copy plays; a task of another account, or
// one of the account's tasks for another resource, lends its folder to nobody.
TEST_F(PlayerTest, TheTaskMustBeTheAccountsOwnForThatResource) {
  const auto add = [&](const std::string& account, int32_t type, const std::string& hash, const fs::path& path) {
    db::user::Task t;
    t.TaskId = db::user::NewUUID();
    t.Account = account;
    t.Type = type;
    t.Hash = hash;
    t.Status = db::user::kStatusDone;
    if (type == db::user::kTaskPublish) {
      task::UploadTaskContent c;
      c.data_hash = hash;
      c.video_path = path.string();
      t.Content = *platform::json::Marshal(c);
    } else {
      task::DownloadTaskContent c;
      c.data_hash = hash;
      c.download_path = path.string();
      t.Content = *platform::json::Marshal(c);
    }
    ASSERT_TRUE(udb->InsertTask(t));
  };
  const fs::path copy = dir.path / "publish" / "movie.cmp4";  // the encrypted copy of a publish
  const fs::path copies = dir.path / "publish-dir";           // that of a folder publish
  const fs::path theirs = dir.path / "theirs";
  const fs::path other_hash = dir.path / "other-hash";
  for (const auto& d : {copy.parent_path(), copies, theirs, other_hash}) fs::create_directories(d);
  for (const auto& f : {copy, copies / "c.cmp4", theirs / "c.cmp4", other_hash / "c.cmp4"}) {
    std::ofstream(f) << std::string(100, 'v');
  }
  add(kMe, db::user::kTaskPublish, "h", copy);
  add(kMe, db::user::kTaskPublish, "h", copies);
  add(kOther, db::user::kTaskDownload, "h", theirs);
  add(kMe, db::user::kTaskDownload, "h2", other_hash);

  struct Case {
    fs::path file;
    bool plays;
  };
  const std::vector<Case> cases = {
      {copy, true},
      {copies / "c.cmp4", true},
      {theirs / "c.cmp4", false},      // another account's download of the same resource
      {other_hash / "c.cmp4", false},  // the account's own download, of another resource
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto j = Open(c.file);
    if (c.plays) {
      EXPECT_EQ(j["status"], 1) << j.dump();
      EXPECT_EQ(j["data"]["status"], 0) << j.dump();
    } else {
      EXPECT_EQ(j["status"], 0) << j.dump();
      EXPECT_EQ(j["info"], ecode::PlayerErr.Message());
    }
  }
  ASSERT_TRUE(Eventually([&] { return Log().size() == 2; }));
  EXPECT_EQ(Log()[0].rfind("ok ", 0), 0u);
  EXPECT_EQ(Log()[1].rfind("ok ", 0), 0u);
}

TEST_F(PlayerTest, OnePlayerPerPathAndEveryEndAnsweredOnce) {
  const fs::path a = film / "a.cmp4";
  auto first = Open(a);
  ASSERT_EQ(first["status"], 1) << first.dump();
  EXPECT_EQ(first["data"], json::parse(R"({"status":0,"msg":""})"));
  EXPECT_EQ(Open(a)["data"]["status"], 0);  // still running: nothing new starts
  ASSERT_TRUE(Eventually([&] { return Log().size() == 1; }));
  EXPECT_EQ(Log()[0], "ok " + a.string());  // the player accepted the signature

  std::ofstream(dir.path / "gate") << "";
  auto closed = WaitEnded(a);
  EXPECT_EQ(closed["data"]["status"], 1);
  // The next request starts a new player.
  EXPECT_EQ(Open(a)["data"]["status"], 0);
  EXPECT_EQ(WaitEnded(a)["data"]["status"], 1);
  EXPECT_EQ(Log().size(), 2u);

  // A failed player is answered once, then a new one may start.
  std::ofstream(dir.path / "code") << "5";
  EXPECT_EQ(Open(a)["data"]["status"], 0);
  auto failed = WaitEnded(a);
  EXPECT_EQ(failed["data"]["status"], -1);
  EXPECT_NE(failed["data"]["msg"].get<std::string>().find("5"), std::string::npos) << failed.dump();
  EXPECT_EQ(Open(a)["data"]["status"], 0);
  EXPECT_EQ(WaitEnded(a)["data"]["status"], -1);
  EXPECT_EQ(Log().size(), 4u);
}

// Holds the calling thread, and what it starts, to a number of tasks (threads and processes)
// while it lives: the thread moves into a pids control group of its own, which the machine's
// thread limit stands in for. Other threads of the test (the stand-in chain's) are not held.
class TaskLimit {
 public:
  // False (with the reason) where no pids controller can be written here.
  bool Start(int tasks, std::string* why) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const auto pos = line.find(":pids:");
      if (pos != std::string::npos) home_ = line.substr(pos + 6);
    }
    const fs::path root = "/sys/fs/cgroup/pids";
    if (home_.empty() || !fs::exists(root / "tasks")) return *why = "no pids control group", false;
    dir_ = root / ("zuln-player-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directory(dir_, ec);
    if (ec) return *why = "cannot make a pids control group: " + ec.message(), false;
    std::ofstream limit(dir_ / "pids.max");
    if (!(limit << tasks << std::flush)) return *why = "cannot set the control group's task limit", false;
    std::ofstream t(dir_ / "tasks");
    t << ::gettid() << std::flush;
    if (!t) return *why = "cannot move the thread into the control group", false;
    return true;
  }
  ~TaskLimit() {
    if (dir_.empty()) return;
    std::ofstream(fs::path("/sys/fs/cgroup/pids") / home_.substr(1) / "tasks") << ::gettid() << std::flush;
    // Threads that ended leave the group as they go; the removal waits for the last.
    for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  std::string home_;
  fs::path dir_;
};

// A machine out of threads or processes: the player that cannot be started, or whose watching
// thread cannot be had, answers its failure at once and leaves nothing behind, neither a record
// that says it runs nor a held lock, so the next request, with room again, plays.
TEST_F(PlayerTest, AStartWithoutRoomForThePlayerFailsAndTheNextOnePlays) {
  const fs::path a = film / "a.cmp4";
  struct Case {
    int tasks;  // the thread itself and what it may start
    const char* what;
  };
  // The route's own waits run on a shared timer thread, started with its first call: one request
  // before the limit starts it.
  EXPECT_EQ(Open(a, "h2")["info"], ecode::SourceNotBuyErr.Message());
  for (const Case& c : {Case{1, "no thread for the watcher"}, Case{2, "a watcher but no process"}}) {
    SCOPED_TRACE(c.what);
    json refused;
    {
      TaskLimit limit;
      std::string why;
      if (!limit.Start(c.tasks, &why)) GTEST_SKIP() << why;
      refused = Open(a);
    }
    ASSERT_EQ(refused["status"], 1) << refused.dump();
    EXPECT_EQ(refused["data"]["status"], -1) << refused.dump();
    EXPECT_FALSE(refused["data"]["msg"].get<std::string>().empty()) << refused.dump();
    // Nothing was left for the path: the next request starts a player, and it plays.
    auto next = Open(a);
    ASSERT_EQ(next["status"], 1) << next.dump();
    EXPECT_EQ(next["data"]["status"], 0) << next.dump();
    std::ofstream(dir.path / "gate") << "";
    EXPECT_EQ(WaitEnded(a)["data"]["status"], 1);
    fs::remove(dir.path / "gate");
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{"ok " + a.string(), "ok " + a.string()}));
}

// Requests for one path that arrive together, while its player is still starting, start one
// player and all answer what that start came to: a start that fails is a failure for each of
// them, not "running" for those that came second.
TEST_F(PlayerTest, RequestsArrivingDuringAStartAnswerThatStartsOutcome) {
  const fs::path a = film / "a.cmp4";
  const std::string script = util::player::PlayerPath();
  struct Case {
    std::string program;
    int want_status;  // of every answer
    size_t want_runs;  // players that ran (and wrote to the log)
  };
  const std::vector<Case> cases = {
      {(dir.path / "no-such-player").string(), -1, 0},
      {script, 0, 1},
  };
  constexpr int kCallers = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    util::player::SetPlayerPath(c.program);
    std::vector<json> answers(kCallers);
    {
      std::latch go(kCallers);
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          go.arrive_and_wait();
          answers[i] = Open(a);
        });
      }
    }
    for (const json& j : answers) {
      ASSERT_EQ(j["status"], 1) << j.dump();
      EXPECT_EQ(j["data"]["status"], c.want_status) << j.dump();
      if (c.want_status == -1) {
        EXPECT_FALSE(j["data"]["msg"].get<std::string>().empty()) << j.dump();
      }
    }
    if (c.want_runs > 0) {
      ASSERT_TRUE(Eventually([&] { return Log().size() == c.want_runs; }));
    }
    EXPECT_EQ(Log().size(), c.want_runs);
  }
  // The failed start left nothing behind, and the one that played ends as one player.
  std::ofstream(dir.path / "gate") << "";
  EXPECT_EQ(WaitEnded(a)["data"]["status"], 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"ok " + a.string()}));
}

TEST_F(PlayerTest, ContentListShowsEncryptedVideosOnly) {
  // Links are left out: one leads out of the folder (link.cmp4), two lead back to its parents.
  fs::create_directory_symlink(film, film / "e" / "up");
  fs::create_directory_symlink(film, film / "e" / "up2");
  auto j = Call("player", "DownloadContentList", "/source/download_content_list?task_id=" + download_task);
  ASSERT_EQ(j["status"], 1) << j.dump();
  const json want = {{"is_dir", true},
                     {"name", "film"},
                     {"size", 1000},
                     {"abs_path", film.string()},
                     {"content",
                      {{{"is_dir", false}, {"name", "a.cmp4"}, {"size", 1000}, {"abs_path", (film / "a.cmp4").string()},
                        {"content", json::array()}},
                       {{"is_dir", true}, {"name", "e"}, {"size", 0}, {"abs_path", (film / "e").string()},
                        {"content", json::array()}}}}};
  EXPECT_EQ(j["data"], want);

  db::user::Task torrent;
  torrent.TaskId = db::user::NewUUID();
  torrent.Account = kMe;
  torrent.Type = 5;
  torrent.Content = "{}";
  ASSERT_TRUE(udb->InsertTask(torrent));
  EXPECT_EQ(Call("player", "DownloadContentList", "/source/download_content_list?task_id=" + torrent.TaskId)["info"],
            ecode::PlayerErr.Message());
  EXPECT_EQ(Call("player", "DownloadContentList", "/source/download_content_list?task_id=nope")["info"],
            ecode::TaskNotExistErr.Message());
  fs::remove_all(film);
  EXPECT_EQ(Call("player", "DownloadContentList", "/source/download_content_list?task_id=" + download_task)["info"],
            ecode::FileNotFoundErr.Message());
}

}  // namespace
}  // namespace client::api::economics
