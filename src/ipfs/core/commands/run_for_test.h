// Test helper: runs one command line through the framework's console layer against a given
// root and environment, collecting standard output and standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/executor.h"

namespace ipfs::core::commands::testing {

struct Outcome {
  std::string out;
  std::string err;
  platform::Result<void> result;
  bool ok() const { return result.has_value(); }
  // The failure's message as the console printed it ("Error: <message>"), without the prefix
  // and the line end; empty on success.
  std::string error() const {
    if (result) return "";
    std::string e = err;
    if (e.rfind("Error: ", 0) == 0) e = e.substr(7);
    if (auto nl = e.find('\n'); nl != std::string::npos) e = e.substr(0, nl);
    return e.empty() ? result.error().Text() : e;
  }
};

inline Outcome RunLine(const cmds::Command& root, std::vector<std::string> words,
                       cmds::Environment env = {},
                       platform::concurrency::Context ctx = platform::concurrency::Background()) {
  cmds::cli::ResetGlobalEnvForTest();
  words.insert(words.begin(), "ipfs");
  cmds::StringWriter out, err;
  Outcome o;
  o.result = cmds::cli::Run(
      ctx, &root, words, nullptr, out, err,
      [env](const platform::concurrency::Context&, cmds::Request&) -> platform::Result<cmds::Environment> {
        return env;
      },
      [&root](cmds::Request&, const cmds::Environment&)
          -> platform::Result<std::shared_ptr<cmds::Executor>> {
        return std::shared_ptr<cmds::Executor>(cmds::NewExecutor(&root));
      });
  cmds::cli::ResetGlobalEnvForTest();
  o.out = out.str();
  o.err = err.str();
  return o;
}

}  // namespace ipfs::core::commands::testing

#include <fstream>
#include <sstream>

#include "ipfs/commands/context.h"
#include "ipfs/config/config.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands::testing {

// A repository in a temporary folder with a fixed Ed25519 identity, and a command environment
// whose configuration root is that folder.
class RepoFixture {
 public:
  explicit RepoFixture(uint8_t seed = 7) {
    repo::fsrepo::EnsureDiskStoresForTest();
    root = dir.path.string() + "/repo";
    auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> b) {
      for (auto& x : b) x = seed;
      return platform::Result<void>{};
    });
    std::ostringstream out;
    conf = config::InitWithKey(out, kp.value().first).value();
    auto r = repo::fsrepo::Init(root, conf);
    if (!r) throw std::runtime_error(r.error().Text());
    auto c = std::make_shared<ipfs::commands::Context>();
    c->ConfigRoot = root;
    c->LoadConfig = [](const std::string& p) { return repo::fsrepo::ConfigAt(p); };
    // An offline node over the repository, as the runner builds one for a command line.
    const std::string repoRoot = root;
    c->SetConstructNode([repoRoot]() -> platform::Result<std::shared_ptr<core::node::IpfsNode>> {
      auto rp = repo::fsrepo::Open(repoRoot);
      if (!rp) return std::unexpected(rp.error());
      auto n = core::node::NewNode(platform::concurrency::Background(),
                                   core::node::BuildCfg{.Repo = *rp});
      if (!n) (void)(*rp)->Close();
      return n;
    });
    ctx = c;
    env = cmds::Environment(c);
  }
  // The configuration file as stored.
  std::string ConfigFile() const {
    std::ifstream f(root + "/config");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  ~RepoFixture() { ctx->Close(); }

  platform::testing::TempDir dir;
  std::shared_ptr<ipfs::commands::Context> ctx;
  std::string root;
  config::Config conf;
  cmds::Environment env;
};

}  // namespace ipfs::core::commands::testing
