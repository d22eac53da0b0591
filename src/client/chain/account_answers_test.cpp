// Kept chain answers against a loopback stand-in for the chain REST server and its node: the
// stand-in stores a block (its stored height moves) before it commits it (its answers move), as
// the node does, and a test can commit between the two questions of one call. Every check is of
// the one rule that matters: a call answers what the server answers at that moment.
#include "client/chain/account_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace client::chain {
namespace {

using namespace std::chrono_literals;

// The state of one address at one height: its "kqz" amount and its publisher id.
struct State {
  std::string amount, publisher;
};

// A chain REST server and the node behind it. `Store` moves the stored height; `Commit` then
// moves the state its answers come from, as the node stores a block before committing it.
class StandInNode {
 public:
  StandInNode() {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    BridgeOptions o;
    o.base = "127.0.0.1:" + std::to_string(server_.Port());
    o.timeout = 30s;
    bridge = std::make_unique<Bridge>(o);
  }
  ~StandInNode() { server_.Shutdown(200ms); }

  void Set(const std::string& address, State s) {
    std::lock_guard l(mu_);
    state_[address] = std::move(s);
  }
  void Store(int64_t h) { stored_ = h; }
  // Stores and commits the next block, with `change` applied to the state.
  void Commit(const std::function<void(std::map<std::string, State>&)>& change = nullptr) {
    std::lock_guard l(mu_);
    stored_ = committed_ + 1;
    ++committed_;
    if (change) change(state_);
  }
  // The committed state moves to the stored height (the block stored earlier is committed).
  void CommitStored(const std::function<void(std::map<std::string, State>&)>& change = nullptr) {
    std::lock_guard l(mu_);
    committed_ = stored_.load();
    if (change) change(state_);
  }
  int64_t Committed() {
    std::lock_guard l(mu_);
    return committed_;
  }
  // Runs once, right after the next publisher question has been answered.
  void AfterNextPublisher(std::function<void()> f) {
    std::lock_guard l(mu_);
    after_publisher_ = std::move(f);
  }
  // Answers of this status and body in place of the balances (or publisher) answers; 0 for the
  // real ones.
  void Break(bool balances, int status, std::string body) {
    std::lock_guard l(mu_);
    (balances ? broken_balances_ : broken_publisher_) = {status, std::move(body)};
  }
  int Questions() const { return questions_.load(); }
  AccountAnswers::StoredHeight Height() {
    return [this]() -> std::optional<int64_t> { return stored_.load(); };
  }

  std::unique_ptr<Bridge> bridge;

 private:
  void Answer(platform::http::Request& req, platform::http::ResponseWriter& w) {
    ++questions_;
    std::function<void()> after;
    std::pair<int, std::string> out{404, ""};
    {
      std::lock_guard l(mu_);
      const std::string h = std::to_string(committed_);
      if (req.path.rfind("/bank/balances/", 0) == 0) {
        const State& s = state_[req.path.substr(15)];
        out = broken_balances_.first ? broken_balances_
                                     : std::pair<int, std::string>{200, R"({"height":")" + h +
                                                                            R"(","result":[{"denom":"kqz","amount":")" +
                                                                            s.amount + R"("}]})"};
      } else if (req.path.rfind("/copyright/queryBindInfo/", 0) == 0) {
        const std::string address = req.path.substr(25);
        const State& s = state_[address];
        // The chain names no height in this answer.
        out = broken_publisher_.first
                  ? broken_publisher_
                  : std::pair<int, std::string>{200, R"({"height":"0","result":{"id":")" + s.publisher +
                                                         R"(","account":")" + address + R"(","intro":"","update_time":""}})"};
        after = std::move(after_publisher_);
        after_publisher_ = nullptr;
      }
    }
    w.Header().Set("Content-Type", "application/json");
    (void)platform::http::WriteWhole(w, out.first, out.second);
    // The answer is on its way before the block lands, as with a commit right after a query.
    if (after) after();
  }

  std::mutex mu_;
  std::map<std::string, State> state_;          // guarded by mu_
  int64_t committed_ = 5;                       // guarded by mu_
  std::atomic<int64_t> stored_{5};
  std::function<void()> after_publisher_;       // guarded by mu_
  std::pair<int, std::string> broken_balances_{0, ""}, broken_publisher_{0, ""};  // guarded by mu_
  std::atomic<int> questions_{0};
  platform::http::Server server_{
      [this](platform::http::Request& req, platform::http::ResponseWriter& w) { Answer(req, w); }};
};

// The publisher first, then the balances, on the caller's thread.
void InTurn(const std::function<void()>& side, const std::function<void()>& main) {
  side();
  main();
}
// The publisher on a thread of its own beside the balances.
void AtOnce(const std::function<void()>& side, const std::function<void()>& main) {
  std::thread t(side);
  main();
  t.join();
}

