#include "ipfs/core/commands/name/name.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::core::commands::name {
namespace {

class NameCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = cmdenv::GetNode(f.env);
    ASSERT_TRUE(n) << n.error().Text();
    auto node = platform::ipld::ProtoNode::WithData(platform::Bytes{1, 2, 3});
    ASSERT_TRUE((*n)->DAG->Add(platform::concurrency::Background(), *node));
    cid = node->Cid().String();
  }
  testing::Outcome run(std::vector<std::string> words) { return testing::RunLine(*Root(), words, f.env); }
  testing::RepoFixture f;
  std::string cid;
};

TEST_F(NameCommands, PublishOfflineThenResolveTheOwnName) {
  auto refused = run({"name", "publish", "/ipfs/" + cid});
  EXPECT_EQ(refused.error(), "can't publish while offline: pass `--allow-offline` to override");

  auto pub = run({"name", "publish", "--allow-offline", "/ipfs/" + cid});
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(pub.out, "Published to " + f.conf.Identity.PeerID + ": /ipfs/" + cid + "\n");
  auto quiet = run({"name", "publish", "--allow-offline", "-Q", "--lifetime=48h", "--ttl=10m", "/ipfs/" + cid});
  EXPECT_EQ(quiet.out, f.conf.Identity.PeerID + "\n") << quiet.err;

  // Without an argument the node's own name; with or without the prefix the same.
  EXPECT_EQ(run({"name", "resolve"}).out, "/ipfs/" + cid + "\n");
  EXPECT_EQ(run({"name", "resolve", f.conf.Identity.PeerID, "--enc=json"}).out,
            "{\"Path\":\"/ipfs/" + cid + "\"}\n");
  EXPECT_EQ(run({"name", "resolve", "-n", "/ipns/" + f.conf.Identity.PeerID}).out, "/ipfs/" + cid + "\n");
  EXPECT_EQ(run({"name", "resolve", "--stream"}).out, "/ipfs/" + cid + "\n");
  auto full = run({"resolve", "/ipns/" + f.conf.Identity.PeerID});
  EXPECT_EQ(full.out, "/ipfs/" + cid + "\n") << full.err;
  EXPECT_EQ(run({"resolve", "-r=false", "/ipns/" + f.conf.Identity.PeerID}).out, "/ipfs/" + cid + "\n");
}

TEST_F(NameCommands, OptionAndPathRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"name", "publish", "--allow-offline", "--lifetime=soon", "/ipfs/" + cid},
       "error parsing lifetime option: time: invalid duration \"soon\""},
      {{"name", "publish", "--allow-offline", "--ttl=x", "/ipfs/" + cid}, "time: invalid duration \"x\""},
      {{"name", "publish", "--allow-offline", "--key=nobody", "/ipfs/" + cid},
       "no key by the given name or PeerID was found"},
      {{"name", "resolve", "--dht-timeout=-1s"}, "DHT timeout value must be >= 0"},
      {{"name", "pubsub", "subs"}, "IPNS pubsub subsystem is not enabled"},
      {{"name", "pubsub", "cancel", "x"}, "IPNS pubsub subsystem is not enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.words).error(), c.err) << c.words[2];
  EXPECT_EQ(run({"name", "pubsub", "state"}).out, "disabled\n");
  // A zero time-out means no limit and is accepted.
  ASSERT_TRUE(run({"name", "publish", "--allow-offline", "/ipfs/" + cid}).ok());
  EXPECT_TRUE(run({"name", "resolve", "--dht-timeout=0"}).ok());
}

TEST_F(NameCommands, ResolveWritesTheCidInTheRequestedEncoding) {
  EXPECT_EQ(run({"resolve", "/ipfs/" + cid}).out, "/ipfs/" + cid + "\n");
  auto v1 = run({"resolve", "--cid-base=base32", "/ipfs/" + cid});
  ASSERT_TRUE(v1.ok()) << v1.error();
  EXPECT_EQ(v1.out.rfind("/ipfs/bafy", 0), 0u) << v1.out;
  // The base of a version 1 name is kept without naming one.
  const std::string v1cid = v1.out.substr(6, v1.out.size() - 7);
  EXPECT_EQ(run({"resolve", "/ipfs/" + v1cid}).out, v1.out);
  EXPECT_FALSE(run({"resolve", "--cid-base=nope", "/ipfs/" + cid}).ok());
}

}  // namespace
}  // namespace ipfs::core::commands::name
