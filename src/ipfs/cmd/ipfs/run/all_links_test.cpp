#include "ipfs/cmd/ipfs/run/all_links.h"

#include <gtest/gtest.h>

#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmds/request.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::cmd::ipfs_run {
namespace {

using platform::ToBytes;
namespace ipld = platform::ipld;

class AllLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = core::node::NewNode(ctx, core::node::BuildCfg{}).value();
  }
  void TearDown() override { ASSERT_TRUE(node->Close().has_value()); }
  std::shared_ptr<ipld::ProtoNode> Dir(std::vector<std::pair<std::string, const ipld::Node*>> entries) {
    auto d = platform::unixfs::EmptyDirNode();
    for (auto& [name, n] : entries) EXPECT_TRUE(d->AddNodeLink(name, *n).has_value());
    EXPECT_TRUE(node->DAG->Add(ctx, *d).has_value());
    return d;
  }
  LinkMap Walk(const std::string& root) {
    LinkMap m;
    std::set<std::string> visited;
    AnalyseCid(ctx, *node, root, m, visited);
    return m;
  }

  platform::concurrency::Context ctx = platform::concurrency::Background();
  std::shared_ptr<core::node::IpfsNode> node;
};

TEST_F(AllLinksTest, LinksBelowTheRoot) {
  ipld::RawNode a(ToBytes("a")), b(ToBytes("b"));
  ASSERT_TRUE(node->DAG->Add(ctx, a).has_value());
  ASSERT_TRUE(node->DAG->Add(ctx, b).has_value());
  EXPECT_TRUE(Walk(a.Cid().String()).empty());  // a block without links

  auto two = Dir({{"first", &a}, {"second", &b}});
  auto m = Walk(two->Cid().String());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[a.Cid().String()], (Link{"first", a.Cid().String(), 1}));
  EXPECT_EQ(m[b.Cid().String()].Name, "second");

  // One file under two names: one entry, named by the link met last.
  auto twice = Dir({{"x", &a}, {"y", &a}});
  m = Walk("/ipfs/" + twice->Cid().String());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second.Name, "y");

  // Nested, and a subtree shared by two parents is listed fully.
  auto outer = Dir({{"p", two.get()}, {"q", two.get()}, {"r", twice.get()}});
  m = Walk(outer->Cid().String());
  EXPECT_EQ(m.size(), 4u);  // two, twice, a, b
  EXPECT_EQ(m[two->Cid().String()].Name, "q");
  m = Walk("/ipfs/" + outer->Cid().String() + "/p");
  EXPECT_EQ(m.size(), 2u);

  // A missing block: its entry comes from its parent, nothing below it.
  ipld::RawNode gone(ToBytes("never stored"));
  auto holder = Dir({{"g", &gone}});
  m = Walk(holder->Cid().String());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second.Name, "g");

  EXPECT_TRUE(Walk("not a cid").empty());
}

TEST_F(AllLinksTest, CommandHandsTheMapToTheResultSlot) {
  ipld::RawNode a(ToBytes("a"));
  ASSERT_TRUE(node->DAG->Add(ctx, a).has_value());
  auto d = Dir({{"only", &a}});
  auto env = std::make_shared<CommandContext>();
  env->SetConstructNode([n = node]() -> platform::Result<std::shared_ptr<core::node::IpfsNode>> {
    n->IsDaemon = true;  // the test's node outlives the command
    return n;
  });
  auto cmd = allLinksCmd();
  EXPECT_TRUE(cmd->External);
  auto slot = std::make_shared<std::any>();
  cmd->Event = slot;
  cmds::Command root;
  root.Event = slot;
  cmds::Request req;
  req.Context = ctx;
  req.Root = &root;
  req.Command = cmd.get();
  req.Arguments = {d->Cid().String()};
  struct NoEmit final : cmds::ResponseEmitter {
    platform::Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
    platform::Result<void> Emit(cmds::Value) override { return platform::Err("nothing is emitted"); }
    void SetLength(uint64_t) override {}
  } re;
  ASSERT_TRUE(cmd->Run(req, re, cmds::Environment(env)).has_value());
  auto* got = std::any_cast<LinkMap>(slot.get());
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->begin()->second.Name, "only");
  EXPECT_EQ(AllLinks(d->Cid().String()), *got);
}

}  // namespace
}  // namespace ipfs::cmd::ipfs_run
