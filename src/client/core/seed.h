// The seed connection: joining the network through one known node that runs both an IPFS node
// and a chain node.
//
// A seed text is "<IPFS peer id>|<chain node id>@<IPv4 address>:<IPFS port>|<chain port>". It
// gives the IPFS address "/ip4/<address>/udp/<IPFS port>/quic/p2p/<peer id>" and the chain
// address "<node id>@<address>:<chain port>". The built-in seed (`DefaultSeed`) is a setting
// of the deployed network and empty by default.
//
// `PushSeedTask` runs one connection attempt and records it in the connector's record `ST`:
// Status 0 never started, 2 connecting, 1 connected, −1 failed, with the start and end times
// (Unix seconds). The record is guarded; any thread may read it while an attempt runs. The
// caller decides whether to start another attempt; two at once share the one record. An attempt
// waits up to a minute for each node, so the thread that runs it passes a context its owner
// ends at shutdown: its end stops the waits, and the attempt counts as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace client::ipfs::api {
class ApiClient;
}

namespace client::core {

struct SeedTask {
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int Status = 0;  // 0 never started, 2 connecting, 1 connected, -1 failed
};

struct SeedAddrs {
  std::string ipfs;   // IPFS multiaddress
  std::string chain;  // chain node address
};

// Decodes a seed text; an error for anything else than the form above.
platform::Result<SeedAddrs> DecodeSeed(const std::string& seed);

// What an attempt needs of the two nodes.
struct SeedHooks {
  std::function<platform::Result<size_t>()> ipfs_peer_count;
  // Replaces the IPFS node's bootstrap list with this one address.
  std::function<platform::Result<void>(const std::string& addr)> replace_bootstrap;
  // Hands the address to the chain node's seed switch.
  std::function<platform::Result<void>(const std::string& addr)> switch_seeds;
  std::function<platform::Result<int>()> chain_outbound_peers;
  std::chrono::milliseconds poll{1000};
  int checks = 60;
};

// The program's hooks: the IPFS node through its API, the chain node through the chain bridge.
SeedHooks NodeSeedHooks(std::shared_ptr<const ipfs::api::ApiClient> ipfs);

class SeedConnector {
 public:
  explicit SeedConnector(SeedHooks hooks, std::string default_seed = "")
      : hooks_(std::move(hooks)), default_seed_(std::move(default_seed)) {}

  // One connection attempt; returns when it has connected or failed, or once `ctx` has ended
  // (Status −1).
  void PushSeedTask(const platform::concurrency::Context& ctx, const std::string& seed);
  // The same under a context that never ends.
  void PushSeedTask(const std::string& seed);
  const std::string& DefaultSeed() const { return default_seed_; }
  SeedTask ST() const;

 private:
  void Set(const std::function<void(SeedTask&)>& fn);

  SeedHooks hooks_;
  std::string default_seed_;
  mutable platform::concurrency::Mutex mu_;
  SeedTask st_ GUARDED_BY(mu_);
};

// This node's own seed information: none yet (always "").
platform::Result<std::string> LocalNodeInfo();

}  // namespace client::core
