#include "ipfs/plugin/loader/loader.h"

#include <zlib.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipfs/core/node/builder.h"
#include "ipfs/plugin/plugins/git/git.h"
#include "platform/encoding/hex.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::plugin::loader {
namespace {

using platform::testing::TempDir;

struct OwnRegistries {
  platform::datastore::SpecRegistry ds = platform::datastore::SpecRegistry::NewSpecRegistry();
  platform::ipld::BlockDecoder dec;
  core::coredag::InputEncParsers parsers;
  Registries regs() { return {&ds, &dec, &parsers}; }
};

TEST(PluginLoader, PreloadedPluginsAndTheirInjection) {
  auto pre = preloadPlugins();
  std::vector<std::string> names;
  for (auto& p : pre) names.push_back(p->Name() + "@" + p->Version());
  EXPECT_EQ(names, (std::vector<std::string>{"ipld-git@0.0.1", "ds-badgerds@0.1.0",
                                              "ds-flatfs@0.1.0", "ds-level@0.1.0"}));

  TempDir dir;  // no configuration yet: no plugin settings
  OwnRegistries r;
  auto l = PluginLoader::NewPluginLoader(dir.path.string(), r.regs());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Plugins().size(), 4u);
  EXPECT_EQ((*l)->Inject().error().Text(), "loader state must be Initialized, was Loading");
  EXPECT_EQ((*l)->State(), LoaderState::Loading);
  ASSERT_TRUE((*l)->Initialize().has_value());
  ASSERT_TRUE((*l)->Inject().has_value());
  EXPECT_EQ((*l)->State(), LoaderState::Injected);
  EXPECT_TRUE(r.ds.AnyDatastoreConfig(platform::datastore::DefaultDatastoreSpec()).has_value());
  EXPECT_NE(r.parsers.Find("zlib", "git"), nullptr);
  EXPECT_NE(r.parsers.Find("raw", "git"), nullptr);
  EXPECT_EQ((*l)->Load(preloadPlugins()[0]).error().Text(),
            "loader state must be Loading, was Injected");

  // A second loader over the same registries meets the datastore kinds already there.
  auto second = PluginLoader::NewPluginLoader("", r.regs());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->Initialize().has_value());
  EXPECT_EQ((*second)->Inject().error().Text(), "already have a datastore named \"badgerds\"");
  EXPECT_EQ((*second)->State(), LoaderState::Failed);

  // No daemon plugin among them: Start starts nothing and Close closes nothing.
  auto n = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE((*l)->Start(**n).has_value());
  EXPECT_EQ((*l)->State(), LoaderState::Started);
  ASSERT_TRUE((*l)->Close().has_value());
  EXPECT_EQ((*l)->State(), LoaderState::Closed);
  ASSERT_TRUE((*l)->Close().has_value());
  ASSERT_TRUE((*n)->Close().has_value());
}

TEST(PluginLoader, DisabledPluginIsLeftOut) {
  TempDir dir;
  std::ofstream(dir.path / "config")
      << R"({"Plugins":{"Plugins":{"ds-flatfs":{"Disabled":true,"Config":null}}}})";
  OwnRegistries r;
  auto l = PluginLoader::NewPluginLoader(dir.path.string(), r.regs());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Plugins().size(), 3u);
  EXPECT_EQ((*l)->Plugins().count("ds-flatfs"), 0u);
  ASSERT_TRUE((*l)->Initialize().has_value());
  ASSERT_TRUE((*l)->Inject().has_value());
  EXPECT_EQ(r.ds.AnyDatastoreConfig(platform::datastore::DefaultDatastoreSpec()).error().Text(),
            "unknown datastore type: flatfs");

  std::ofstream(dir.path / "config", std::ios::trunc) << "{not json";
  EXPECT_EQ(PluginLoader::NewPluginLoader(dir.path.string(), r.regs()).error().Text().rfind(
                "failure to decode config: ", 0),
            0u);
}

// A daemon plugin of the test's, to watch the start and close order.
class Service final : public Plugin, public PluginDaemonInternal, public PluginCloser {
 public:
  Service(std::string name, bool failStart, bool failClose, std::vector<std::string>* log)
      : name_(std::move(name)), failStart_(failStart), failClose_(failClose), log_(log) {}
  std::string Name() const override { return name_; }
  std::string Version() const override { return "1"; }
  Result<void> Init(const Environment&) override { return {}; }
  Result<void> Start(core::node::IpfsNode&) override {
    log_->push_back("start " + name_);
    if (failStart_) return platform::Err("no start");
    return {};
  }
  Result<void> Close() override {
    log_->push_back("close " + name_);
    if (failClose_) return platform::Err("stuck");
    return {};
  }

 private:
  std::string name_;
  bool failStart_, failClose_;
  std::vector<std::string>* log_;
};

