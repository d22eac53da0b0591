#include "ipfs/cmd/ipfs/run/daemon.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmd/ipfs/run/init.h"
#include "ipfs/cmd/ipfs/run/runner.h"
#include "ipfs/cmd/ipfs/util/signal.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/libp2p/host.h"
#include "ipfs/config/serialize/serialize.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "ipfs/repo/fsrepo/migrations/version.h"
#include "multiaddr/net/convert.h"
#include "platform/gotext/strconv.h"
#include "platform/concurrency/thread.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/corehttp/commands.h"
#include "ipfs/core/corehttp/gateway.h"
#include "ipfs/core/corehttp/corehttp.h"
#include "ipfs/core/corehttp/metrics.h"
#include "ipfs/core/corehttp/options.h"
#include "ipfs/core/corehttp/proxy.h"
#include "platform/concurrency/select.h"
#include "ipfs/core/corerepo/corerepo.h"
#include "platform/encoding/hex.h"
#include <algorithm>

namespace ipfs::cmd::ipfs_run {

using platform::Err;
using platform::Error;
namespace cc = platform::concurrency;
namespace corehttp = core::corehttp;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("cmd/ipfs"));
  return *log;
}

std::mutex& hostMu() {
  static std::mutex mu;
  return mu;
}
core::node::HostConstructor& hostCtor() {
  static core::node::HostConstructor f;
  return f;
}

void out(const std::string& s) {
  std::cout << s;
  std::cout.flush();
}

// Opens one listener per address text, skipping an address already listened on; a port of 0
// listens on a free port, and the listener's address is then the real one.
Result<std::vector<std::shared_ptr<corehttp::Listener>>> listenAll(const char* who, const char* what,
                                                                  const std::vector<std::string>& addrs) {
  std::vector<std::shared_ptr<corehttp::Listener>> ls;
  std::set<std::string> listenerAddrs;
  for (const auto& text : addrs) {
    auto m = multiaddr::NewMultiaddr(text);
    if (!m) {
      return Err(std::string(who) + ": invalid " + what + " address: " + platform::gotext::Quote(text) +
                 " (err: " + m.error().Text() + ")");
    }
    if (listenerAddrs.count(m->String())) continue;
    auto l = corehttp::Listener::Listen(*m);
    if (!l) return Err(std::string(who) + ": listen(" + text + ") failed: " + l.error().Text());
    listenerAddrs.insert(m->String());
    ls.push_back(*l);
  }
  return ls;
}

// "ipfs_info": the version of this build, 1.
void registerInfoMetric() {
  platform::metrics::Opts o;
  o.name = "ipfs_info";
  o.help = "IPFS version information.";
  auto g = platform::metrics::DefaultRegistry().RegisterOrExisting(
      std::make_shared<platform::metrics::GaugeVec>(o, std::vector<std::string>{"version", "commit"}));
  if (!g) {
    Log()->Errorf("registering ipfs_info: {}", g.error().Text());
    return;
  }
  (*g)->WithLabelValues({corehttp::kCurrentVersionNumber, corehttp::kCurrentCommit}).Set(1);
}

// The node's connection gauge, registered while the daemon runs.
std::shared_ptr<corehttp::IpfsNodeCollector> registerNodeCollector(const std::shared_ptr<core::node::IpfsNode>& node) {
  auto c = std::make_shared<corehttp::IpfsNodeCollector>(node);
  if (auto r = platform::metrics::DefaultRegistry().Register(c); !r) {
    Log()->Errorf("registering the node collector: {}", r.error().Text());
    return nullptr;
  }
  return c;
}

// The swarm's addresses, each list in ascending byte order: where it listens (every interface
// address) and what it announces to peers.
void printSwarmAddrs(core::node::IpfsNode& node) {
  if (!node.IsOnline) {
    out("Swarm not listening, running in offline mode.\n");
    return;
  }
  if (!node.PeerHostP2P) return;  // a host built elsewhere (tests) has no swarm of ours
  std::vector<std::string> listening;
  auto ifaces = node.PeerHostP2P->Network().InterfaceListenAddresses();
  if (!ifaces) {
    Log()->Errorf("failed to read listening addresses: {}", ifaces.error().Text());
  } else {
    for (const auto& a : *ifaces) listening.push_back(a.String());
  }
  std::sort(listening.begin(), listening.end());
  for (const auto& a : listening) out("Swarm listening on " + a + "\n");
  std::vector<std::string> announced;
  for (const auto& a : node.PeerHostP2P->Addrs()) announced.push_back(a.String());
  std::sort(announced.begin(), announced.end());
  for (const auto& a : announced) out("Swarm announcing " + a + "\n");
}

