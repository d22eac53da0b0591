#include "framework/types/module/module.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "engine/abci/types/types.h"
#include "platform/amino/codec.h"

namespace framework::types::module {
namespace {

using engine::abci::types::RequestBeginBlock;
using engine::abci::types::RequestEndBlock;

ValidatorUpdates Updates(int64_t power) {
  ValidatorUpdates u(1);
  u[0].Power = power;
  return u;
}

// A module that records what the manager asks of it into a shared log.
class FakeModule : public AppModule {
 public:
  FakeModule(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  ValidatorUpdates genesis_updates;
  ValidatorUpdates end_updates;
  std::string route, querier_route;
  std::optional<platform::Error> invalid;
  std::vector<const engine::abci::types::StatusMap*> seen_status;
  std::string seen_genesis = "<none>";

  RawJSON DefaultGenesis() const override { return "{\"" + name_ + "\":true}"; }
  Command GetQueryCmd(Codec&) const override {
    return name_ == "silent" ? nullptr : std::make_shared<CLI::App>("query " + name_, name_);
  }
  Command GetTxCmd(Codec&) const override { return nullptr; }
  std::string Name() const override { return name_; }
  void RegisterCodec(Codec&) const override { log_->push_back("codec " + name_); }
  void RegisterRESTRoutes(const CLIContext&, platform::http::Router&) const override {}
  platform::Result<void> ValidateGenesis(const RawJSON& bz) const override {
    const_cast<FakeModule*>(this)->seen_genesis = bz;
    if (invalid) return std::unexpected(*invalid);
    return {};
  }
  RawJSON ExportGenesis(Context) override { return "\"" + name_ + "\""; }
  ValidatorUpdates InitGenesis(Context, const RawJSON& data) override {
    log_->push_back("init " + name_ + " " + data);
    return genesis_updates;
  }
  void BeginBlock(Context ctx, const RequestBeginBlock&) override {
    log_->push_back("begin " + name_);
    ctx.EventManager()->EmitEvent(NewEvent("begin", {{"module", name_}}));
  }
  ValidatorUpdates EndBlock(Context ctx, const RequestEndBlock& req) override {
    log_->push_back("end " + name_);
    seen_status.push_back(req.Status.get());
    ctx.EventManager()->EmitEvent(NewEvent("end", {{"module", name_}}));
    return end_updates;
  }
  Handler NewHandler() override {
    return [](Context, const MsgPtr&) -> platform::Result<Result> { return Result{}; };
  }
  Querier NewQuerierHandler() override {
    return [](Context, const std::vector<std::string>&,
              const engine::abci::types::RequestQuery&) -> platform::Result<platform::Bytes> {
      return platform::Bytes{};
    };
  }
  std::string QuerierRoute() const override { return querier_route; }
  void RegisterInvariants(InvariantRegistry& ir) override {
    ir.RegisterRoute(name_, "total", [](Context) { return std::make_pair(std::string(), false); });
  }
  std::string Route() const override { return route; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class RecordingRouter : public Router, public QueryRouter {
 public:
  std::vector<std::string> routes, query_routes;
  Router& AddRoute(const std::string& path, Handler h) override {
    EXPECT_TRUE(static_cast<bool>(h));
    routes.push_back(path);
    return *this;
  }
  Handler Route(const Context&, const std::string&) const override { return {}; }
  QueryRouter& AddRoute(const std::string& path, Querier q) override {
    EXPECT_TRUE(static_cast<bool>(q));
    query_routes.push_back(path);
    return *this;
  }
  Querier Route(const std::string&) const override { return {}; }
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : a_(std::make_shared<FakeModule>("auth", &log_)),
        b_(std::make_shared<FakeModule>("bank", &log_)),
        s_(std::make_shared<FakeModule>("staking", &log_)) {}

  Context Ctx() { return NewContext(nullptr, {}, false, nullptr); }

  std::vector<std::string> log_;
  std::shared_ptr<FakeModule> a_, b_, s_;
};

TEST_F(ManagerTest, InitGenesisFollowsOrderAndSkipsMissingEntries) {
  Manager m = NewManager({a_, b_, s_});
  m.SetOrderInitGenesis({"staking", "auth", "bank"});
  s_->genesis_updates = Updates(10);
  auto res = m.InitGenesis(Ctx(), {{"auth", "1"}, {"staking", "3"}});
  EXPECT_EQ(log_, (std::vector<std::string>{"init staking 3", "init auth 1"}));
  ASSERT_EQ(res.Validators.size(), 1u);
  EXPECT_EQ(res.Validators[0].Power, 10);
  EXPECT_FALSE(res.ConsensusParams.has_value());

  // Two modules with updates: a failure, whatever their order.
  a_->genesis_updates = Updates(1);
  for (auto order : {std::vector<std::string>{"auth", "staking"}, {"staking", "auth"}}) {
    m.SetOrderInitGenesis(order);
    try {
      m.InitGenesis(Ctx(), {{"auth", "1"}, {"staking", "3"}});
      ADD_FAILURE() << "no failure raised";
    } catch (const platform::Panic& p) {
      EXPECT_STREQ(p.what(), "validator InitGenesis updates already set by a previous module");
    }
  }
}

TEST_F(ManagerTest, BeginAndEndBlock) {
  Manager m = NewManager({a_, b_, s_});
  m.SetOrderBeginBlockers({"bank", "auth"});  // replaced, not merged: staking takes no part
  m.SetOrderEndBlockers({"staking", "auth", "bank"});
  s_->end_updates = Updates(5);

  Context ctx = Ctx();
  ctx.EventManager()->EmitEvent(NewEvent("before"));
  auto begin = m.BeginBlock(ctx, RequestBeginBlock{});
  ASSERT_EQ(begin.Events.size(), 2u);
  EXPECT_EQ(begin.Events[0].Type, "begin");
  EXPECT_EQ(begin.Events[0].Attributes[0].Value, platform::ToBytes("bank"));
  EXPECT_EQ(begin.Events[1].Attributes[0].Value, platform::ToBytes("auth"));
  EXPECT_EQ(ctx.EventManager()->events().size(), 1u);  // the caller's manager is untouched

  RequestEndBlock req;
  req.Height = 3;
  req.Status = std::make_shared<engine::abci::types::StatusMap>();
  (*req.Status)["AB"] = 1;
  (*req.Status)["CD"] = 0;
  auto end = m.EndBlock(ctx, req);
  ASSERT_EQ(end.ValidatorUpdates.size(), 1u);  // an empty list later keeps the earlier one
  EXPECT_EQ(end.ValidatorUpdates[0].Power, 5);
  EXPECT_EQ(end.Events.size(), 3u);
  EXPECT_FALSE(end.ConsensusParamUpdates.has_value());
  for (auto* mod : {a_.get(), b_.get(), s_.get()}) {
    ASSERT_EQ(mod->seen_status.size(), 1u);
    EXPECT_EQ(mod->seen_status[0], req.Status.get());  // one and the same map
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"begin bank", "begin auth", "end staking", "end auth",
                                            "end bank"}));

  b_->end_updates = Updates(6);
  try {
    m.EndBlock(ctx, req);
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "validator EndBlock updates already set by a previous module");
  }

