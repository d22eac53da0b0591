#include "ipfs/core/commands/pubsub.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/swarm.h"
#include "ipfs/core/commands/swarm_testing.h"
#include "p2p/pubsub/pubsub.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["pubsub"] = PubsubCmd();
  root.Subcommands["swarm"] = SwarmCmd();
  return root;
}

// A TestNode with the flooding publish-subscribe router over its host.
struct PubsubNode : TestNode {
  PubsubNode() {
    ps = p2p::pubsub::PubSub::NewFloodSub(host->host).value();
    Finish(coreapi::NetServices{.Host = host->host, .ConnMgr = host->connMgr, .Reporter = host->reporter, .PubSub = ps});
  }
  ~PubsubNode() { ps->Close(); }
  std::shared_ptr<p2p::pubsub::PubSub> ps;
};

// A running `pubsub sub`: values are read as they come; Stop ends the request.
struct Subscription {
  Subscription(const cmds::Command& root, const cmds::Environment& env, const std::string& topic) {
    auto [c, cancel] = cc::WithCancel(cc::Background());
    ctx = c;
    stop = cancel;
    req = cmds::NewRequest(ctx, {"pubsub", "sub"}, {}, {topic}, nullptr, &root).request;
    pair = cmds::NewChanResponsePair(req);
    t = std::thread([&root, &env, this] { cmds::Call(root, *req, *pair.emitter, env); });
  }
  ~Subscription() {
    stop();
    t.join();
  }
  cmds::Result<cmds::Value> Next() { return pair.response->Next(); }
  cc::Context ctx;
  cc::CancelFunc stop;
  std::shared_ptr<cmds::Request> req;
  cmds::ChanPair pair;
  std::thread t;
};

TEST(PubsubCmd, PublishedMessagesArriveInOrderWithTheirPayloadEncodings) {
  PubsubNode a, b;
  auto root = Root();
  ASSERT_FALSE(RunCmd(root, {"swarm", "connect"}, b.env, {a.host->P2pAddr()}).err);

  Subscription sub(root, a.env, "news");
  ASSERT_TRUE(Eventually([&] {
    auto l = RunCmd(root, {"pubsub", "ls"}, a.env);
    return l.JSON() == R"({"Strings":["news"]})";
  }));
  // B learns of A's subscription before it publishes.
  ASSERT_TRUE(Eventually([&] {
    auto p = RunCmd(root, {"pubsub", "peers"}, b.env, {"news"});
    return p.JSON() == R"({"Strings":[")" + a.nd->Identity.String() + R"("]})";
  }));
  const std::string big(300, 'z');
  auto pub = RunCmd(root, {"pubsub", "pub"}, b.env, {"news", "one", "two", big});
  ASSERT_FALSE(pub.err) << pub.ErrText();
  EXPECT_TRUE(pub.values.empty());

  std::vector<pubsubMessage> got;
  for (int i = 0; i < 3; ++i) {
    auto v = sub.Next();
    ASSERT_TRUE(v) << v.error().Text();
    const auto* m = v->As<pubsubMessage>();
    ASSERT_NE(m, nullptr) << v->TypeName();
    got.push_back(*m);
  }
  EXPECT_EQ(std::string(got[0].Data.begin(), got[0].Data.end()), "one");
  EXPECT_EQ(std::string(got[1].Data.begin(), got[1].Data.end()), "two");
  EXPECT_EQ(got[2].Data.size(), 300u);
  EXPECT_EQ(got[0].From, b.nd->Identity.Marshal());
  EXPECT_EQ(got[0].TopicIDs, std::vector<std::string>{"news"});

  const auto& subCmd = *root.Subcommands["pubsub"]->Subcommands["sub"];
  auto encode = [&](const std::string& enc, const pubsubMessage& m) {
    cmds::StringWriter w;
    auto e = subCmd.Encoders.at(enc)(*sub.req, w);
    EXPECT_TRUE(e->Encode(m));
    return w.str();
  };
  EXPECT_EQ(encode("text", got[0]), "one");
  EXPECT_EQ(encode("ndpayload", got[1]), "two\n");
  EXPECT_EQ(encode("lenpayload", got[2]), std::string("\xAC\x02") + big);

  // The request's end ends the stream: no further value and no error of the command's own (the
  // framework may report the cancellation itself).
  sub.stop();
  auto end = sub.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(cmds::IsEOF(end.error()) || end.error().Is(cc::Canceled())) << end.error().Text();
}

TEST(PubsubCmd, JsonLeavesOutEmptyFieldsAndListsStartNull) {
  pubsubMessage empty;
  empty.TopicIDs = {"t"};
  EXPECT_EQ(cmds::Value(empty).JSON().value(), R"({"topicIDs":["t"]})");
  pubsubMessage full{platform::ToBytes(std::string("\x01\x02")), platform::ToBytes(std::string("hi")),
                     platform::ToBytes(std::string("\x00\x01", 2)), {"t"}};
  EXPECT_EQ(cmds::Value(full).JSON().value(), R"({"from":"AQI=","data":"aGk=","seqno":"AAE=","topicIDs":["t"]})");

  PubsubNode a;
  auto root = Root();
  auto ls = RunCmd(root, {"pubsub", "ls"}, a.env);
  ASSERT_FALSE(ls.err) << ls.ErrText();
  EXPECT_EQ(ls.JSON(), R"({"Strings":null})");
  EXPECT_EQ(TextOf(*root.Subcommands["pubsub"]->Subcommands["ls"], ls.values[0]), "");
}

TEST(PubsubCmd, RefusedWithoutTheFeatureOrOffline) {
  TestNode plain;    // online, no pubsub
  TestNode off(false);
  PubsubNode a;
  auto root = Root();
  const std::string disabled =
      "experimental pubsub feature not enabled. Run daemon with --enable-pubsub-experiment to use.";
  const std::string offline = "this action must be run in online mode, try running 'ipfs daemon' first";
  struct Row {
    const TestNode* node;
    std::vector<std::string> path;
    std::vector<std::string> args;
    cmds::OptMap opts;
    std::string err;
  } rows[] = {
      {&plain, {"pubsub", "ls"}, {}, {}, disabled},
      {&plain, {"pubsub", "peers"}, {}, {}, disabled},
      {&plain, {"pubsub", "pub"}, {"t", "m"}, {}, disabled},
      {&plain, {"pubsub", "sub"}, {"t"}, {}, disabled},
      {&off, {"pubsub", "peers"}, {}, {}, disabled},
      // The request's "offline" view drops the network services.
      {&a, {"pubsub", "ls"}, {}, {{"offline", true}}, disabled},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, row.path, row.node->env, row.args, row.opts);
    ASSERT_TRUE(out.err) << row.path.back();
    EXPECT_EQ(out.err->Text(), row.err) << row.path.back();
  }
  // The feature present on a node that is not online.
  TestNode noNet(false);
  noNet.Finish(coreapi::NetServices{.PubSub = a.ps});
  EXPECT_EQ(RunCmd(root, {"pubsub", "ls"}, noNet.env).ErrText(), offline);
}

}  // namespace
}  // namespace ipfs::core::commands
