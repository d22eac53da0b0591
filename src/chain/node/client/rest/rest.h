// The copyright module's REST interface on the chain REST server: the route table of 107 rows,
// mounted in order on the server's router, each row restricted to its one method.
//
// Handlers keep a copy of the server's client context and share one `Services` value: the chain
// event index files, the public-address echo services and the owner of the background work that
// requests start (retry copies, sensitive-word rebuilds). That owner lives as long as the last
// handler, and its destructor joins every thread it started, so nothing a request starts outlives
// the router.
//
// Register before serving; handlers then run on any number of request threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/db/index_dbs.h"
#include "chain/sensitive/sensitive.h"
#include "chain/util/word_split.h"
#include "framework/client/context/context.h"
#include "framework/types/tx_msg.h"
#include "platform/concurrency/thread.h"
#include "platform/http/router.h"

namespace chain::node::client::rest {

using framework::client::context::CLIContext;

struct Services {
  chain::db::IndexDbs dbs;
  // The public IP-echo services that GetOuterIP asks, in order.
  std::vector<std::string> outerIpEndpoints;
  // The personal sensitive-word settings file written by the save endpoint (and loaded at start).
  std::filesystem::path sensitiveFile{chain::sensitive::kSavedSettingsFile};
  // Background work started by requests; joined when the last handler goes.
  std::shared_ptr<platform::concurrency::ThreadGroup> workers = std::make_shared<platform::concurrency::ThreadGroup>();
  // The resource search's word segmenter; null for the process-wide one of the dictionary file.
  std::shared_ptr<const chain::util::Segmenter> segmenter;
  // How long the hash-node query gives the torrent DHT crawler to look its hashes up.
  std::chrono::milliseconds crawlerWait{std::chrono::seconds(5)};
};
using ServicesPtr = std::shared_ptr<const Services>;

// The settings key holding the echo services, separated by commas (the built-in list when unset).
inline constexpr const char* kOuterIpEndpointsKey = "outer-ip-endpoints";

// The services of the running node: the index files it opened and the echo services of the
// setting.
ServicesPtr DefaultServices();

// Mounts the 107 routes on `router` with the node's services. `storeName` reaches only the
// record-by-hash query.
void RegisterRoutes(const CLIContext& ctx, platform::http::Router& router, const std::string& storeName);
void RegisterRoutesWith(const CLIContext& ctx, platform::http::Router& router, const std::string& storeName,
                        ServicesPtr services);

// The method and template of each row, in registration order (templates already formatted).
struct RouteRow {
  const char* method;
  std::string path;
};
std::vector<RouteRow> RouteTable();

}  // namespace chain::node::client::rest
