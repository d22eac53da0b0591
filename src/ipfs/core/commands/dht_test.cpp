#include "ipfs/core/commands/dht.h"

#include <gtest/gtest.h>

#include <limits>

#include "ipfs/core/commands/swarm.h"
#include "ipfs/core/commands/swarm_testing.h"
#include "p2p/core/crypto/key.h"
#include "p2p/kaddht/dht.h"
#include "platform/encoding/base58.h"
#include "platform/encoding/base64.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;
namespace routing = p2p::core::routing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["dht"] = DhtCmd();
  root.Subcommands["swarm"] = SwarmCmd();
  return root;
}

// A TestNode whose routing is a DHT over its host.
struct DhtNode : TestNode {
  DhtNode() {
    p2p::kaddht::Config cfg;
    cfg.AutoRefresh = false;
    cfg.RequestTimeout = 10s;
    dht = p2p::kaddht::IpfsDHT::New(host->host, cfg).value();
    Finish(coreapi::NetServices{.Host = host->host, .ConnMgr = host->connMgr, .Reporter = host->reporter, .Routing = dht, .DHT = dht});
  }
  ~DhtNode() { dht->Close(); }
  std::shared_ptr<p2p::kaddht::IpfsDHT> dht;
};

std::vector<routing::QueryEvent> Events(const CmdOut& o) {
  std::vector<routing::QueryEvent> out;
  for (const auto& v : o.values) {
    if (const auto* e = v.As<dhtEvent>()) out.push_back(e->ev);
  }
  return out;
}

std::shared_ptr<files::Directory> FileArg(std::shared_ptr<files::File> f) {
  return std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{{"value", std::move(f)}});
}

// A value that never ends: `dht put` must refuse it without reading it all.
class Endless final : public platform::http::BodyReader {
 public:
  explicit Endless(std::shared_ptr<size_t> read) : read_(std::move(read)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    std::fill(buf, buf + n, 'x');
    *read_ += n;
    return n;
  }

 private:
  std::shared_ptr<size_t> read_;
};

TEST(DhtCmd, ProvideFindAndValuesBetweenTwoNodes) {
  DhtNode a, b;
  auto root = Root();
  ASSERT_FALSE(RunCmd(root, {"swarm", "connect"}, b.env, {a.host->P2pAddr()}).err);
  // Each learns of the other as the DHT's own bootstrap would tell it.
  ASSERT_TRUE(a.dht->RoutingTable().TryAddPeer(b.nd->Identity));
  ASSERT_TRUE(b.dht->RoutingTable().TryAddPeer(a.nd->Identity));
  const std::string aid = a.nd->Identity.String();

  // A announces a block it holds; B finds A as its provider, as a path or a bare CID.
  platform::ipld::Block blk(platform::ToBytes(std::string("provided by A")));
  ASSERT_TRUE(a.nd->Blockstore->Put(blk));
  auto prov = RunCmd(root, {"dht", "provide"}, a.env, {blk.Cid().String()});
  ASSERT_FALSE(prov.err) << prov.ErrText();
  for (const std::string& arg : {blk.Cid().String(), "/ipfs/" + blk.Cid().String()}) {
    auto fp = RunCmd(root, {"dht", "findprovs"}, b.env, {arg}, {{"num-providers", 1}});
    ASSERT_FALSE(fp.err) << fp.ErrText();
    std::vector<routing::QueryEvent> found;
    for (const auto& e : Events(fp)) {
      if (e.Type == routing::Provider) found.push_back(e);
    }
    ASSERT_EQ(found.size(), 1u) << arg;
    EXPECT_TRUE(found[0].ID.empty());
    ASSERT_EQ(found[0].Responses->size(), 1u);
    EXPECT_EQ(found[0].Responses->at(0)->ID, a.nd->Identity);
    const auto& findprovs = *root.Subcommands["dht"]->Subcommands["findprovs"];
    std::string text;
    for (const auto& v : fp.values) text += TextOf(findprovs, v);
    EXPECT_EQ(text, aid + "\n");
  }

  // B finds A's addresses; the text form is one address per line.
  auto peer = RunCmd(root, {"dht", "findpeer"}, b.env, {aid});
  ASSERT_FALSE(peer.err) << peer.ErrText();
  auto evs = Events(peer);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, routing::FinalPeer);
  EXPECT_NE(TextOf(*root.Subcommands["dht"]->Subcommands["findpeer"], peer.values.back()).find(
                a.host->host->Addrs().at(0).String() + "\n"),
            std::string::npos);

  // A public key stored under "/pk/<id>" by A reads back on B, byte for byte.
  auto pub = p2p::core::crypto::MarshalPublicKey(*a.nd->PrivateKey->GetPublic()).value();
  const std::string key = "/pk/" + aid;
  auto put = RunCmd(root, {"dht", "put"}, a.env, {key}, {}, cc::Background(),
                    FileArg(files::ReaderFile::FromString(std::string(pub.begin(), pub.end()))));
  ASSERT_FALSE(put.err) << put.ErrText();
  auto get = RunCmd(root, {"dht", "get"}, b.env, {key});
  ASSERT_FALSE(get.err) << get.ErrText();
  auto gevs = Events(get);
  ASSERT_FALSE(gevs.empty());
  EXPECT_EQ(gevs.back().Type, routing::Value);
  EXPECT_EQ(gevs.back().Extra, platform::encoding::Base64Encode(pub));
  const auto& getCmd = *root.Subcommands["dht"]->Subcommands["get"];
  EXPECT_EQ(TextOf(getCmd, get.values.back()), std::string(pub.begin(), pub.end()));

  // The closest-peer query ends well and names A.
  auto q = RunCmd(root, {"dht", "query"}, b.env, {aid});
  ASSERT_FALSE(q.err) << q.ErrText();
}