TEST(PluginLoader, DaemonPluginsStartAndClose) {
  auto n = core::node::NewNode(platform::concurrency::Background(), core::node::BuildCfg{});
  ASSERT_TRUE(n.has_value());
  struct Case {
    bool failStartB, failCloseA, failCloseB;
    std::vector<std::string> log;
    std::string err;
    LoaderState end;
  } cases[] = {
      {false, false, false, {"start a", "start b"}, "", LoaderState::Started},
      {true, false, false, {"start a", "start b", "close a"}, "no start", LoaderState::Closed},
      {false, true, true, {"start a", "start b", "close a", "close b"},
       "error closing plugin a: stuck\nerror closing plugin b: stuck", LoaderState::Failed},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    OwnRegistries r;
    auto l = PluginLoader::NewPluginLoader("", r.regs()).value();
    ASSERT_TRUE(l->Load(std::make_shared<Service>("a", false, c.failCloseA, &log)).has_value());
    ASSERT_TRUE(l->Load(std::make_shared<Service>("b", c.failStartB, c.failCloseB, &log)).has_value());
    EXPECT_EQ(l->Load(std::make_shared<Service>("a", false, false, &log)).error().Text(),
              "plugin: a, is duplicated in version: 1, while trying to load dynamically: 1");
    ASSERT_TRUE(l->Initialize().has_value());
    ASSERT_TRUE(l->Inject().has_value());
    auto s = l->Start(**n);
    if (c.failStartB) {
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      ASSERT_TRUE(s.has_value());
      auto closed = l->Close();
      if (!c.err.empty()) {
        EXPECT_EQ(closed.error().Text(), c.err);
      } else {
        ASSERT_TRUE(closed.has_value());
        log.pop_back();
        log.pop_back();  // the two closes of the good case
      }
    }
    EXPECT_EQ(log, c.log);
    if (c.err.empty()) {
      EXPECT_EQ(l->State(), LoaderState::Closed);
    } else {
      EXPECT_EQ(l->State(), c.end);
    }
  }
  ASSERT_TRUE((*n)->Close().has_value());
}

std::string Obj(const std::string& type, const std::string& body) {
  return type + " " + std::to_string(body.size()) + std::string(1, '\0') + body;
}

TEST(GitObjects, ParseHashesAndLinks) {
  namespace git = plugins::git;
  // "hello" as git stores it: b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0 (git hash-object).
  const std::string blob = Obj("blob", "hello");
  auto nodes = git::parseRawGit(platform::ToBytes(blob), core::coredag::kHashTypeNotGiven,
                                core::coredag::kHashLengthNotGiven);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 1u);
  auto blobCid = (*nodes)[0]->Cid();
  EXPECT_EQ(blobCid.Codec(), platform::multiformats::kCodecGitRaw);
  auto mh = platform::multiformats::DecodeMultihash(blobCid.Hash()).value();
  EXPECT_EQ(platform::encoding::HexEncode(mh.digest), "b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0");

  const std::string sha = platform::ToString(platform::encoding::HexDecode(
      "b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0").value());
  const std::string tree = Obj("tree", "100644 hello" + std::string(1, '\0') + sha);
  auto t = git::parseRawGit(platform::ToBytes(tree), 0x11, 20).value()[0];
  ASSERT_EQ(t->Links().size(), 1u);
  EXPECT_EQ(t->Links()[0].Name, "hello");
  EXPECT_EQ(t->Links()[0].Cid, blobCid);

  const std::string commit = Obj("commit",
      "tree b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0\nparent b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0\n"
      "author A <a@b> 0 +0000\ncommitter A <a@b> 0 +0000\n\nmsg\n");
  auto c = git::parseRawGit(platform::ToBytes(commit), 0x11, -1).value()[0];
  std::vector<std::string> names;
  for (const auto& l : c->Links()) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"tree", "parents/0"}));
  EXPECT_EQ(c->ResolveLink({"parents", "0", "x"}).value().rest, std::vector<std::string>{"x"});

  // Stored and decoded back through the block decoder.
  auto back = git::DecodeBlock(platform::ipld::Block::WithCid(platform::ToBytes(tree), t->Cid()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->Links(), t->Links());

  // zlib-compressed, as git keeps loose objects.
  uLongf len = compressBound(blob.size());
  platform::Bytes z(len);
  ASSERT_EQ(compress(z.data(), &len, reinterpret_cast<const Bytef*>(blob.data()), blob.size()), Z_OK);
  z.resize(len);
  EXPECT_EQ(git::parseZlibGit(z, core::coredag::kHashTypeNotGiven, -1).value()[0]->Cid(), blobCid);
  EXPECT_FALSE(git::parseZlibGit(platform::ToBytes(blob), core::coredag::kHashTypeNotGiven, -1));

  struct Bad {
    std::string input;
    uint64_t type;
    int len;
    std::string err;
  } bad[] = {
      {blob, 0x12, -1, "unsupported mhType 18"},
      {blob, core::coredag::kHashTypeNotGiven, 32, "invalid mhLen 32"},
      {std::string("blob 9\0hello", 12), core::coredag::kHashTypeNotGiven, -1, ""},
      {Obj("tree", "100644 x"), core::coredag::kHashTypeNotGiven, -1, "git object: truncated tree entry"},
      {Obj("frob", ""), core::coredag::kHashTypeNotGiven, -1, "git object: unrecognized object type: frob"},
      {"no header at all", core::coredag::kHashTypeNotGiven, -1, "git object: no header"},
  };
  for (const auto& b : bad) {
    auto r = git::parseRawGit(platform::ToBytes(b.input), b.type, b.len);
    ASSERT_FALSE(r.has_value()) << b.input;
    if (!b.err.empty()) {
      EXPECT_EQ(r.error().Text(), b.err);
    }
  }
}

}  // namespace
}  // namespace ipfs::plugin::loader
