// The bridge against a loopback stand-in for the chain REST server: the two failure schemes,
// error mapping, path encoding, the transaction form and the answer shapes of the calls.
#include "client/chain/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "client/chain/account.h"
#include "client/chain/copyright.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "client/chain/staking.h"
#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "platform/encoding/base64.h"
#include "platform/http/server.h"
#include "platform/log/sink.h"
#include "util/trerr/trerr.h"

namespace client::chain {
namespace {

namespace ecode = client::util::ecode;
using nlohmann::json;

constexpr const char* kAddr = "zuln1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

struct Seen {
  std::string method, path, raw_path, body, content_type, log_header;
};

// A stand-in REST server: answers each request with `answer(path)` and records what it saw.
class Fake {
 public:
  using Answer = std::function<std::pair<int, std::string>(const Seen&)>;

  explicit Fake(Answer answer)
      : answer_(std::move(answer)),
        server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          Seen s{req.method, req.path, req.raw_path, req.ReadBody().value_or(""), req.header.Get("Content-Type"),
                 req.header.Get("Log")};
          {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(s);
          }
          auto [status, body] = answer_(s);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
  }
  ~Fake() { server_.Shutdown(std::chrono::milliseconds(200)); }

  std::string Base() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  Seen Last() const { return Requests().back(); }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  platform::http::Server server_;
};

// A raw loopback listener that reads one request and then writes `reply` and closes (or, with
// `hold`, keeps the connection open without answering until it is destroyed).
class RawServer {
 public:
  RawServer(std::string reply, bool hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (!hold) {
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return done_; });
      }
      ::close(c);
    });
  }
  ~RawServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Logged {
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<const util::plog::Logger> logger;
  Logged() {
    util::plog::Logger::Options o;
    o.level = util::plog::Level::kDebug;
    o.stderr_sink = sink;
    logger = std::make_shared<const util::plog::Logger>(o);
  }
};

BridgeOptions Opts(const std::string& base, const Logged& log,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  BridgeOptions o;
  o.base = base;
  o.timeout = timeout;
  o.logger = log.logger;
  return o;
}

std::string AccountReply(const std::string& number = "7", const std::string& sequence = "3") {
  return R"({"height":"5","result":{"type":"cosmos-sdk/Account","value":{"address":")" + std::string(kAddr) +
         R"(","coins":[{"denom":"kqz","amount":"10.000000"}],"public_key":"","account_number":)" + number +
         R"(,"sequence":)" + sequence + R"(}}})";
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = ::util::trerr::ParseTable("insufficient funds\t余额不足\naccount only exist\t钱包已存在\n");
    ASSERT_TRUE(t.has_value());
    ::util::trerr::InstallTable(std::move(*t));
  }
  void TearDown() override { ::util::trerr::InstallTable(::util::trerr::Table()); }
};

