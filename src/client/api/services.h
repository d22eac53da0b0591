// What the local API's handlers and broadcasters reach outside themselves. Each member may be
// missing while its subsystem is not started; handlers then answer the error the route gives for
// that subsystem's failure. Built once before serving, read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/db/user/user_db.h"
#include "client/ipfs/api/api_client.h"
#include "client/util/plog/plog.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace client::chain {
class Bridge;
}
namespace client::task {
class ProgressQueue;
class TaskEngine;
}
namespace client::p2p {
class Client;
}
namespace client::core {
class SeedConnector;
}
namespace client::util::aes {
class Crypt;
}

namespace client::api {

class CpuSampler;

struct Services {
  std::optional<db::user::UserDb> db;
  std::shared_ptr<const chain::Bridge> bridge;
  // The IPFS node's repository status and traffic ("ipfs node not started" until it is); a call
  // ends when its context does.
  std::function<platform::Result<ipfs::api::RepoStat>(const platform::concurrency::Context&)> repo_status;
  std::function<platform::Result<ipfs::api::BandwidthStatus>(const platform::concurrency::Context&)> bandwidth;
  // The chain engine's local block height; none while the engine node does not exist.
  std::function<std::optional<int64_t>()> local_height;
  // The stored-block height of the chain node whose REST server `bridge` calls, when that node
  // runs in this process (`chain::OwnRestServerHeight`); null otherwise. With it the current
  // account's balance and publisher are kept until the node commits a block
  // (`chain::AccountAnswers`).
  std::function<std::optional<int64_t>()> bridge_node_height;
  // The task engine's progress queue; none until the engine exists.
  task::ProgressQueue* progress = nullptr;
  // The task engine, the IPFS node's API client, the BitTorrent session and the seed connection;
  // each none until the program has started it.
  task::TaskEngine* engine = nullptr;
  std::shared_ptr<const ipfs::api::ApiClient> ipfs;
  p2p::Client* bt = nullptr;
  core::SeedConnector* seed = nullptr;
  CpuSampler* cpu = nullptr;
  std::shared_ptr<const util::plog::Logger> log;
  // The stored-password cipher that seals the wallet password a publish task keeps; none until
  // the data folder is open (publishing then answers its password error).
  std::shared_ptr<const util::aes::Crypt> crypt;

  const db::user::UserDb* Db() const { return db ? &*db : nullptr; }
  const util::plog::Logger& Log() const;
  platform::Result<ipfs::api::RepoStat> RepoStatus(const platform::concurrency::Context& ctx = {}) const;
  platform::Result<ipfs::api::BandwidthStatus> Bandwidth(const platform::concurrency::Context& ctx = {}) const;

  // The two peer endpoints every magnet fetch offers the BitTorrent engine, the LAN host and the
  // network's seed server, as "host:port" (an empty host offers none), and how long a fetch
  // waits for the meta-information.
  std::string p2p_lan_peer = ":9999";
  std::string p2p_seed_peer = ":9999";
  int64_t p2p_fetch_timeout_ms = 120000;
  // The magnet search's site table; empty for "p2p_sites.tsv" in the working directory when it
  // is there, else the one beside the program.
  std::string p2p_sites_file;
};

}  // namespace client::api
