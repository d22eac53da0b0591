// Test helpers of the network command groups: a node over a repository on disk with a real
// libp2p host on a loopback port chosen at run time, a bare host to talk to, and a runner that
// calls a command through the command framework and collects what it emitted.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/config/config.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/files.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/config/options.h"
#include "p2p/connmgr/connmgr.h"
#include "p2p/core/host/host.h"
#include "p2p/core/metrics/bandwidth.h"
#include "p2p/host/basic/basic_host.h"
#include "platform/concurrency/executor.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands::testing {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A libp2p host on 127.0.0.1 with an Ed25519 identity, a connection manager and a bandwidth
// counter of its own.
struct TestHost {
  explicit TestHost(p2p::core::crypto::PrivKeyPtr key = nullptr) {
    if (!key) key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    connMgr = std::make_shared<p2p::connmgr::BasicConnMgr>(600, 900, std::chrono::seconds(20));
    reporter = std::make_shared<p2p::core::metrics::BandwidthCounter>();
    namespace pc = p2p::config;
    auto h = pc::NewWithoutDefaults(
        cc::Background(),
        {pc::Identity(key), pc::ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")}),
         pc::ConnectionManager(connMgr), pc::BandwidthReporter(reporter), pc::FallbackDefaults()});
    EXPECT_TRUE(h) << h.error().Text();
    host = *h;
  }
  ~TestHost() { (void)host->Close(); }
  p2p::core::peer::AddrInfo Info() const { return p2p::core::host::InfoFromHost(*host); }
  std::string P2pAddr() const { return host->Addrs().at(0).String() + "/p2p/" + host->ID().String(); }

  std::shared_ptr<p2p::connmgr::BasicConnMgr> connMgr;
  std::shared_ptr<p2p::core::metrics::BandwidthCounter> reporter;
  std::shared_ptr<p2p::core::host::Host> host;
};

// A node over a repository on disk whose network services are a TestHost with the node's own
// identity. `online` false gives an offline node without network services.
struct TestNode {
  explicit TestNode(bool online = true) {
    repo::fsrepo::EnsureDiskStoresForTest();
    root = dir.path.string() + "/repo";
    auto kp = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0).value();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp.first).value();
    EXPECT_TRUE(repo::fsrepo::Init(root, conf).has_value());
    auto r = repo::fsrepo::Open(root);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = node::NewNode(cc::Background(), std::move(cfg));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    coreapi::NetServices net;
    if (online) {
      host.emplace(kp.first);
      nd->IsOnline = true;
      net.Host = host->host;
      net.ConnMgr = host->connMgr;
      net.Reporter = host->reporter;
    }
    Finish(net);
  }
  // Rebuilds the API over the node with other network services.
  void Finish(coreapi::NetServices net) {
    api = coreapi::CoreAPI::NewCoreAPI(nd, {}, {}, std::move(net)).value();
    env = NetEnv{nd, api, root};
  }
  ~TestNode() {
    api.reset();
    env = {};
    host.reset();
    if (nd) { EXPECT_TRUE(nd->Close().has_value()); }
  }

  platform::testing::TempDir dir;
  std::string root;
  std::shared_ptr<node::IpfsNode> nd;
  std::optional<TestHost> host;
  std::shared_ptr<coreapi::CoreAPI> api;
  cmds::Environment env;
};

struct CmdOut {
  std::vector<cmds::Value> values;
  std::optional<platform::Error> err;
  std::string ErrText() const { return err ? err->Text() : "<no error>"; }
  // The compact JSON of the i-th value.
  std::string JSON(size_t i = 0) const {
    if (i >= values.size()) return "<none>";
    auto j = values[i].JSON();
    return j ? *j : "<json failed: " + j.error().Text() + ">";
  }
};

// Calls the command at `path` below `root` as the HTTP server does and gathers its output.
inline CmdOut RunCmd(const cmds::Command& root, std::vector<std::string> path,
                     const cmds::Environment& env, std::vector<std::string> args = {},
                     cmds::OptMap opts = {}, cc::Context ctx = cc::Background(),
                     std::shared_ptr<files::Directory> fileArgs = nullptr) {
  auto nr = cmds::NewRequest(ctx, std::move(path), std::move(opts), std::move(args), std::move(fileArgs), &root);
  CmdOut out;
  if (!nr.request || nr.error) {
    out.err = nr.error.value_or(platform::Error("no such command"));
    return out;
  }
  auto pair = cmds::NewChanResponsePair(nr.request);
  std::thread t([&] { cmds::Call(root, *nr.request, *pair.emitter, env); });
  while (true) {
    auto v = pair.response->Next();
    if (!v) {
      if (!cmds::IsEOF(v.error())) out.err = v.error();
      break;
    }
    out.values.push_back(*v);
  }
  t.join();
  return out;
}

// The text a command's own "text" encoder writes for `v`.
inline std::string TextOf(const cmds::Command& c, const cmds::Value& v,
                          const cmds::Request& req = cmds::Request{}) {
  cmds::StringWriter w;
  auto it = c.Encoders.find("text");
  if (it == c.Encoders.end()) return "<no text encoder>";
  auto enc = it->second(req, w);
  auto r = enc->Encode(v);
  if (!r) return "<encode failed: " + r.error().Text() + ">";
  return w.str();
}

}  // namespace ipfs::core::commands::testing