TEST_F(BridgeTest, ParseErrTable) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "请求失败"},
      {"plain failure", "plain failure"},
      {"[1,2]", "[1,2]"},
      {R"({"other":"x"})", R"({"other":"x"})"},
      {R"({"error":"x"})", "x"},
      {R"({"error":"insufficient funds: 1kqz < 2kqz"})", "余额不足"},
      {R"({"error":"{\"codespace\":\"sdk\",\"message\":\"account only exist\"}"})", "钱包已存在"},
      {R"({"error":"{\"message\":\"\"}"})", R"({"message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseErr(c.body).Text(), c.want) << c.body;
}

TEST_F(BridgeTest, UrlJoinsBaseAndEncodesEachValueAsOneSegment) {
  Logged log;
  struct Case {
    std::string base, pattern;
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {"127.0.0.1:1317", "/createAccount/{n}/{p}", {"a", "b"}, "http://127.0.0.1:1317/createAccount/a/b"},
      {"http://127.0.0.1:1317/", "createAccount/{n}/{p}", {"a", "b"}, "http://127.0.0.1:1317/createAccount/a/b"},
      {"127.0.0.1:1", "auth/accounts/{a}", {"x/y?z#w% v"}, "http://127.0.0.1:1/auth/accounts/x%2Fy%3Fz%23w%25%20v"},
      {"127.0.0.1:1", "blocks/latest", {}, "http://127.0.0.1:1/blocks/latest"},
  };
  for (const auto& c : cases) {
    Bridge b(Opts(c.base, log));
    EXPECT_EQ(b.Url(Route{.pattern = c.pattern, .values = c.values}), c.want);
  }
}

TEST_F(BridgeTest, PasswordsArriveWholeAndNeverReachLogsOrErrors) {
  const std::string marker = "Pw/?#% MARKER";
  Fake fake([](const Seen& s) -> std::pair<int, std::string> {
    if (s.path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply()};
    return {500, R"({"error":"something failed"})"};
  });
  Logged log;
  Bridge b(Opts(fake.Base(), log));
  auto made = CreateAccount(b, "alice", marker);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(fake.Last().path, "/createAccount/alice/" + marker);
  EXPECT_EQ(fake.Last().method, "GET");

  // Every call that carries a secret, against a server that refuses and one that is gone.
  auto all_calls = [&](const Bridge& br) {
    std::vector<platform::Error> errs;
    auto keep = [&](const auto& r) {
      if (!r) errs.push_back(r.error());
    };
    keep(CreateAccount(br, "n", marker));
    keep(ImportAccountMnemonic(br, marker, "n", marker));
    keep(ImportAccountPk(br, marker, "n", marker, marker));
    keep(DeleteAccount(br, "n", marker));
    keep(ExportAccountPk(br, "n", marker, marker));
    keep(VerifyPassword(br, "n", marker));
    keep(ModifyPassword(br, "n", marker, marker));
    keep(TransferSign(br, kAddr, kAddr, "kqz", "1", "n", marker, "", "0.1"));
    keep(EditSource(br, EditSourceReq{kAddr, "n", marker, "h", "1kqz", "t", "0.1", "", "", "a"}));
    keep(RewardBuy(br, "h", kAddr, "n", marker, "x:1000"));
    keep(DeleteCopyRightSign(br, kAddr, "h", "1kqz", "n", marker));
    keep(CreateCopyright(br, CreateCopyrightReq{.account = kAddr, .key_name = "n", .password = marker}));
    keep(BindAccountSign(br, kAddr, "1", "i", "n", marker));
    keep(Delegation(br, kAddr, "n", marker, "1", "v"));
    keep(UnDelegation(br, kAddr, "n", marker, "1", "v"));
    keep(GetReward(br, "v", kAddr, "n", marker));
    keep(CopyRightComplain(br, ComplainReq{.complainAccount = kAddr, .key_name = "n", .password = marker}));
    keep(CopyRightComplainResponse(br, "h", "1", "c", "s", kAddr, "n", marker));
    keep(CopyRightComplainVote(br, "1", "c", kAddr, "n", marker));
    keep(CopyRightIp(br, kAddr, "n", "c", "h", kAddr, marker));
    keep(RewardMortgage(br, "h", kAddr, "n", marker, "x:1000", "1"));
    keep(UnJailValidator(br, kAddr, "v", "n", marker));
    keep(CreateValidator(br, CreateValidatorReq{.account = kAddr, .key_name = "n", .password = marker}));
    keep(NodeAuthorize(br, kAddr, "s", "m", "n", marker, "c"));
    return errs;
  };
  auto errs = all_calls(b);
  EXPECT_GE(errs.size(), 20u);
  Bridge gone(Opts("127.0.0.1:1", log));
  auto errs2 = all_calls(gone);
  EXPECT_GE(errs2.size(), 20u);
  // The HTTP client reports a URL in its normal form (host in lower case), which differs from the
  // one the bridge built from such a base.
  Bridge gone_upper(Opts("LOCALHOST:1", log));
  auto upper = all_calls(gone_upper);
  EXPECT_GE(upper.size(), 20u);
  errs2.insert(errs2.end(), upper.begin(), upper.end());
  for (const auto& e : errs) EXPECT_EQ(e.Text().find("MARKER"), std::string::npos) << e.Text();
  for (const auto& e : errs2) EXPECT_EQ(e.Text().find("MARKER"), std::string::npos) << e.Text();
  EXPECT_FALSE(log.sink->Text().empty());
  EXPECT_EQ(log.sink->Text().find("MARKER"), std::string::npos) << log.sink->Text();
  EXPECT_EQ(log.sink->Text().find("%20MARKER"), std::string::npos);
}

TEST_F(BridgeTest, FailureSchemes) {
  Logged log;
  auto is = [](const platform::Error& e, const ecode::Code& c) { return e.Is(c.AsError()); };
  // Nobody listens: HttpCall reads it as an I/O failure, the direct scheme as a call failure.
  {
    Bridge b(Opts("127.0.0.1:1", log));
    auto a = AuthAccount(b, kAddr);
    ASSERT_FALSE(a);
    EXPECT_TRUE(is(a.error(), ecode::IoReaderErr)) << a.error().Text();
    auto c = CopyrightQuery(b, "h");
    ASSERT_FALSE(c);
    EXPECT_TRUE(is(c.error(), ecode::CallChainErr)) << c.error().Text();
  }
  // A body cut off before its declared length: a read failure in both schemes.
  for (bool direct : {false, true}) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\"", false);
    Bridge b(Opts(raw.Base(), log));
    auto err = direct ? CopyrightQuery(b, "h").error() : AuthAccount(b, kAddr).error();
    EXPECT_TRUE(is(err, ecode::IoReaderErr)) << err.Text();
  }
  // No answer at all ends with the bridge's time-out.
  {
    RawServer raw("", true);
    Bridge b(Opts(raw.Base(), log, std::chrono::milliseconds(300)));
    auto a = AuthAccount(b, kAddr);
    ASSERT_FALSE(a);
    EXPECT_TRUE(is(a.error(), ecode::IoReaderErr)) << a.error().Text();
  }
  // Status other than 200: ParseErr in both schemes, empty and non-JSON bodies included.
  {
    std::string body;
    Fake fake([&](const Seen&) { return std::make_pair(500, body); });
    Bridge b(Opts(fake.Base(), log));
    body = "";
    EXPECT_EQ(AuthAccount(b, kAddr).error().Text(), "请求失败");
    body = "<html>oops</html>";
    EXPECT_EQ(CopyrightQuery(b, "h").error().Text(), "<html>oops</html>");
    body = R"({"error":"insufficient funds"})";
    EXPECT_EQ(BankBalances(b, kAddr).error().Text(), "余额不足");
  }
  // A 200 body that does not decode: CallChainErr for HttpCall, JsonUnmarshalErr when direct.
  {
    Fake fake([](const Seen&) { return std::make_pair(200, std::string("not json")); });
    Bridge b(Opts(fake.Base(), log));
    EXPECT_TRUE(is(AuthAccount(b, kAddr).error(), ecode::CallChainErr));
    EXPECT_TRUE(is(BankBalances(b, kAddr).error(), ecode::JsonUnmarshalErr));
    EXPECT_EQ(fake.Requests().front().content_type, "application/json");
    EXPECT_EQ(fake.Requests().front().log_header, "true");
  }
  // Replies beyond the cap are refused as read failures.
  {
    std::string big(4096, 'x');
    Fake fake([&](const Seen&) { return std::make_pair(200, big); });
    BridgeOptions o = Opts(fake.Base(), log);
    o.max_body_bytes = 1024;
    Bridge b(o);
    EXPECT_TRUE(is(AuthAccount(b, kAddr).error(), ecode::IoReaderErr));
  }
}

