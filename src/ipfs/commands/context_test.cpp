#include "ipfs/commands/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"

namespace ipfs::commands {
namespace {

using namespace std::chrono_literals;

ReqLogEntry Active(std::string cmd) {
  ReqLogEntry e;
  e.StartTime = platform::gotext::Time::Now();
  e.Active = true;
  e.Command = std::move(cmd);
  return e;
}

TEST(ReqLog, NumbersEntriesAndDropsFinishedOnesAtEveryChangeOnceTheirTimeIsUp) {
  ReqLog log;
  EXPECT_TRUE(log.Report().empty());
  auto a = log.AddEntry(Active("id"));
  auto b = log.AddEntry(Active("pin/add"));
  EXPECT_EQ(a->ID, 0);
  EXPECT_EQ(b->ID, 1);

  // Kept for an hour after their end, through any number of changes.
  log.SetKeepTime(1h);
  log.Finish(a);
  for (int i = 0; i < 12; ++i) log.Finish(log.AddEntry(Active("version")));
  auto r = log.Report();
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[0].Command, "id");
  EXPECT_FALSE(r[0].Active);
  EXPECT_FALSE(r[0].EndTime.IsZero());
  EXPECT_TRUE(r[1].Active);
  EXPECT_EQ(r[13].ID, 13);

  // ClearInactive drops every finished entry at once and leaves `keep` alone.
  log.ClearInactive();
  r = log.Report();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Command, "pin/add");
  log.Finish(log.AddEntry(Active("ls")));
  EXPECT_EQ(log.Report().size(), 2u);

  // With no keep time, a finished entry goes at the next change, whatever the list's length
  // (a length that is not a multiple of ten no longer keeps it listed).
  log.SetKeepTime(0ns);
  log.Finish(b);
  r = log.Report();
  EXPECT_TRUE(r.empty());
}

TEST(ReqLog, ReportHandsOutCopiesAndTheEntryJSONHasItsKeysInOrder) {
  ReqLog log;
  auto e = Active("pin/add");
  e.Args = {"QmX"};
  e.Options["recursive"] = cmds::Value(true);
  auto p = log.AddEntry(std::move(e));
  auto r = log.Report();
  p->Command = "changed";
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Command, "pin/add");
  const std::string js = r[0].JSON();
  EXPECT_EQ(js.find("{\"StartTime\":\""), 0u) << js;
  EXPECT_NE(js.find("\"EndTime\":\"0001-01-01T00:00:00Z\",\"Active\":true,\"Command\":\"pin/add\","
                    "\"Options\":{\"recursive\":true},\"Args\":[\"QmX\"],\"ID\":0}"),
            std::string::npos)
      << js;
}

TEST(CommandContext, RefusalsAndFailuresOfItsMakers) {
  Context c;
  EXPECT_EQ(c.GetConfig().error().Text(), "nil LoadConfig function");
  EXPECT_EQ(c.GetNode().error().Text(), "nil ConstructNode function");
  EXPECT_EQ(c.GetAPI().error().Text(), "nil ConstructNode function");

  int calls = 0;
  c.SetConstructNode([&]() -> Result<std::shared_ptr<core::node::IpfsNode>> {
    ++calls;
    return platform::Err("repo locked");
  });
  EXPECT_EQ(c.GetNode().error().Text(), "repo locked");
  EXPECT_EQ(c.GetAPI().error().Text(), "repo locked");
  EXPECT_EQ(calls, 2);  // a failed construction is tried again
  EXPECT_FALSE(c.RequestContext().Err());  // a background context
  c.Close();  // nothing was built: nothing to close
}

TEST(CommandContext, ConcurrentFirstUsesBuildOneNodeAndAGatewayViewHonoursNoFetch) {
  std::atomic<int> built{0};
  auto node = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  auto n = *node;
  (*n->Repo->Config())->Gateway.NoFetch = true;

  auto c = std::make_shared<Context>();
  c->SetConstructNode([&]() -> Result<std::shared_ptr<core::node::IpfsNode>> {
    ++built;
    std::this_thread::sleep_for(20ms);  // widen the window for a second first use
    return n;
  });
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<core::coreapi::CoreAPI>> apis(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { apis[i] = c->GetAPI().value(); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(built.load(), 1);
  for (auto& a : apis) EXPECT_EQ(a, apis[0]);
  // The built node's configuration is cached: no loader is needed.
  EXPECT_TRUE(c->GetConfig().has_value());
  EXPECT_TRUE(apis[0]->Settings().FetchBlocks);  // not a gateway context

  auto gw = c->Copy();
  // A gateway context over the same node fills its own API view.
  auto gwCopy = std::make_shared<Context>();
  gwCopy->Gateway = true;
  gwCopy->SetConstructNode([n]() -> Result<std::shared_ptr<core::node::IpfsNode>> { return n; });
  auto gapi = gwCopy->GetAPI();
  ASSERT_TRUE(gapi.has_value()) << gapi.error().Text();
  EXPECT_FALSE((*gapi)->Settings().FetchBlocks);
  EXPECT_EQ(gw->ReqLog, c->ReqLog);

  // A node that stopped is not handed out again.
  c->Close();
  EXPECT_TRUE(n->Context().Err());
  EXPECT_EQ(c->GetNode().value(), n);  // the constructor still answers the same stopped node
  EXPECT_EQ(built.load(), 2);
}

TEST(CommandContext, LogRequestRecordsTheRequestUntilItsCompletion) {
  Context c;
  c.ReqLog->SetKeepTime(1h);
  cmds::Request req;
  req.Path = {"pin", "add"};
  req.Arguments = {"a", "b"};
  auto done = c.LogRequest(req);
  auto r = c.ReqLog->Report();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Command, "pin/add");
  EXPECT_TRUE(r[0].Active);
  EXPECT_EQ(r[0].Args, (std::vector<std::string>{"a", "b"}));
  done();
  EXPECT_FALSE(c.ReqLog->Report()[0].Active);
}

}  // namespace
}  // namespace ipfs::commands
