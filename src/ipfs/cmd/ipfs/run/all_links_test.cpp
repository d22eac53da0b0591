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

// The link texts follow the request's CID options: version 1 in the named base, version 0 in
// base58 unless upgraded; an unknown base fails before any walk.
TEST_F(AllLinksTest, LinkTextsFollowTheRequestsCidOptions) {
  ipld::RawNode a(ToBytes("a"));  // version 1
  ASSERT_TRUE(node->DAG->Add(ctx, a).has_value());
  auto inner = Dir({{"a", &a}});                  // version 0
  auto outer = Dir({{"inner", inner.get()}});
  auto env = std::make_shared<CommandContext>();
  env->SetConstructNode([n = node]() -> platform::Result<std::shared_ptr<core::node::IpfsNode>> {
    n->IsDaemon = true;  // the test's node outlives the command
    return n;
  });
  struct NoEmit final : cmds::ResponseEmitter {
    platform::Result<void> CloseWithError(std::optional<platform::Error>) override { return {}; }
    platform::Result<void> Emit(cmds::Value) override { return platform::Err("nothing is emitted"); }
    void SetLength(uint64_t) override {}
  } re;
  auto run = [&](std::map<std::string, cmds::Value> opts) -> platform::Result<LinkMap> {
    auto cmd = allLinksCmd();
    auto slot = std::make_shared<std::any>();
    cmd->Event = slot;
    cmds::Command root;
    cmds::Request req;
    req.Context = ctx;
    req.Root = &root;
    req.Command = cmd.get();
    req.Arguments = {outer->Cid().String()};
    for (auto& [k, v] : opts) req.Options[k] = v;
    if (auto r = cmd->Run(req, re, cmds::Environment(env)); !r) return std::unexpected(r.error());
    return *std::any_cast<LinkMap>(slot.get());
  };
  const auto base58 = [](const platform::cid::Cid& c) {
    return core::commands::cmdenv::CidEncoder{platform::multiformats::Multibase::kBase58BTC, false}.Encode(c);
  };
  const auto base16up = [](const platform::cid::Cid& c) {
    return core::commands::cmdenv::CidEncoder{platform::multiformats::Multibase::kBase16, true}.Encode(c);
  };
  auto plain = run({}).value();
  EXPECT_EQ(plain.count(a.Cid().String()), 1u);
  EXPECT_EQ(plain.count(inner->Cid().String()), 1u);

  auto b58 = run({{"cid-base", cmds::Value(std::string("base58btc"))}}).value();
  ASSERT_EQ(b58.size(), 2u);
  EXPECT_EQ(b58.at(base58(a.Cid())).Name, "a");
  EXPECT_EQ(b58.at(base58(a.Cid())).Hash.front(), 'z');
  EXPECT_EQ(b58.count(inner->Cid().String()), 1u);  // version 0 stays as it is

  auto up = run({{"cid-base", cmds::Value(std::string("base16"))},
                 {"upgrade-cidv0-in-output", cmds::Value(true)}})
                .value();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up.at(base16up(inner->Cid())).Name, "inner");
  EXPECT_EQ(up.at(base16up(inner->Cid())).Hash.front(), 'f');
  EXPECT_EQ(up.at(base16up(a.Cid())).Name, "a");  // walked through its upgraded parent

  auto bad = run({{"cid-base", cmds::Value(std::string("base1000"))}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Unsupported multibase encoding: base1000");
}

}  // namespace
}  // namespace ipfs::cmd::ipfs_run