// What one listener's server reported when it ended.
struct ServeResult {
  bool Failed = false;
  std::string Err;
  // The server never started: the node was stopping before its thread came to build it.
  bool NotStarted = false;
};

struct DaemonRun {
  cmds::Request& req;
  std::shared_ptr<CommandContext> cctx;
  std::shared_ptr<repo::Repo> repo;
  std::shared_ptr<core::node::IpfsNode> node;
  // One serving thread per listener; each sends Serve's result on its function's channel
  // (buffered for all of them, so a thread never waits for a receiver) and ends.
  std::vector<cc::Thread> servers;
  // Every listener handed to a server, so that readiness waits for all of them to serve.
  std::vector<std::shared_ptr<corehttp::Listener>> listeners;
  cc::Chan<ServeResult> apiResults, gatewayResults;
  size_t apiCount = 0, gatewayCount = 0;
  std::shared_ptr<corehttp::IpfsNodeCollector> collector;
  // Set once readiness went out: the run's one status is sent.
  bool announced = false;
  // The periodic collector (--enable-gc): its thread, its one result, and what ends it when the
  // run fails before the request's context ends.
  cc::Thread gc;
  cc::Chan<ServeResult> gcResults;
  size_t gcCount = 0;
  cc::CancelFunc stopGC;

  ~DaemonRun() {
    if (stopGC) stopGC();
    gc.Join();
    if (node) {
      // The node's process closes the servers first (each waits for its requests).
      (void)node->Close();
      if (req.Context.Err()) Log()->Info("Gracefully shut down daemon");
    }
    for (auto& t : servers) t.Join();
    if (collector) platform::metrics::DefaultRegistry().Unregister(*collector);
    if (repo) (void)repo->Close();
  }

  void serveAll(std::vector<std::shared_ptr<corehttp::Listener>> ls, std::vector<corehttp::ServeOption> opts,
                cc::Chan<ServeResult>& results, size_t& count) {
    results = cc::Chan<ServeResult>::Make(std::max<size_t>(ls.size(), 1));
    count = ls.size();
    auto shared = std::make_shared<const std::vector<corehttp::ServeOption>>(std::move(opts));
    for (auto& l : ls) {
      listeners.push_back(l);
      servers.emplace_back("ipfs-http-serve", [n = node, l, shared, ch = results] {
        auto r = corehttp::Serve(n, l, *shared);
        ch.Send(r ? ServeResult{}
                  : ServeResult{true, r.error().Text(), r.error().Is(corehttp::ErrProcessClosing())});
      });
    }
  }

  // With --enable-gc, checks the repository's size against its watermark once per
  // Datastore.GCPeriod until the run ends; its result joins the servers'.
  void maybeRunGC() {
    if (!BoolOpt(req, "enable-gc").value_or(false)) return;
    auto [ctx, cancel] = cc::WithCancel(req.Context);
    stopGC = cancel;
    gcResults = cc::Chan<ServeResult>::Make(1);
    gcCount = 1;
    gc = cc::Thread("ipfs-periodic-gc", [ctx = ctx, n = node, ch = gcResults] {
      auto r = core::corerepo::PeriodicGC(ctx, *n);
      ch.Send(r ? ServeResult{} : ServeResult{true, r.error().Text()});
    });
  }