TEST_F(BridgeTest, KeyRoutesMapJsonRpcErrors) {
  Logged log;
  std::pair<int, std::string> answer;
  Fake fake([&](const Seen&) { return answer; });
  Bridge b(Opts(fake.Base(), log));
  answer = {500, R"({"jsonrpc":"2.0","id":"","error":{"code":-32603,"message":"Internal","data":"account only exist"}})"};
  EXPECT_EQ(CreateAccount(b, "a", "p").error().Text(), "钱包已存在");
  EXPECT_EQ(ImportAccountMnemonic(b, "w", "a", "p").error().Text(), "钱包已存在");
  EXPECT_EQ(ImportAccountPk(b, "armor", "a", "p1", "p2").error().Text(), "钱包已存在");
  EXPECT_EQ(fake.Last().path, "/importAccount/a/p1/p2");
  EXPECT_EQ(fake.Last().body, "armor");
  answer = {400, R"({"error":"account only exist"})"};
  EXPECT_EQ(CreateAccount(b, "a", "p").error().Text(), "钱包已存在");
  answer = {200, R"({"name":"a","type":"local","address":"zuln1x","pubkey":"zulnpub1y","mnemonic":"w1 w2"})"};
  auto ok = CreateAccount(b, "a", "p");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Address, "zuln1x");
  EXPECT_EQ(ok->Mnemonic, "w1 w2");
  answer = {200, R"({"status":"0","message":"whatever"})"};
  auto del = DeleteAccount(b, "a", "p");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->first, "0");
  answer = {200, "-----BEGIN TENDERMINT PRIVATE KEY-----\nabc\n"};
  EXPECT_EQ(*ExportAccountPk(b, "a", "p", "e"), "-----BEGIN TENDERMINT PRIVATE KEY-----\nabc\n");
}

