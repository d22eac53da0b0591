// The command tree served over HTTP as the daemon serves it: the full root on the API listener,
// the read-only root with the gateway flag on another, each on a real listener on 127.0.0.1 with
// a port chosen at run time, over an offline node in a temporary repository.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/http/handler.h"
#include "ipfs/commands/context.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace ipfs::core::commands {
namespace {

namespace phttp = platform::http;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

class Listener {
 public:
  Listener(std::shared_ptr<const cmds::Command> root, std::shared_ptr<ipfs::commands::Context> ctx) {
    auto cfg = cmds::http::NewServerConfig();
    cfg->APIPath = "/api/v0";
    cfg->RequestLoggerOf = [](const cmds::Environment& env) -> cmds::http::RequestLogger* {
      const auto* c = std::any_cast<std::shared_ptr<ipfs::commands::Context>>(&env);
      return c ? c->get() : nullptr;
    };
    server_ = std::make_unique<phttp::Server>(cmds::http::NewHandler(cmds::Environment(ctx), root, cfg));
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
  }
  ~Listener() { server_->Shutdown(1s); }

  Reply Post(const std::string& target) {
    phttp::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v0/" + target;
    auto res = client_.Do(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    if (!res) return {};
    return {res->status, res->body};
  }

 private:
  std::unique_ptr<phttp::Server> server_;
  phttp::Client client_;
};

class Api : public ::testing::Test {
 protected:
  testing::RepoFixture f;
};

TEST_F(Api, VersionConfigAndBootstrapRows) {
  Listener api(Root(), f.ctx->Copy());
  auto v = api.Post("version?encoding=text");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "ipfs version 0.5.0-dev\n");

  auto max = api.Post("config?arg=Datastore.StorageMax&arg=1G");
  EXPECT_EQ(max.status, 200);
  EXPECT_EQ(max.body, "{\"Key\":\"Datastore.StorageMax\",\"Value\":\"1G\"}\n");
  auto mark = api.Post("config?arg=Datastore.StorageGCWatermark&arg=90");
  EXPECT_EQ(mark.status, 500);
  EXPECT_NE(mark.body.find("(maybe use --json?)"), std::string::npos) << mark.body;
  auto json = api.Post("config?arg=Datastore.StorageGCWatermark&arg=90&json=true");
  EXPECT_EQ(json.body, "{\"Key\":\"Datastore.StorageGCWatermark\",\"Value\":90}\n");
  auto priv = api.Post("config?arg=Identity.PrivKey");
  EXPECT_NE(priv.body.find("cannot show or change private key through API"), std::string::npos);

  const std::string A = "/ip4/10.0.0.1/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
  const std::string B = "/ip4/10.0.0.2/tcp/4001/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  EXPECT_EQ(api.Post("bootstrap/rm/all").status, 200);
  auto add = api.Post("bootstrap/add?arg=" + A + "&arg=" + B + "&arg=" + A);
  EXPECT_EQ(add.body, "{\"Peers\":[\"" + A + "\",\"" + B + "\"]}\n");
  EXPECT_EQ(api.Post("bootstrap/add").body,
            "{\"Message\":\"no bootstrap peers to add\",\"Code\":0,\"Type\":\"error\"}\n");
}

// No API caller may make the node start a program.
TEST_F(Api, ProgramsAreNotStartedForApiCallers) {
  Listener api(Root(), f.ctx->Copy());
  ::setenv("EDITOR", "touch", 1);
  auto edit = api.Post("config/edit");
  ::unsetenv("EDITOR");
  EXPECT_EQ(edit.status, 400);
  EXPECT_EQ(edit.body,
            "{\"Message\":\"'ipfs config edit' can only be run on the command line\",\"Code\":1,"
            "\"Type\":\"error\"}\n");
  auto update = api.Post("update?arg=--help");
  EXPECT_EQ(update.status, 400);
  EXPECT_NE(update.body.find("can only be run on the command line"), std::string::npos);
}

TEST_F(Api, ReadOnlyRootOnTheGateway) {
  auto ro = f.ctx->Copy();
  ro->Gateway = true;
  Listener gw(RootRO(), ro);
  EXPECT_EQ(gw.Post("block/put").status, 404);
  EXPECT_EQ(gw.Post("name/publish?arg=/ipfs/x").status, 404);
  auto bare = gw.Post("name");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body,
            "{\"Message\":\"This command can't be called directly. Try one of its subcommands.\","
            "\"Code\":1,\"Type\":\"error\"}\n");
  EXPECT_EQ(gw.Post("version?encoding=text").body, "ipfs version 0.5.0-dev\n");
  // No deps below version here: the word does not reach the full tree's deps record.
  EXPECT_EQ(gw.Post("version/deps").body.find("no embedded dependency information"), std::string::npos);
  auto listing = gw.Post("commands?encoding=text");
  EXPECT_EQ(listing.body.find("ipfs version deps"), std::string::npos);
  EXPECT_NE(listing.body.find("ipfs name resolve\n"), std::string::npos) << listing.body;
}

TEST_F(Api, TheRequestLogListsTheRequestItself) {
  Listener api(Root(), f.ctx->Copy());
  auto r = api.Post("diag/cmds");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["Command"], "diag/cmds");
  EXPECT_EQ(list[0]["Active"], true);
}

}  // namespace
}  // namespace ipfs::core::commands
