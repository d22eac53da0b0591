#include "ipfs/core/commands/bootstrap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/response.h"

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

using testing::RepoFixture;
using testing::RunLine;
using Json = nlohmann::ordered_json;

const std::string A = "/ip4/10.0.0.1/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
const std::string B = "/ip4/10.0.0.2/udp/4001/quic/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
const std::string C = "/ip4/10.0.0.3/tcp/4001/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa";
const std::string C2 = "/ip4/10.0.0.4/tcp/4001/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa";

Json stored(const RepoFixture& f) { return Json::parse(f.ConfigFile())["Bootstrap"]; }

class BootstrapCommand : public ::testing::Test {
 protected:
  testing::Outcome run(std::vector<std::string> words) { return RunLine(*Root(), words, f.env); }
  void setList(std::vector<std::string> list) {
    ASSERT_TRUE(run({"bootstrap", "rm", "all"}).ok());
    for (auto it = list.rbegin(); it != list.rend(); ++it) ASSERT_TRUE(run({"bootstrap", "add", *it}).ok());
  }
  RepoFixture f;
};

TEST_F(BootstrapCommand, AddPutsGivenTextsFirstOnceEachAndOutputsThem) {
  setList({B, C});
  auto o = run({"bootstrap", "add", A, B, A, "--enc=json"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.out, "{\"Peers\":[\"" + A + "\",\"" + B + "\"]}\n");
  EXPECT_EQ(stored(f), Json({A, B, C}));
  // The text form sorts and prefixes.
  auto t = run({"bootstrap", "add", C, A});
  EXPECT_EQ(t.out, "added " + A + "\nadded " + C + "\n");
  EXPECT_EQ(stored(f), Json({C, A, B}));
}

TEST_F(BootstrapCommand, BadTextsAreRefusedBeforeAnythingIsStored) {
  setList({B});
  const std::string before = f.ConfigFile();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"bootstrap", "add"}, "no bootstrap peers to add"},
      {{"bootstrap", "add", A, "/ip4/10.0.0.9/tcp/1"}, "invalid bootstrap address: /ip4/10.0.0.9/tcp/1"},
      {{"bootstrap", "add", "/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ"},
       "bootstrap address without a transport: /p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ"},
      {{"bootstrap", "rm", "/ip4/1.2.3.4/tcp/1"}, "invalid p2p multiaddr"},
  };
  for (const auto& c : cases) {
    auto o = run(c.words);
    EXPECT_FALSE(o.ok()) << c.words.back();
    EXPECT_EQ(o.error(), c.err) << c.words.back();
  }
  auto garbage = run({"bootstrap", "add", "not-an-address"});
  EXPECT_FALSE(garbage.ok());
  EXPECT_EQ(f.ConfigFile(), before);
}

TEST_F(BootstrapCommand, RemoveByAddressByPeerAndAll) {
  setList({A, C, C2});
  // A full address removes that address only.
  auto one = run({"bootstrap", "rm", C2, "--enc=json"});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one.out, "{\"Peers\":[\"" + C2 + "\"]}\n");
  auto list = run({"bootstrap", "list"});
  EXPECT_EQ(list.out, A + "\n" + C + "\n");
  // A bare peer component removes the whole peer; the last peer leaves an empty array.
  ASSERT_TRUE(run({"bootstrap", "rm", "/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa"}).ok());
  auto last = run({"bootstrap", "rm", A});
  EXPECT_EQ(last.out, "removed " + A + "\n");
  EXPECT_EQ(stored(f), Json::array());
  // rm all stores null and reports what was there.
  setList({A, B});
  auto all = run({"bootstrap", "rm", "--all", B});
  EXPECT_EQ(all.out, "removed " + A + "\nremoved " + B + "\n");
  EXPECT_TRUE(stored(f).is_null());
  auto empty = run({"bootstrap", "rm", "all", "--enc=json"});
  EXPECT_EQ(empty.out, "{\"Peers\":[]}\n");
  EXPECT_EQ(run({"bootstrap"}).out, "");
}

TEST_F(BootstrapCommand, ABadStoredEntryStopsListAndRemoveButNotAdd) {
  ASSERT_TRUE(RunLine(*Root(), {"config", "Bootstrap", "[\"/ip4/1.2.3.4/tcp/1\"]", "--json"}, f.env).ok());
  EXPECT_FALSE(run({"bootstrap", "list"}).ok());
  EXPECT_FALSE(run({"bootstrap", "rm", "all"}).ok());
  EXPECT_TRUE(run({"bootstrap", "add", A}).ok());
  EXPECT_EQ(stored(f), Json({A, "/ip4/1.2.3.4/tcp/1"}));
}

// Requests of one process that change the list at once lose none of each other's changes.
TEST_F(BootstrapCommand, ConcurrentAddsAllLand) {
  ASSERT_TRUE(run({"bootstrap", "rm", "all"}).ok());
  const std::vector<std::string> peers = {A, B, C, C2};
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<cmds::Request>> reqs;
  for (const auto& p : peers) {
    ts.emplace_back([&, p] {
      cmds::Command root = *Root();
      auto req = cmds::NewRequest(platform::concurrency::Background(), {"bootstrap", "add"}, {},
                                  {p}, nullptr, &root);
      ASSERT_TRUE(req.request);
      auto pair = cmds::NewChanResponsePair(req.request);
      std::thread drain([res = pair.response] {
        while (res->Next()) {
        }
      });
      cmds::Call(root, *req.request, *pair.emitter, f.env);
      drain.join();
    });
  }
  for (auto& t : ts) t.join();
  auto list = stored(f);
  ASSERT_EQ(list.size(), peers.size()) << list.dump();
  for (const auto& p : peers) EXPECT_NE(std::find(list.begin(), list.end(), Json(p)), list.end()) << p;
}

}  // namespace
}  // namespace ipfs::core::commands