TEST_F(BridgeTest, TransactionForm) {
  Logged log;
  std::string tx_answer = R"({"height":"0","txhash":"ABC","raw_log":"[]","gas_wanted":"1","gas_used":"1"})";
  Fake fake([&](const Seen& s) -> std::pair<int, std::string> {
    if (s.path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply("12", "34")};
    return {200, tx_answer};
  });
  Bridge b(Opts(fake.Base(), log));
  auto r = TransferSign(b, kAddr, "zuln1to", "kqz", "1.5", "key", "pw", "memo text", "0.01");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->txhash, "ABC");
  auto sent = fake.Last();
  EXPECT_EQ(sent.path, "/copyright/transfer");
  auto j = json::parse(sent.body);
  EXPECT_EQ(j["base_req"]["from"], kAddr);
  EXPECT_EQ(j["base_req"]["chain_id"], "copyright");
  EXPECT_EQ(j["base_req"]["account_number"], "12");
  EXPECT_EQ(j["base_req"]["sequence"], "34");
  EXPECT_EQ(j["base_req"]["memo"], "memo text");
  EXPECT_EQ(j["base_req"]["fees"], json::parse(R"([{"denom":"kqz","amount":"0.01"}])"));
  EXPECT_EQ(j["amount"], "1.5kqz");
  EXPECT_EQ(j["to"], "zuln1to");
  EXPECT_EQ(j["wallet"], json::parse(R"({"from_name":"key","passphrase":"pw"})"));

  // A delivered failure's raw log is translated; the mortgage call does not judge it.
  tx_answer = R"({"height":"0","txhash":"ABC","raw_log":"insufficient funds: x"})";
  EXPECT_EQ(TransferSign(b, kAddr, "z", "kqz", "1", "k", "p", "", "0").error().Text(), "余额不足");
  EXPECT_TRUE(RewardMortgage(b, "h", kAddr, "k", "p", "a:1000", "2").has_value());
  auto m = json::parse(fake.Last().body);
  EXPECT_EQ(m["mortage_account"], kAddr);
  EXPECT_EQ(m["offerAccountShare"], "a:1000");
  EXPECT_EQ(m["base_req"]["fees"], json::parse(R"([{"denom":"kqz","amount":"2"}])"));

  // A transaction without a fee carries "fees" as an empty list; a look-up that sends an empty
  // base request leaves every field empty (numbers at zero).
  tx_answer = R"({"height":"0","txhash":"E","raw_log":""})";
  ASSERT_TRUE(DeleteCopyRightSign(b, kAddr, "h", "1kqz", "k", "p"));
  auto del = json::parse(fake.Last().body);
  EXPECT_EQ(del["base_req"]["fees"], json::array());
  EXPECT_EQ(del["base_req"]["chain_id"], "copyright");
  tx_answer = R"({"status":"1","message":"","address":"a","data":{"validator_pubkey":"v","account":"c"}})";
  (void)QueryAuthorizeInfor(b, "sig", "msg");
  auto q = json::parse(fake.Last().body);
  EXPECT_EQ(fake.Last().path, "/copyright/queryCertNodeInfor");
  EXPECT_EQ(q["base_req"]["chain_id"], "");
  EXPECT_EQ(q["base_req"]["from"], "");
  EXPECT_EQ(q["base_req"]["fees"], json::array());

  // Delegation amounts go in base units as 18-place texts; a bad undelegation is refused first.
  tx_answer = R"({"height":"0","txhash":"D","raw_log":""})";
  ASSERT_TRUE(Delegation(b, kAddr, "k", "p", "1.5", "zulnvaloper1v"));
  auto d = json::parse(fake.Last().body);
  EXPECT_EQ(fake.Last().path, "/copyright/delegators/zulnvaloper1v/delegations");
  EXPECT_EQ(d["amount"], "1500000.000000000000000000");
  size_t before = fake.Requests().size();
  EXPECT_TRUE(UnDelegation(b, kAddr, "k", "p", "abc", "v").error().Is(ecode::InvalidRedeem.AsError()));
  EXPECT_EQ(fake.Requests().size(), before);

  ASSERT_TRUE(CreateValidator(b, CreateValidatorReq{.account = kAddr, .cons_pubkey = "zulnvalconspub1",
                                                    .denom = "kqz", .amount = "100", .key_name = "k",
                                                    .password = "p", .name = "mon"}));
  auto v = json::parse(fake.Last().body);
  EXPECT_EQ(v["Commission"], json::parse(R"({"rate":"0.10","max_rate":"0.20","max_change_rate":"0.01"})"));
  EXPECT_EQ(v["MinSelfDelegation"], "1");
  EXPECT_EQ(v["amount"], "100kqz");
  EXPECT_EQ(v["Description"]["moniker"], "mon");

  ASSERT_TRUE(CopyRightComplain(b, ComplainReq{.datahash = "h", .productor = "p", .complainAccount = kAddr,
                                               .key_name = "k", .password = "p"}));
  auto c = json::parse(fake.Last().body);
  EXPECT_EQ(c["productor"], "p");
  EXPECT_TRUE(c.contains("legalNumber"));
  EXPECT_TRUE(c.contains("complainInfor"));
}