  m.SetOrderEndBlockers({});
  auto none = m.EndBlock(ctx, req);
  EXPECT_TRUE(none.ValidatorUpdates.empty());
  EXPECT_TRUE(none.Events.empty());
}

TEST_F(ManagerTest, SameNameTwiceRunsTheLaterModuleTwice) {
  auto again = std::make_shared<FakeModule>("auth", &log_);
  Manager m = NewManager({a_, again});
  EXPECT_EQ(m.Modules.size(), 1u);
  EXPECT_EQ(m.Modules["auth"], again);
  EXPECT_EQ(m.OrderBeginBlockers, (std::vector<std::string>{"auth", "auth"}));
  m.BeginBlock(Ctx(), RequestBeginBlock{});
  EXPECT_EQ(log_, (std::vector<std::string>{"begin auth", "begin auth"}));
}

TEST_F(ManagerTest, GenesisOnlyModuleTakesPartInGenesisOnly) {
  s_->genesis_updates = Updates(7);
  s_->end_updates = Updates(8);
  s_->route = "staking";
  auto only = NewGenesisOnlyAppModule(s_);
  Manager m = NewManager({only});
  EXPECT_EQ(m.InitGenesis(Ctx(), {{"staking", "{}"}}).Validators.size(), 1u);
  EXPECT_EQ(m.ExportGenesis(Ctx()), (GenesisMap{{"staking", "\"staking\""}}));
  m.BeginBlock(Ctx(), RequestBeginBlock{});
  RequestEndBlock req;
  EXPECT_TRUE(m.EndBlock(Ctx(), req).ValidatorUpdates.empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"init staking {}"}));
  RecordingRouter r;
  m.RegisterRoutes(r, r);
  EXPECT_TRUE(r.routes.empty());
  EXPECT_TRUE(r.query_routes.empty());
}

TEST_F(ManagerTest, RoutesExportAndInvariants) {
  a_->route = "auth";
  a_->querier_route = "acc";
  b_->querier_route = "bank";
  Manager m = NewManager({a_, b_, s_});
  RecordingRouter r;
  m.RegisterRoutes(r, r);
  EXPECT_EQ(r.routes, (std::vector<std::string>{"auth"}));
  EXPECT_EQ(r.query_routes, (std::vector<std::string>{"acc", "bank"}));

  m.SetOrderExportGenesis({"bank", "bank"});
  EXPECT_EQ(m.ExportGenesis(Ctx()), (GenesisMap{{"bank", "\"bank\""}}));

  struct Registry : InvariantRegistry {
    std::vector<std::string> seen;
    void RegisterRoute(const std::string& module, const std::string& route, Invariant) override {
      seen.push_back(module + "/" + route);
    }
  } reg;
  m.RegisterInvariants(reg);
  EXPECT_EQ(reg.seen.size(), 3u);
}

TEST_F(ManagerTest, BasicManager) {
  auto silent = std::make_shared<FakeModule>("silent", &log_);
  BasicManager bm = NewBasicManager({a_, b_, silent});
  GenesisMap def = bm.DefaultGenesis();
  EXPECT_EQ(def.size(), 3u);
  EXPECT_EQ(def["bank"], "{\"bank\":true}");

  EXPECT_TRUE(bm.ValidateGenesis({{"auth", "{}"}}).has_value());
  EXPECT_EQ(a_->seen_genesis, "{}");
  EXPECT_EQ(b_->seen_genesis, "");  // no entry: an empty value
  b_->invalid = platform::Error("bank genesis is bad");
  auto bad = bm.ValidateGenesis({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "bank genesis is bad");

  platform::amino::Codec cdc;
  bm.RegisterCodec(cdc);
  EXPECT_EQ(log_, (std::vector<std::string>{"codec auth", "codec bank", "codec silent"}));
  CLI::App root("query");
  bm.AddQueryCommands(root, cdc);
  EXPECT_EQ(root.get_subcommands({}).size(), 2u);  // "silent" has no command
  CLI::App tx("tx");
  bm.AddTxCommands(tx, cdc);
  EXPECT_TRUE(tx.get_subcommands({}).empty());
}

}  // namespace
}  // namespace framework::types::module