  Result<void> serveHTTPApi() {
    auto conf = cctx->GetConfig();
    if (!conf) return Err("serveHTTPApi: GetConfig() failed: " + conf.error().Text());
    std::vector<std::string> addrs = (*conf)->Addresses.API.v;
    if (const auto* a = StringOpt(req, "api"); a && !a->empty()) addrs = {*a};
    if (addrs.empty()) {
      return Err("serveHTTPApi: no API address to listen on (Addresses.API is empty)");
    }
    auto ls = listenAll("serveHTTPApi", "API", addrs);
    if (!ls) return std::unexpected(ls.error());
    for (const auto& l : *ls) {
      out("API server listening on " + l->Multiaddr().String() + "\n");
      if (l->Network().starts_with("tcp")) out("WebUI: http://" + l->NetAddr() + "/webui\n");
    }
    const bool unrestricted = BoolOpt(req, "unrestricted-api").value_or(false);
    auto gw = unrestricted ? corehttp::GatewayOption(true, {"/ipfs", "/ipns"})
                           : corehttp::GatewayOption(false, corehttp::WebUIPaths());
    std::vector<corehttp::ServeOption> opts = {
        corehttp::MetricsCollectionOption("api"),
        corehttp::CheckVersionOption(),
        corehttp::CommandsOption(cctx, NodeRoot()),
        corehttp::WebUIOption(),
        gw,
        corehttp::VersionOption(),
        corehttp::defaultMux("/debug/vars"),
        corehttp::defaultMux("/debug/pprof/"),
        corehttp::MutexFractionOption("/debug/pprof-mutex/"),
        corehttp::MetricsScrapingOption("/debug/metrics/prometheus"),
        corehttp::LogOption(),
    };
    if (!(*conf)->Gateway.RootRedirect.empty()) {
      opts.push_back(corehttp::RedirectOption("", (*conf)->Gateway.RootRedirect));
    }
    auto n = cctx->ConstructNode();
    if (!n) return Err("serveHTTPApi: ConstructNode() failed: " + n.error().Text());
    if (auto r = (*n)->Repo->SetAPIAddr(ls->front()->Multiaddr()); !r) {
      return Err("serveHTTPApi: SetAPIAddr() failed: " + r.error().Text());
    }
    serveAll(std::move(*ls), std::move(opts), apiResults, apiCount);
    return {};
  }

  Result<void> serveHTTPGateway() {
    auto conf = cctx->GetConfig();
    if (!conf) return Err("serveHTTPGateway: GetConfig() failed: " + conf.error().Text());
    bool writable = BoolOpt(req, "writable").value_or((*conf)->Gateway.Writable);
    auto ls = listenAll("serveHTTPGateway", "gateway", (*conf)->Addresses.Gateway.v);
    if (!ls) return std::unexpected(ls.error());
    for (const auto& l : *ls) {
      out(std::string("Gateway (") + (writable ? "writable" : "readonly") + ") server listening on " +
          l->Multiaddr().String() + "\n");
    }
    auto gwctx = cctx->Copy();
    gwctx->Gateway = true;
    std::vector<corehttp::ServeOption> opts = {
        corehttp::MetricsCollectionOption("gateway"),
        corehttp::IPNSHostnameOption(),
        corehttp::GatewayOption(writable, {"/ipfs", "/ipns"}),
        corehttp::VersionOption(),
        corehttp::CheckVersionOption(),
        corehttp::CommandsROOption(gwctx, core::commands::RootRO()),
    };
    if ((*conf)->Experimental.P2pHttpProxy) opts.push_back(corehttp::ProxyOption());
    if (!(*conf)->Gateway.RootRedirect.empty()) {
      opts.push_back(corehttp::RedirectOption("", (*conf)->Gateway.RootRedirect));
    }
    auto n = cctx->ConstructNode();
    if (!n) return Err("serveHTTPGateway: ConstructNode() failed: " + n.error().Text());
    serveAll(std::move(*ls), std::move(opts), gatewayResults, gatewayCount);
    return {};
  }