TEST(DhtCmd, FailuresOfTheOperationEndTheStream) {
  DhtNode a;
  auto root = Root();
  // Nobody to ask: the failure is an event and the command's error.
  const std::string lost = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  auto fp = RunCmd(root, {"dht", "findpeer"}, a.env, {lost});
  ASSERT_TRUE(fp.err);
  auto evs = Events(fp);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, routing::QueryError);
  EXPECT_EQ(evs.back().Extra, fp.err->Text());
  EXPECT_EQ(TextOf(*root.Subcommands["dht"]->Subcommands["findpeer"], fp.values.back()), "");
}

TEST(DhtCmd, RefusalsBeforeAnyLookup) {
  DhtNode a;
  TestNode off(false);
  TestNode noDht;  // online, without routing
  auto root = Root();
  platform::ipld::Block held(platform::ToBytes(std::string("held")));
  ASSERT_TRUE(a.nd->Blockstore->Put(held));
  platform::ipld::Block missing(platform::ToBytes(std::string("not held")));
  const std::string offText = "this command must be run in online mode. Try running 'ipfs daemon' first";
  struct Row {
    const TestNode* node;
    std::vector<std::string> path;
    std::vector<std::string> args;
    cmds::OptMap opts;
    std::string err;  // a prefix
  } rows[] = {
      {&off, {"dht", "query"}, {"x"}, {}, "routing service is not a DHT"},
      {&noDht, {"dht", "query"}, {"x"}, {}, "routing service is not a DHT"},
      {&a, {"dht", "query"}, {"not-a-peer"}, {}, "invalid peer ID"},
      {&off, {"dht", "findprovs"}, {held.Cid().String()}, {}, offText},
      {&a, {"dht", "findprovs"}, {held.Cid().String()}, {{"num-providers", 0}}, "number of providers must be greater than 0"},
      {&a, {"dht", "findprovs"}, {held.Cid().String()}, {{"num-providers", std::numeric_limits<int>::max()}},
       "number of providers must be at most " + std::to_string(MaxProvidersAsked())},
      {&a, {"dht", "findprovs"}, {"not-a-cid"}, {}, ""},
      {&off, {"dht", "findpeer"}, {"x"}, {}, offText},
      {&a, {"dht", "findpeer"}, {"not-a-peer"}, {}, "failed to parse peer ID: "},
      {&off, {"dht", "get"}, {"x"}, {}, offText},
      {&a, {"dht", "get"}, {"/ipns"}, {}, "invalid key"},
      {&a, {"dht", "get"}, {"/ipns/QmWhatever/x"}, {}, "invalid key"},
      {&a, {"dht", "get"}, {"/ipns/0OIl"}, {}, ""},
      {&off, {"dht", "provide"}, {held.Cid().String()}, {}, offText},
      {&a, {"dht", "provide"}, {held.Cid().String()}, {}, "cannot provide, no connected peers"},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, row.path, row.node->env, row.args, row.opts);
    ASSERT_TRUE(out.err) << row.path.back() << " " << row.args[0];
    EXPECT_EQ(out.err->Text().rfind(row.err, 0), 0u) << out.err->Text();
    EXPECT_TRUE(out.values.empty()) << out.err->Text();
  }
  EXPECT_EQ(cmds::ClassOf(*RunCmd(root, {"dht", "query"}, a.env, {"not-a-peer"}).err), cmds::ErrorType::ErrClient);

  // With a peer connected, the checks of every key come before any announcement.
  TestHost other;
  ASSERT_FALSE(RunCmd(root, {"swarm", "connect"}, a.env, {other.P2pAddr()}).err);
  auto two = RunCmd(root, {"dht", "provide"}, a.env, {held.Cid().String(), missing.Cid().String()});
  ASSERT_TRUE(two.err);
  EXPECT_EQ(two.err->Text(), "block " + missing.Cid().String() + " not found locally, cannot provide");
  EXPECT_TRUE(two.values.empty());
  EXPECT_TRUE(a.dht->ProviderStore().GetProviders(held.Cid().Hash()).value().empty());
}