TEST_F(BridgeTest, AccountReadFailureStopsTheTransaction) {
  Logged log;
  Fake fake([](const Seen&) { return std::make_pair(404, std::string(R"({"error":"account not found"})")); });
  Bridge b(Opts(fake.Base(), log));
  auto r = TransferSign(b, kAddr, "z", "kqz", "1", "k", "p", "", "0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "account not found");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(BridgeTest, TradeListForm) {
  Logged log;
  std::pair<int, std::string> answer{200, R"({"status":"1","message":"","data":"[]","total":"0"})"};
  Fake fake([&](const Seen&) { return answer; });
  Bridge b(Opts(fake.Base(), log));
  struct Case {
    int status, page, size;
    std::string want_status, want_page, want_size;
  } cases[] = {{1, 0, 0, "1", "1", "999"}, {3, 2, 10, "3", "2", "10"}, {4, 1, 5, "0", "1", "5"}, {-1, 3, 0, "0", "3", "999"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(QueryTradeList(b, kAddr, "kqz", "1", c.status, c.page, c.size));
    auto j = json::parse(fake.Last().body);
    EXPECT_EQ(j["status"], c.want_status);
    EXPECT_EQ(j["page"], c.want_page);
    EXPECT_EQ(j["page_size"], c.want_size);
  }
  answer = {200, R"({"status":"1","message":"","data":"[{\"uid\":\"1\",\"createTimeStamp\":\"1600000000\"}]","total":"1"})"};
  auto ok = QueryTradeList(b, kAddr, "kqz", "1", 0, 0, 0);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->rows.size(), 1u);
  EXPECT_EQ(QueryTradeChain2QueryTrade(ok->rows[0]).time, 1600000000);
  EXPECT_EQ(QueryTradeChain2QueryTrade(ChainTrade{.createTimeStamp = "x"}).time, 0);
  for (auto bad : {std::pair<int, std::string>{500, "{}"}, {200, R"({"data":"not a list"})"}}) {
    answer = bad;
    EXPECT_TRUE(QueryTradeList(b, kAddr, "kqz", "1", 0, 0, 0).error().Is(ecode::GetBuyHistoryErr.AsError()));
  }
  // A 200 reply that is no envelope at all is an undecodable reply, as for every direct call.
  answer = {200, "garbage"};
  EXPECT_TRUE(QueryTradeList(b, kAddr, "kqz", "1", 0, 0, 0).error().Is(ecode::JsonUnmarshalErr.AsError()));
}

TEST_F(BridgeTest, AnswerShapes) {
  Logged log;
  std::map<std::string, std::pair<int, std::string>> answers;
  Fake fake([&](const Seen& s) {
    auto it = answers.find(s.path);
    return it == answers.end() ? std::make_pair(404, std::string("")) : it->second;
  });
  Bridge b(Opts(fake.Base(), log));
  auto rec = [](std::string status, std::string message, std::string data, std::string total) {
    return json{{"status", status}, {"message", message}, {"data", data}, {"total", total}}.dump();
  };
  const std::string rel = "/copyright/queryResourceAndAccountRelation/" + std::string(kAddr) + "/h";
  struct Rel {
    std::string status, data;
    int want;
  } rels[] = {{"1", "author", 2}, {"1", "purchaser", 1}, {"1", "", 0}};
  for (const auto& r : rels) {
    answers[rel] = {200, rec(r.status, "", r.data, "0")};
    EXPECT_EQ(*RelationCopyrightWithAccount(b, kAddr, "h"), r.want);
  }
  answers[rel] = {200, rec("0", "account only exist", "", "0")};
  EXPECT_EQ(RelationCopyrightWithAccount(b, kAddr, "h").error().Text(), "钱包已存在");

  // The first copyright record, its files text decoded into the tree.
  answers["/copyright/query/h"] = {
      200, rec("1", "", R"([{"datahash":"h","title":"t","files":"{\"is_dir\":true,\"size\":3,\"name\":\"d\",\"content\":[]}"},{"datahash":"h2"}])", "2")};
  auto cp = CopyrightQuery(b, "h");
  ASSERT_TRUE(cp) << cp.error().Text();
  EXPECT_EQ(cp->title, "t");
  EXPECT_TRUE(cp->files.is_dir);
  EXPECT_EQ(cp->files.name, "d");
  answers["/copyright/query/h"] = {200, rec("1", "", "[]", "0")};
  EXPECT_TRUE(CopyrightQuery(b, "h").error().Is(ecode::SourceNotExistErr.AsError()));
  answers["/copyright/query/h"] = {200, rec("0", "x", "", "0")};
  EXPECT_TRUE(CopyrightQuery(b, "h").error().Is(ecode::SourceUpdateErr.AsError()));
  answers["/copyright/query/h"] = {200, rec("1", "", "{bad", "0")};
  EXPECT_TRUE(CopyrightQuery(b, "h").error().Is(ecode::JsonUnmarshalErr.AsError()));

  // Rows whose files text does not decode are dropped.
  answers["/copyright/copyrightAndShareList"] = {
      200, rec("1", "", R"([{"datahash":"a","files":"{\"is_dir\":true}"},{"datahash":"b","files":"broken"}])", "2")};
  auto mine = MySource(b, kAddr, "0", "1", "10");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->rows.size(), 1u);
  EXPECT_EQ(mine->rows[0].datahash, "a");
  EXPECT_TRUE(mine->rows[0].is_dir);
  EXPECT_EQ(mine->total, 2);

  // Totals: search answers 0 for a non-number, staking lists fail with ParseFloatErr.
  answers["/copyright/queryCopyrightAuthorList"] = {200, rec("1", R"(["w"])", R"([{"id":"1"}])", "many")};
  auto authors = SearchAuthor(b, "n", "1", "1", "10");
  ASSERT_TRUE(authors);
  EXPECT_EQ(authors->total, 0);
  EXPECT_EQ(authors->words, std::vector<std::string>{"w"});
  // Staking lists come in the Base64 envelope, rows keyed as the index writes them.
  auto env64 = [](std::string status, std::string info, std::string payload, std::string total) {
    return json{{"status", status},
                {"info", info},
                {"data", platform::encoding::Base64Encode(platform::ByteView(
                             reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))},
                {"total", total}}
        .dump();
  };
  answers["/copyright/delegators/delegationList"] = {
      200, env64("1", "", R"([{"Uid":3,"Amount":"1.500000","Shares":"2.000000","Status":1,"CreateTimeStamp":7}])", "1")};
  auto dl = GetDelegationList(b, kAddr, "", 1, 10);
  ASSERT_TRUE(dl) << dl.error().Text();
  ASSERT_EQ(dl->rows.size(), 1u);
  EXPECT_EQ(dl->rows[0].amount, "1.5");
  EXPECT_EQ(dl->rows[0].shares, "2");
  EXPECT_EQ(dl->rows[0].status, 1);
  EXPECT_EQ(dl->rows[0].createTimeStamp, 7);
  EXPECT_EQ(json::parse(fake.Last().body),
            json::parse(std::string(R"({"Data":{"page":"1","pageSize":"10","delAddr":")") + kAddr +
                        R"(","valAddr":""}})"));
  answers["/copyright/delegators/delegationList"] = {200, env64("1", "", "[]", "1.5")};
  EXPECT_TRUE(GetDelegationList(b, kAddr, "", 1, 10).error().Is(ecode::ParseFloatErr.AsError()));
  answers["/copyright/delegators/delegationList"] = {200, env64("0", "账户为空", "{}", "0")};
  EXPECT_EQ(GetDelegationList(b, kAddr, "", 1, 10).error().Text(), "账户为空");
  answers["/copyright/delegators/delegationList"] = {200, env64("1", "", "{}", "0")};
  EXPECT_TRUE(GetDelegationList(b, kAddr, "", 1, 10).error().Is(ecode::JsonUnmarshalErr.AsError()));

  // Complaint record expiries, the empty map of the unanswered complaints, RewardSum's "0".
  // The expiries are the network's complaint period, whatever it is; without it, no record.
  answers["/copyright/queryComplainInforByTxhash/T"] = {200, rec("1", "", R"([{"complainId":"c1"}])", "1")};
  answers["/copyright/complainPeriod"] = {200, "45"};
  auto cr = QueryCopyrightByTxHash(b, "T");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->complainId, "c1");
  EXPECT_EQ(cr->voteExpireSecond, 45);
  EXPECT_EQ(cr->complainExpireSecond, 45);
  EXPECT_EQ(fake.Last().method, "GET");
  answers["/copyright/complainPeriod"] = {404, R"({"error":"query chain infor errors"})"};
  EXPECT_FALSE(QueryCopyrightByTxHash(b, "T"));
  answers["/copyright/complainPeriod"] = {200, "soon"};
  EXPECT_FALSE(QueryCopyrightByTxHash(b, "T"));
  answers["/copyright/complainPeriod"] = {200, "86400"};
  answers["/copyright/queryComplainInforByTxhash/T"] = {200, rec("1", "", "[]", "0")};
  EXPECT_TRUE(QueryCopyrightByTxHash(b, "T").error().Is(ecode::InvalidParams.AsError()));
  answers["/copyright/queryComplain/unresponse"] = {200, rec("1", "", "not a map", "0")};
  EXPECT_TRUE(GetUnResponseComplain(b, {kAddr}).empty());
  // Counted accounts come as text, the others as the number 0.
  answers["/copyright/queryComplain/unresponse"] = {200, rec("1", "", R"({"a":"2","b":0})", "0")};
  EXPECT_EQ(GetUnResponseComplain(b, {kAddr}), (std::map<std::string, std::string>{{"a", "2"}, {"b", "0"}}));
  EXPECT_EQ(json::parse(fake.Last().body), json::parse(std::string(R"({"accounts":[")") + kAddr + "\"]}"));
  auto rs = RewardSum(b, kAddr, "v");
  EXPECT_EQ(rs.total, "0");
  EXPECT_TRUE(rs.error.has_value());

  // The Base64 envelope: bad Base64 is JsonUnmarshalErr, good data decodes.
  auto env = [](std::string data) {
    return json{{"status", "1"}, {"info", ""}, {"data", data}, {"total", "0"}}.dump();
  };
  answers["/copyright/publishCount"] = {200, env("!!notbase64")};
  EXPECT_TRUE(GetCopyrightSpace(b).error().Is(ecode::JsonUnmarshalErr.AsError()));
  std::string payload = R"({"date_str":"2026-12-18","count":3})";
  answers["/copyright/publishCount"] = {
      200, env(platform::encoding::Base64Encode(platform::ByteView(
               reinterpret_cast<const uint8_t*>(payload.data()), payload.size())))};
  auto space = GetCopyrightSpace(b);
  ASSERT_TRUE(space) << space.error().Text();
  EXPECT_EQ(space->date_str, "2026-12-18");
  EXPECT_EQ(space->count, 3);

  // Balances: the first coin of the denomination, "0" when absent.
  answers["/bank/balances/" + std::string(kAddr)] = {
      200, R"({"height":"9","result":[{"denom":"kqz","amount":"2.500000"}]})"};
  EXPECT_EQ(*GetAccountTokenBalance(b, kAddr, "KQZ"), "2.500000");
  EXPECT_EQ(*GetAccountTokenBalance(b, kAddr, "other"), "0");

  // Transaction status: "[]" is not known yet, "1" success, anything else the translated log.
  const std::string st = "/copyright/txhash/ABC";
  answers[st] = {200, R"({"status":"0","message":"txhash not exist","data":"[]","total":"0"})"};
  auto unknown = QueryTxStatus(b, "ABC");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->known);
  answers[st] = {200, rec("1", "", R"([{"blocknum":"8","raw_log":"","status":"1","txhash":"ABC"}])", "0")};
  auto done = QueryTxStatus(b, "ABC");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->known);
  EXPECT_EQ(done->blocknum, "8");
  answers[st] = {200, rec("1", "", R"([{"blocknum":"8","raw_log":"insufficient funds","status":"0","txhash":"ABC"}])", "0")};
  EXPECT_EQ(QueryTxStatus(b, "ABC").error().Text(), "余额不足");

  // Unclaimed rewards are trimmed.
  answers["/copyright/distribution/" + std::string(kAddr) + "/rewards/v"] = {
      200, R"([{"denom":"kqz","amount":"1.230000"},{"denom":"kqz","amount":"0.000000"}])"};
  auto rw = UnReceivedReward(b, "v", kAddr);
  ASSERT_TRUE(rw);
  ASSERT_EQ(rw->size(), 2u);
  EXPECT_EQ((*rw)[0].amount, "1.23");
}