  Result<void> run() {
    out("Initializing daemon...\n");
    out("zuln-ipfs version: 0.5.0-dev\n");
    out("Repo version: " + std::to_string(repo::fsrepo::RepoVersion) + "\n");
    out("System version: amd64/linux\n");
    out(std::string("Compiler version: g++ ") + __VERSION__ + "\n");

    if (BoolOpt(req, "manage-fdlimit").value_or(true)) {
      auto r = util::ManageFdLimit();
      if (r.err) Log()->Errorf("setting file descriptor limit: {}", r.err->Text());
    }
    if (BoolOpt(req, "disable-transport-encryption").value_or(false)) {
      Log()->Warnf("Running with --{}: All connections are UNENCRYPTED.\n\t\tYou will not be able "
                   "to connect to regular encrypted networks.",
                   "disable-transport-encryption");
    }
    const std::string& root = cctx->ConfigRoot;
    if (BoolOpt(req, "init").value_or(false) && !repo::fsrepo::IsInitialized(root)) {
      std::optional<config::Config> conf;
      if (const auto* f = StringOpt(req, "init-config"); f && !f->empty()) {
        auto c = config::serialize::Load(*f);
        if (!c) return std::unexpected(c.error());
        conf = std::move(*c);
      }
      const auto* prof = StringOpt(req, "init-profile");
      if (auto r = doInit(std::cout, root, false, 2048, prof ? *prof : "", std::move(conf)); !r) {
        return r;
      }
    }

    auto opened = repo::fsrepo::Open(root);
    if (!opened) {
      if (opened.error().Is(repo::fsrepo::ErrNeedMigration())) {
        out("Found outdated fs-repo, migrations need to be run.\n");
        auto found = repo::fsrepo::migrations::RepoPath(root).Version();
        return Err("fs-repo requires migration: the repository is at version " +
                   (found ? std::to_string(*found) : std::string("?")) +
                   " and this build opens only version " +
                   std::to_string(repo::fsrepo::RepoVersion) +
                   "; convert it with the published repository migration tool first");
      }
      return std::unexpected(opened.error());
    }
    repo = *opened;

    const bool offline = BoolOpt(req, "offline").value_or(false);
    core::node::BuildCfg cfg;
    cfg.Repo = repo;
    cfg.Permanent = true;
    cfg.Online = !offline;
    cfg.DisableEncryptedConnections = BoolOpt(req, "disable-transport-encryption").value_or(false);
    cfg.ExtraOpts = {{"pubsub", BoolOpt(req, "enable-pubsub-experiment").value_or(false)},
                     {"ipnsps", BoolOpt(req, "enable-namesys-pubsub").value_or(false)},
                     {"mplex", BoolOpt(req, "enable-mplex-experiment").value_or(true)}};
    std::string routing = "default";
    if (const auto* r = StringOpt(req, "routing")) routing = *r;
    if (routing == "default") {
      auto c = repo->Config();
      if (!c) return std::unexpected(c.error());
      routing = (*c)->Routing.Type.empty() ? "dht" : (*c)->Routing.Type;
    }
    if (routing == "supernode") {
      return Err("supernode routing was never fully implemented and has been removed");
    }
    if (routing != "dht" && routing != "dhtclient" && routing != "none") {
      return Err("unrecognized routing option: " + routing);
    }
    cfg.Routing = routing;
    {
      std::lock_guard l(hostMu());
      cfg.Host = hostCtor();  // empty: the node's own (core::node::libp2p::ConstructOnline)
    }
    core::coreapi::InitCoreAPI();
    core::node::libp2p::InitOnlineNode();
    auto n = core::node::NewNode(req.Context, cfg);
    if (!n) {
      Log()->Errorf("error from node construction: {}", n.error().Text());
      return std::unexpected(n.error());
    }
    node = *n;
    node->IsDaemon = true;
    if (node->Networking && node->Networking->PNetFingerprint) {
      out("Swarm is limited to private network of peers with the swarm key\n");
      out("Swarm key fingerprint: " + platform::encoding::HexEncode(*node->Networking->PNetFingerprint) +
          "\n");
    }
    printSwarmAddrs(*node);

    // Held weakly: the command environment lives until the process exits, and a node kept
    // there would be destroyed only after the process-wide executors have stopped, with its
    // sockets' read loops never able to end. The daemon's run owns the node and drops it
    // before it returns.
    std::weak_ptr<core::node::IpfsNode> daemonNode = node;
    cctx->SetConstructNode([daemonNode]() -> Result<std::shared_ptr<core::node::IpfsNode>> {
      if (auto n = daemonNode.lock()) return n;
      return Err("the daemon's node has stopped");
    });
    if (cctx->Plugins) {
      if (auto r = cctx->Plugins->Start(*node); !r) return r;
    }
    if (auto r = serveHTTPApi(); !r) return r;
    if (BoolOpt(req, "mount").value_or(false)) {
      if (offline) {
        return Err(cmds::WithClass(cmds::ErrorType::ErrClient,
                                   "mount is not currently supported in offline mode"));
      }
      return Err("mount is not supported on this platform");
    }
    maybeRunGC();
    if (auto r = serveHTTPGateway(); !r) return r;

    registerInfoMetric();
    collector = registerNodeCollector(node);

    // Ready means serving: each server has built its handler (reading the configuration of a
    // repository that is still open) or has ended, whose result the wait below collects. A
    // server thread left to start after readiness could otherwise meet a stop that came
    // meanwhile, with the repository already closed under its options.
    for (const auto& l : listeners) (void)l->WaitServing();

    out("Daemon is ready\n");
    DaemonReady().Send(DaemonStatus{true, ""});
    announced = true;

    // The first interrupt ends the request's context, which closes the node, which ends the
    // servers; their results then close the wait below.
    auto stop = cc::Chan<cc::Empty>::Make(0);
    cc::Thread interrupted("ipfs-daemon-interrupt", [&] {
      bool ended = false;
      cc::Select().Done(req.Context, [&] { ended = true; }).Recv(stop).Run();
      if (ended) {
        // A termination asked by a service manager is no interrupt: say which signal it was.
        const auto first = req.Context.Value(util::InterruptSignalKey());
        const int signal = first && *first ? (*first)->load() : 0;
        out(util::ShutdownText(signal));
        out(signal == SIGINT ? "(Hit ctrl-c again to force-shutdown the daemon.)\n"
                             : "(A second signal forces the daemon to shut down.)\n");
      }
    });
    std::string failures;
    auto gather = [&](cc::Chan<ServeResult>& ch, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        auto [r, ok] = ch.Recv();
        if (!ok) break;
        // A server that the stop kept from starting has not failed: the stop was asked for.
        if (r.NotStarted && req.Context.Err()) continue;
        if (r.Failed) failures += (failures.empty() ? "" : "\n") + r.Err;
      }
    };
    gather(apiResults, apiCount);
    gather(gatewayResults, gatewayCount);
    gather(gcResults, gcCount);
    stop.Close();
    interrupted.Join();
    if (cctx->Plugins) (void)cctx->Plugins->Close();
    if (!failures.empty()) return Err(failures);
    return {};
  }
};