State Of(const AccountFigures& f) {
  return {f.balances ? TokenAmount(f.balances->coins, "kqz") : "(failed)",
          f.publisher ? f.publisher->id : "(failed)"};
}
bool operator==(const State& a, const State& b) { return a.amount == b.amount && a.publisher == b.publisher; }
std::ostream& operator<<(std::ostream& o, const State& s) { return o << s.amount << "/" << s.publisher; }

constexpr const char* kMe = "zuln1me";

// Kept while no block is committed; a commit (here a transfer landing) is seen by the very next
// call; a block stored but not yet committed keeps nothing under its height; and a commit that
// lands between the publisher's answer and the balances' keeps neither answer.
TEST(AccountAnswers, KeptOnlyWhileNoBlockIsCommitted) {
  StandInNode node;
  node.Set(kMe, {"12.500000", "pub-1"});
  AccountAnswers answers(node.Height());
  auto get = [&] { return Of(answers.Get(*node.bridge, kMe, InTurn)); };

  // The first pair after the start names the height only for the balances; the next is kept.
  EXPECT_EQ(get(), (State{"12.500000", "pub-1"}));
  EXPECT_EQ(get(), (State{"12.500000", "pub-1"}));
  int asked = node.Questions();
  EXPECT_EQ(get(), (State{"12.500000", "pub-1"}));
  EXPECT_EQ(node.Questions(), asked) << "kept answers ask nothing";

  // A transfer lands in the next block: the next call answers the new balance.
  node.Commit([](auto& st) { st[kMe].amount = "11.000000"; });
  EXPECT_EQ(get(), (State{"11.000000", "pub-1"}));
  EXPECT_EQ(get(), (State{"11.000000", "pub-1"}));
  asked = node.Questions();
  EXPECT_EQ(get(), (State{"11.000000", "pub-1"}));
  EXPECT_EQ(node.Questions(), asked);

  // Block 7 is stored and not yet committed: the server still answers height 6, which must not
  // be kept under 7, or it would outlive the commit below.
  node.Store(7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(), (State{"11.000000", "pub-1"}));
  node.CommitStored([](auto& st) { st[kMe].amount = "9.000000"; });
  EXPECT_EQ(get(), (State{"9.000000", "pub-1"}));
  EXPECT_EQ(get(), (State{"9.000000", "pub-1"}));

  // Block 8 is stored and is committed right after the publisher was answered, before the
  // balances are asked: the balances name 8 and the stored height is 8 before and after, yet
  // the publisher came from 7.
  node.Store(8);
  node.AfterNextPublisher([&] { node.CommitStored([](auto& st) { st[kMe] = {"8.000000", "pub-2"}; }); });
  EXPECT_EQ(get(), (State{"8.000000", "pub-1"}));  // an uncached call answers this too
  EXPECT_EQ(get(), (State{"8.000000", "pub-2"}));
  EXPECT_EQ(get(), (State{"8.000000", "pub-2"}));
  asked = node.Questions();
  EXPECT_EQ(get(), (State{"8.000000", "pub-2"}));
  EXPECT_EQ(node.Questions(), asked);
}