// Calls made many at once keep their connections open for the calls after them: bursts of
// calls in flight together, one after the other, all ride on the first burst's connections.
TEST_F(BridgeTest, CallsAtOnceReuseTheirConnections) {
  constexpr int kThreads = 32, kBursts = 3;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> peers;
  platform::http::Server server([&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    {
      // Each burst is answered once all of its calls are in: they are in flight together.
      std::unique_lock l(mu);
      peers.insert(req.remote_addr);
      const int burst = arrived++ / kThreads;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [&] { return arrived >= (burst + 1) * kThreads; });
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"height":"5","result":[{"denom":"kqz","amount":"12.500000"}]})");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  BridgeOptions o;
  o.base = "127.0.0.1:" + std::to_string(server.Port());
  Bridge b(o);
  std::atomic<int> good{0};
  std::barrier between(kThreads);
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([&] {
      for (int i = 0; i < kBursts; ++i) {
        auto r = GetAccountTokenBalance(b, kAddr, "kqz");
        if (r && *r == "12.500000") ++good;
        between.arrive_and_wait();  // every connection of this burst is back before the next
      }
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(good.load(), kThreads * kBursts);
  std::lock_guard l(mu);
  EXPECT_EQ(peers.size(), static_cast<size_t>(kThreads));
  server.Shutdown(std::chrono::milliseconds(200));
}

TEST_F(BridgeTest, UnmarshalData) {
  EXPECT_EQ(*UnmarshalData("eyJhIjoxfQ=="), R"({"a":1})");
  for (auto bad : {"%%%", "bm90IGpzb24=" /* "not json" */}) {
    EXPECT_TRUE(UnmarshalData(bad).error().Is(ecode::JsonUnmarshalErr.AsError())) << bad;
  }
}

}  // namespace
}  // namespace client::chain