Result<void> daemonFunc(cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) {
  auto cctx = ContextOf(env);
  if (!cctx) return std::unexpected(cctx.error());
  (void)DaemonReady().TryRecv();  // a status no one took from an earlier run is stale
  Result<void> r;
  {
    DaemonRun run{req, *cctx};
    r = run.run();
    if (!r && !run.announced) {
      // Whoever waits for readiness learns of the failure at once; the send never blocks. A
      // run that was ready has sent its one status already.
      (void)DaemonReady().TrySend(DaemonStatus{false, r.error().Text()});
    }
  }
  if (!r) out("\n");
  return r;
}

}  // namespace

platform::concurrency::Chan<DaemonStatus> DaemonReady() {
  static const auto* ch = new auto(platform::concurrency::Chan<DaemonStatus>::Make(1));
  return *ch;
}

void SetDaemonHostConstructor(core::node::HostConstructor f) {
  std::lock_guard l(hostMu());
  hostCtor() = std::move(f);
}

std::shared_ptr<cmds::Command> daemonCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Run a network-connected IPFS node.";
  c->Helptext.ShortDescription =
      "\n'ipfs daemon' runs a persistent ipfs daemon that can serve commands\n"
      "over the network. Most applications that use IPFS will do so by\n"
      "communicating with a daemon over the HTTP API. While the daemon is\n"
      "running, calls to 'ipfs' commands will be sent over the network to\n"
      "the daemon.\n";
  c->Helptext.LongDescription = c->Helptext.ShortDescription +
      "\nThe daemon will start listening on ports on the network, which are\n"
      "documented in (and can be modified through) 'ipfs config Addresses'.\n"
      "For example, to change the 'Gateway' port:\n\n"
      "  ipfs config Addresses.Gateway /ip4/127.0.0.1/tcp/8082\n\n"
      "The API address can be changed the same way:\n\n"
      "  ipfs config Addresses.API /ip4/127.0.0.1/tcp/5002\n\n"
      "Make sure to restart the daemon after changing addresses.\n\n"
      "By default, the gateway is only accessible locally. To expose it to\n"
      "other computers in the network, use 0.0.0.0 as the ip address:\n\n"
      "  ipfs config Addresses.Gateway /ip4/0.0.0.0/tcp/8080\n\n"
      "Be careful if you expose the API. It is a security risk, as anyone could\n"
      "control your node remotely. If you need to control the node remotely,\n"
      "make sure to protect the port as you would other services or database\n"
      "(firewall, authenticated proxy, etc).\n\n"
      "HTTP Headers\n\n"
      "ipfs supports passing arbitrary headers to the API and Gateway. You can\n"
      "do this by setting headers on the API.HTTPHeaders and Gateway.HTTPHeaders\n"
      "keys; the values are lists of strings.\n\n"
      "CORS Headers (for API)\n\n"
      "You can set the Access-Control-Allow-Origin, Access-Control-Allow-Methods\n"
      "and Access-Control-Allow-Credentials headers of the API the same way.\n\n"
      "Shutdown\n\n"
      "To shutdown the daemon, send a SIGINT signal to it (e.g. by pressing 'Ctrl-C')\n"
      "or send a SIGTERM signal to it. A second signal will make the daemon\n"
      "shutdown forcibly.\n\n"
      "IPFS_PATH environment variable\n\n"
      "ipfs uses a repository in the local file system. By default, the repo is\n"
      "located at ~/.ipfs. To change the repo location, set the $IPFS_PATH\n"
      "environment variable.\n\n"
      "Routing\n\n"
      "ipfs uses a DHT for routing by default; --routing=dhtclient makes the node\n"
      "a client of the DHT only.\n\n"
      "DEPRECATION NOTICE\n\n"
      "The environment variable API_ORIGIN is deprecated and will be removed; use\n"
      "the HTTP header settings above instead.\n";
  c->Options = {
      cmds::BoolOption({"init", "Initialize ipfs with default settings if not already initialized"}),
      cmds::StringOption({"init-config", "Path to existing configuration file to be loaded during --init"}),
      cmds::StringOption({"init-profile", "Configuration profiles to apply for --init. See ipfs init --help for more"}),
      cmds::StringOption({"routing", "Overrides the routing option"}).WithDefault(std::string("default")),
      cmds::BoolOption({"mount", "Mounts IPFS to the filesystem"}),
      cmds::BoolOption({"writable", "Enable writing objects (with POST, PUT and DELETE)"}),
      cmds::StringOption({"mount-ipfs", "Path to the mountpoint for IPFS (if using --mount). Defaults to config setting."}),
      cmds::StringOption({"mount-ipns", "Path to the mountpoint for IPNS (if using --mount). Defaults to config setting."}),
      cmds::BoolOption({"unrestricted-api", "Allow API access to unlisted hashes"}),
      cmds::BoolOption({"disable-transport-encryption", "Disable transport encryption (for debugging protocols)"}),
      cmds::BoolOption({"enable-gc", "Enable automatic periodic repo garbage collection"}),
      cmds::BoolOption({"manage-fdlimit", "Check and raise file descriptor limits if needed"}).WithDefault(true),
      cmds::BoolOption({"migrate", "If true, assume yes at the migrate prompt. If false, assume no."}),
      cmds::BoolOption({"enable-pubsub-experiment", "Instantiate the ipfs daemon with the experimental pubsub feature enabled."}),
      cmds::BoolOption({"enable-namesys-pubsub", "Enable IPNS record distribution through pubsub; enables pubsub."}),
      cmds::BoolOption({"enable-mplex-experiment", "Add the experimental 'go-multiplex' stream muxer to libp2p on construction."}).WithDefault(true),
  };
  c->Run = daemonFunc;
  return c;
}

}  // namespace ipfs::cmd::ipfs_run
