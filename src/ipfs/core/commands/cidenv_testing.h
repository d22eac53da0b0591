// The test bed of the content commands: an offline node over a repository on disk (blocks in
// the flat-file store, the rest in LevelDB), the command groups under one root served by the
// command HTTP handler on a loopback port chosen at run time, and the console road.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/cmds/io.h"
#include "ipfs/cmds/option.h"
#include "ipfs/config/config.h"
#include "ipfs/commands/context.h"
#include "ipfs/core/commands/cidenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/files.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/http/body_reader.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands::testing {

namespace cc = platform::concurrency;
namespace phttp = platform::http;

struct Reply {
  int status = 0;
  std::string body;
  std::string streamError;  // the trailer of a reply that failed after its head
};

struct CliResult {
  Result<void> result;
  std::string out;
  std::string err;
};

class ContentCommandsTest : public ::testing::Test {
 protected:
  // The groups to serve, by name.
  virtual std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() = 0;
  // The tree to serve: the groups under a root with the global options, unless a test serves
  // another tree.
  virtual std::shared_ptr<const cmds::Command> MakeRoot() {
    auto rootCmd = std::make_shared<cmds::Command>();
    rootCmd->Options = {cmds::OptionEncodingType(), cmds::OptionStreamChannels(),
                        cmds::OptionTimeout(),
                        cmdenv::CidBaseOption(), cmdenv::UpgradeCidV0InOutputOption(),
                        cmds::BoolOption({"offline", "Run the command offline."})};
    for (auto& [name, g] : Groups()) rootCmd->Subcommands[name] = g;
    return rootCmd;
  }

  void SetUp() override {
    cmds::cli::ResetGlobalEnvForTest();
    repo::fsrepo::EnsureDiskStoresForTest();
    repoRoot = dir.path.string() + "/repo";
    auto kp = p2p::core::crypto::GenerateKeyPair(
                  static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0)
                  .value();
    std::ostringstream initOut;
    auto conf = config::InitWithKey(initOut, kp.first).value();
    ASSERT_TRUE(repo::fsrepo::Init(repoRoot, conf).has_value());
    auto r = repo::fsrepo::Open(repoRoot);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = node::NewNode(cc::Background(), std::move(cfg));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    api = coreapi::CoreAPI::NewCoreAPI(nd).value();
    env = std::make_shared<ipfs::commands::Context>();
    env->ConfigRoot = repoRoot;
    env->SetConstructNode([n = nd]() -> Result<std::shared_ptr<node::IpfsNode>> { return n; });

    root = MakeRoot();

    auto sc = cmds::http::NewServerConfig();
    sc->APIPath = "/api/v0";
    sc->SetAllowedMethods({"POST"});
    server = std::make_unique<phttp::Server>(cmds::http::NewHandler(cmds::Environment(env), root, sc));
    ASSERT_TRUE(server->Listen("127.0.0.1", 0));
    phttp::ClientOptions o;
    o.follow_redirects = false;
    http = std::make_unique<phttp::Client>(o);
  }

  void TearDown() override {
    if (server) server->Shutdown(std::chrono::seconds(5));
    env.reset();
    api.reset();
    if (nd) { EXPECT_TRUE(nd->Close().has_value()); }
    cmds::cli::ResetGlobalEnvForTest();
  }

  // POSTs to the API ("pin/ls?type=foo"), with a multipart body of `files` when given.
  Reply Api(const std::string& target, const std::vector<std::string>& files = {}) {
    phttp::ClientRequest rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v0/" + target;
    if (!files.empty()) {
      const std::string boundary = "zulnboundary7a1e";
      rq.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
      for (const auto& f : files) {
        rq.body += "--" + boundary + "\r\n";
        rq.body += "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n";
        rq.body += "Content-Type: application/octet-stream\r\n\r\n";
        rq.body += f + "\r\n";
      }
      rq.body += "--" + boundary + "--\r\n";
    }
    auto res = http->Do(rq);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.streamError = res->trailer.Get("X-Stream-Error");
    return out;
  }

  // Runs a command line in-process ("ipfs" first is added), with `stdinText` on a pipe as its
  // standard input when given (it must fit in the pipe's buffer).
  CliResult Cli(std::vector<std::string> words, std::optional<std::string> stdinText = std::nullopt) {
    words.insert(words.begin(), "ipfs");
    std::shared_ptr<cmds::cli::ConsoleFile> in;
    if (stdinText) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      EXPECT_EQ(::write(fds[1], stdinText->data(), stdinText->size()),
                static_cast<ssize_t>(stdinText->size()));
      ::close(fds[1]);
      in = std::make_shared<cmds::cli::ConsoleFile>(fds[0], "stdin", true);
    }
    cmds::StringWriter out;
    cmds::StringWriter err;
    auto e = env;
    auto r = cmds::cli::Run(
        cc::Background(), root.get(), words, in, out, err,
        [e](const cc::Context&, cmds::Request&) -> Result<cmds::Environment> {
          return cmds::Environment(e);
        },
        [this](cmds::Request&, const cmds::Environment&) -> Result<std::shared_ptr<cmds::Executor>> {
          return std::shared_ptr<cmds::Executor>(cmds::NewExecutor(root.get()));
        });
    return CliResult{r, out.str(), err.str()};
  }

  // Adds a file and returns its CID (pinned only when asked).
  Cid AddFile(const std::string& data, bool pin = false) {
    httpapi::AddSettings s;
    s.Pin = pin;
    auto r = api->Unixfs().Add(ctx, files::ReaderFile::FromString(data), s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->cid : Cid();
  }
  // Stores a dag-pb node from its JSON form and returns its CID.
  Cid PutObject(const std::string& json) {
    phttp::StringBodyReader r(json);
    auto p = api->Object().Put(ctx, r);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? p->cid : Cid();
  }

  platform::testing::TempDir dir;
  std::string repoRoot;
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<coreapi::CoreAPI> api;
  std::shared_ptr<ipfs::commands::Context> env;
  std::shared_ptr<const cmds::Command> root;
  std::unique_ptr<phttp::Server> server;
  std::unique_ptr<phttp::Client> http;
  cc::Context ctx = cc::Background();
};

}  // namespace ipfs::core::commands::testing