// Failed exchanges, other statuses and bodies that do not decode are asked again on every call
// and keep nothing; once the server answers again, so does the call.
TEST(AccountAnswers, FailuresAreNeverKept) {
  struct Case {
    const char* name;
    bool balances;
    int status;
    std::string body;
    State want;
  };
  const std::vector<Case> cases = {
      {"balances 500", true, 500, R"({"error":"down"})", {"(failed)", "pub-1"}},
      {"publisher 404", false, 404, R"({"error":"query chain fail"})", {"12.500000", "(failed)"}},
      {"balances garbage", true, 200, "garbage", {"(failed)", "pub-1"}},
      {"publisher garbage", false, 200, "{", {"12.500000", "(failed)"}},
      {"balances without a height", true, 200, R"({"result":[{"denom":"kqz","amount":"1.000000"}]})",
       {"1.000000", "pub-1"}},
      {"balances with a bad height", true, 200, R"({"height":"-5","result":[{"denom":"kqz","amount":"1.000000"}]})",
       {"1.000000", "pub-1"}},
      {"balances with a huge height", true, 200,
       R"({"height":"99999999999999999999","result":[{"denom":"kqz","amount":"1.000000"}]})",
       {"1.000000", "pub-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNode node;
    node.Set(kMe, {"12.500000", "pub-1"});
    AccountAnswers answers(node.Height());
    auto get = [&] { return Of(answers.Get(*node.bridge, kMe, AtOnce)); };
    // A good answer about another address first, which names the height: a good pair about
    // this one would be kept from now on.
    node.Set("zuln1other", {"1.000000", "pub-o"});
    EXPECT_EQ(Of(answers.Get(*node.bridge, "zuln1other", AtOnce)), (State{"1.000000", "pub-o"}));
    node.Break(c.balances, c.status, c.body);
    for (int i = 0; i < 3; ++i) {
      const int asked = node.Questions();
      EXPECT_EQ(get(), c.want);
      EXPECT_EQ(node.Questions(), asked + 2) << "call " << i;
    }
    node.Break(c.balances, 0, "");
    node.Set(kMe, {"3.000000", "pub-3"});  // the same height: only asking again can see this
    EXPECT_EQ(get(), (State{"3.000000", "pub-3"}));
  }

  // A server that is down: nothing to keep, and no failure is kept either.
  BridgeOptions o;
  o.base = "127.0.0.1:1";
  o.timeout = 5s;
  Bridge closed(o);
  AccountAnswers answers([] { return std::optional<int64_t>(5); });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Of(answers.Get(closed, kMe, AtOnce)), (State{"(failed)", "(failed)"}));

  // No height source, or one that answers none: every call asks.
  StandInNode node;
  node.Set(kMe, {"12.500000", "pub-1"});
  for (AccountAnswers::StoredHeight h : {AccountAnswers::StoredHeight{},
                                         AccountAnswers::StoredHeight{[] { return std::optional<int64_t>(); }}}) {
    AccountAnswers none(h);
    for (int i = 0; i < 3; ++i) {
      const int asked = node.Questions();
      EXPECT_EQ(Of(none.Get(*node.bridge, kMe, AtOnce)), (State{"12.500000", "pub-1"}));
      EXPECT_EQ(node.Questions(), asked + 2);
    }
  }
}

// Each address keeps its own answers; the first pair kept at a new height drops those of the
// older one, which are asked again.
TEST(AccountAnswers, AddressesAreKeptApart) {
  StandInNode node;
  node.Set("zuln1a", {"1.000000", "pub-a"});
  node.Set("zuln1b", {"2.000000", ""});  // bound to no publisher: an answer like any other
  AccountAnswers answers(node.Height());
  auto get = [&](const char* a) { return Of(answers.Get(*node.bridge, a, AtOnce)); };
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get("zuln1a"), (State{"1.000000", "pub-a"}));
    EXPECT_EQ(get("zuln1b"), (State{"2.000000", ""}));
  }
  int asked = node.Questions();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("zuln1b"), (State{"2.000000", ""}));
    EXPECT_EQ(get("zuln1a"), (State{"1.000000", "pub-a"}));
  }
  EXPECT_EQ(node.Questions(), asked);

  node.Commit([](auto& st) { st["zuln1b"].amount = "4.000000"; });
  EXPECT_EQ(get("zuln1a"), (State{"1.000000", "pub-a"}));
  EXPECT_EQ(get("zuln1a"), (State{"1.000000", "pub-a"}));  // kept at 6 now
  asked = node.Questions();
  EXPECT_EQ(get("zuln1b"), (State{"4.000000", ""}));
  EXPECT_EQ(node.Questions(), asked + 2);
}

// Callers at once while blocks are stored and committed without pause: every answer is one the
// server gave during that very call (no older state), whichever thread asked or kept it.
TEST(AccountAnswers, CallersAtOnceBesideCommitsSeeNoOlderState) {
  StandInNode node;
  const std::vector<std::string> addresses = {"zuln1a", "zuln1b", "zuln1c"};
  for (const auto& a : addresses) node.Set(a, {"5.000000", "pub-5"});
  AccountAnswers answers(node.Height());
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        const std::string& a = addresses[(t + i++) % addresses.size()];
        const int64_t from = node.Committed();
        auto f = answers.Get(*node.bridge, a, t % 2 ? AtOnce : InTurn);
        const int64_t to = node.Committed();
        if (!f.balances || !f.publisher) {
          ADD_FAILURE() << "a call failed";
          ++checked;
          continue;
        }
        // Both figures name the height they were read at.
        const int64_t amount = std::stoll(TokenAmount(f.balances->coins, "kqz"));
        const int64_t publisher = std::stoll(f.publisher->id.substr(4));
        EXPECT_GE(amount, from);
        EXPECT_LE(amount, to);
        EXPECT_GE(publisher, from);
        EXPECT_LE(publisher, to);
        ++checked;
      }
    });
  }
  for (int h = 6; h < 300 && !testing::Test::HasFailure(); ++h) {
    // Some blocks go through a stored-but-not-committed stretch with callers asking in it.
    node.Store(h);
    if (h % 3 == 0) {
      const int until = checked.load() + 8;
      while (checked.load() < until) std::this_thread::yield();
    }
    node.CommitStored([h](auto& st) {
      for (auto& [a, s] : st) s = {std::to_string(h) + ".000000", "pub-" + std::to_string(h)};
    });
    const int until = checked.load() + 4;
    while (checked.load() < until) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : callers) t.join();
}

TEST(AccountAnswers, HeightsAsTheServerWritesThem) {
  EXPECT_EQ(ParseAnswerHeight("0"), 0);
  EXPECT_EQ(ParseAnswerHeight("123"), 123);
  EXPECT_EQ(ParseAnswerHeight("999999999999999999"), 999999999999999999);
  for (const char* bad : {"", "-1", "+1", "1.0", " 1", "0x10", "1000000000000000000"}) {
    EXPECT_EQ(ParseAnswerHeight(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace client::chain