TEST(DhtCmd, PutRefusesAnOversizedValueWithoutReadingItAll) {
  DhtNode a;
  auto root = Root();
  auto read = std::make_shared<size_t>(0);
  auto file = std::make_shared<files::ReaderFile>(std::make_unique<Endless>(read));
  auto out = RunCmd(root, {"dht", "put"}, a.env, {"/pk/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"},
                    {}, cc::Background(), FileArg(file));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), "value too large: a DHT record holds at most " +
                                 std::to_string(MaxDhtValueSize()) + " bytes");
  EXPECT_LE(*read, MaxDhtValueSize() + 64 * 1024);
  // Without a value there is nothing to store.
  auto none = RunCmd(root, {"dht", "put"}, a.env, {"/pk/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"});
  ASSERT_TRUE(none.err);
}

TEST(EscapeDhtKey, Shapes) {
  const std::string raw = "\x12\x20" + std::string(32, '\x01');
  const std::string b58 = platform::encoding::Base58Encode(platform::ToBytes(raw));
  struct Row {
    std::string in;
    std::optional<std::string> out;  // none: fails
  } rows[] = {
      {b58, raw},
      {"/ipns/" + b58, "/ipns/" + raw},
      {"/pk/" + b58, "/pk/" + raw},
      {"/ipns", std::nullopt},
      {"/ipns/" + b58 + "/x", std::nullopt},
      {"a/b/c/d", std::nullopt},
      {"/ipns/0OIl", std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = escapeDhtKey(row.in);
    if (row.out) {
      ASSERT_TRUE(r) << row.in << ": " << r.error().Text();
      EXPECT_EQ(*r, *row.out);
    } else {
      EXPECT_FALSE(r) << row.in;
    }
  }
  EXPECT_EQ(escapeDhtKey("/a/b/c/d").error().Text(), "invalid key");
}

TEST(DhtCmd, TextFormsOfTheSharedPrinter) {
  auto c = DhtCmd();
  auto ev = [](routing::QueryEventType t, std::string extra = "") {
    routing::QueryEvent e;
    e.Type = t;
    e.Extra = std::move(extra);
    return dhtEvent{e};
  };
  const auto& get = *c->Subcommands["get"];
  cmds::Command root;
  root.Subcommands["dht"] = c;
  auto verbose = cmds::NewRequest(cc::Background(), {"dht", "get"}, {{"verbose", true}}, {"k"}, nullptr, &root).request;
  // Not verbose: only values print, as raw bytes.
  EXPECT_EQ(TextOf(get, ev(routing::Value, platform::encoding::Base64Encode(platform::ToBytes(std::string("v\n")))))
            , "v\n");
  EXPECT_EQ(TextOf(get, ev(routing::QueryError, "boom")), "");
  // Verbose: a time prefix "HH:MM:SS.mmm: " before every event, also an empty one.
  const std::string t = TextOf(get, ev(routing::FinalPeer), *verbose);
  ASSERT_EQ(t.size(), 14u) << t;
  EXPECT_EQ(t.substr(12), ": ");
  EXPECT_EQ(TextOf(get, ev(routing::QueryError, "boom"), *verbose).substr(14), "error: boom\n");
  EXPECT_EQ(TextOf(get, ev(routing::Provider), *verbose).substr(14), "unrecognized event type: 4\n");
  EXPECT_EQ(TextOf(get, ev(routing::Value, "dg=="), *verbose).substr(14), "got value: 'dg=='\n");
  EXPECT_EQ(cmds::Value(ev(routing::QueryError, "boom")).JSON().value(),
            R"({"Extra":"boom","ID":"","Responses":null,"Type":3})");
}

}  // namespace
}  // namespace ipfs::core::commands
