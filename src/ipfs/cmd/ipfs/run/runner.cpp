#include "ipfs/cmd/ipfs/run/runner.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "ipfs/cmd/ipfs/run/all_links.h"
#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmd/ipfs/run/daemon.h"
#include "ipfs/cmd/ipfs/run/init.h"
#include "ipfs/cmd/ipfs/util/signal.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/http/client.h"
#include "ipfs/cmds/request.h"
#include "ipfs/core/commands/commands.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/node/provider.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "multiaddr/madns/madns.h"
#include "multiaddr/net/convert.h"

// Settles the traits of the environment's result type before std::function asks for them:
// clang 16 with this standard library otherwise recurses through std::any's converting
// constructor while building the environment callback.
static_assert(std::is_nothrow_move_constructible_v<platform::Result<ipfs::cmds::Environment>>);

namespace ipfs::cmd::ipfs_run {

using platform::Err;
namespace cc = platform::concurrency;
namespace fs = std::filesystem;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("cmd/ipfs"));
  return *log;
}

std::mutex& rootMu() {
  static std::mutex mu;
  return mu;
}
// The nodes built for command lines (not the daemon's), until the command line that built them
// ends: each is closed before its mainRetRun returns, so no node outlives the run that needed it
// and none is still stopping on its own thread while the process exits.
std::mutex& builtMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::weak_ptr<core::node::IpfsNode>>& builtNodes() {
  static std::vector<std::weak_ptr<core::node::IpfsNode>> v;  // guarded by builtMu()
  return v;
}
void closeBuiltNodes() {
  std::vector<std::weak_ptr<core::node::IpfsNode>> nodes;
  {
    std::lock_guard l(builtMu());
    nodes.swap(builtNodes());
  }
  for (auto& w : nodes) {
    if (auto n = w.lock(); n && !n->IsDaemon) (void)n->Close();
  }
}

std::shared_ptr<cmds::Command>& nodeRoot() {
  static std::shared_ptr<cmds::Command> r;
  return r;
}

// The root options the runner itself reads, until the node's command tree supplies its own.
std::vector<cmds::Option> baseRootOptions() {
  static const auto* opts = new std::vector<cmds::Option>{
      cmds::StringOption({"config", "c", "Path to the configuration file to use."}),
      cmds::BoolOption({"debug", "D", "Operate in debug mode."}),
      cmds::BoolOption({"help", "Show the full command help text."}),
      cmds::BoolOption({"h", "Show a short version of the command help text."}),
      cmds::BoolOption({"local", "L", "Run the command locally, instead of using the daemon. DEPRECATED: use --offline."}),
      cmds::BoolOption({"offline", "Run the command offline."}),
      cmds::StringOption({"api", "Use a specific API instance (defaults to /ip4/127.0.0.1/tcp/5001)"}),
      cmds::OptionEncodingType(),
      cmds::OptionStreamChannels(),
      cmds::OptionTimeout(),
  };
  return *opts;
}

std::string joinWords(const std::vector<std::string>& path, const char* sep) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) s += sep;
    s += path[i];
  }
  return s;
}


void checkDebug(const cmds::Request& req) {
  const char* logging = std::getenv("IPFS_LOGGING");
  if (BoolOpt(req, "debug").value_or(false) || (logging && std::string(logging) == "debug")) {
    core::node::SetDebug(true);
    ipfs::log::SetAllLoggers(ipfs::log::LevelDebug);
  }
  if (const char* d = std::getenv("DEBUG")) {
    if (::strcasecmp(d, "true") == 0 || ::strcasecmp(d, "t") == 0 || std::string(d) == "1") {
      core::node::SetDebug(true);
    }
  }
}

Result<std::string> getRepoPath(const cmds::Request& req) {
  if (const auto* c = StringOpt(req, "config"); c && !c->empty()) return *c;
  return repo::fsrepo::BestKnownPath();
}

Result<std::shared_ptr<plugin::loader::PluginLoader>> loadPlugins(const std::string& path) {
  auto l = plugin::loader::PluginLoader::NewPluginLoader(path);
  if (!l) return Err("error loading plugins: " + l.error().Text());
  if (auto r = (*l)->Initialize(); !r) return Err("error initializing plugins: " + r.error().Text());
  if (auto r = (*l)->Inject(); !r) return Err("error initializing plugins: " + r.error().Text());
  return std::shared_ptr<plugin::loader::PluginLoader>(std::move(*l));
}

// The bootstrap seeds of the network this program joins are data of that network, kept in a
// file beside the program and read once, with the environment, before any command line uses
// the default list ("init", "bootstrap add default"). A missing file leaves the list empty; an
// unreadable one, or a bad line, fails every command line until it is put right.
Result<void> loadBootstrapSeeds() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    Log()->Warnf("cannot find the program's folder ({}): no bootstrap seeds read", ec.message());
    return {};
  }
  return config::LoadDefaultBootstrapAddresses(exe.parent_path() / config::kBootstrapPeersFile);
}

}  // namespace

std::string cmdDetails::String() const {
  auto t = [](bool b) { return b ? "true" : "false"; };
  return std::string("on client? ") + t(!cannotRunOnClient) + ", on daemon? " +
         t(!cannotRunOnDaemon) + ", uses repo? " + t(!doesNotUseRepo);
}

const std::map<std::string, cmdDetails>& cmdDetailsMap() {
  static const auto* m = new std::map<std::string, cmdDetails>{
      {"init", {false, true, true, true, false}},
      {"daemon", {false, true, false, true, false}},
      {"commands", {false, false, true, false, false}},
      {"version", {false, false, true, true, false}},
      {"log", {true, false, false, false, false}},
      {"diag/cmds", {true, false, false, false, false}},
      {"repo/fsck", {false, true, false, false, false}},
      {"config/edit", {false, true, true, false, false}},
      {"cid", {false, false, true, false, false}},
  };
  return *m;
}

cmdDetails commandDetails(const std::vector<std::string>& path) {
  if (path.empty()) return cmdDetails{.doesNotUseRepo = true};
  cmdDetails found;
  for (size_t n = 1; n <= path.size(); ++n) {
    auto it = cmdDetailsMap().find(joinWords({path.begin(), path.begin() + n}, "/"));
    if (it != cmdDetailsMap().end()) found = it->second;
  }
  return found;
}

std::shared_ptr<cmds::Command> NodeRoot() {
  std::lock_guard l(rootMu());
  if (!nodeRoot()) {
    nodeRoot() = std::make_shared<cmds::Command>();
    nodeRoot()->Options = baseRootOptions();
  }
  return nodeRoot();
}

void SetNodeRoot(std::shared_ptr<cmds::Command> root) {
  std::lock_guard l(rootMu());
  nodeRoot() = std::move(root);
}

void InstallNodeRoot() {
  std::lock_guard l(rootMu());
  if (!nodeRoot()) nodeRoot() = core::commands::Root();
}

cmds::Command& Root() {
  static cmds::Command root;
  // "commands" lists this tree (with "daemon", "init" and "all_links"), not the node's: it
  // reads the record it is given when it runs, so it is made over the one static root.
  static const bool made = [] {
    root.Subcommands["daemon"] = daemonCmd();
    root.Subcommands["init"] = initCmd();
    root.Subcommands["commands"] = core::commands::CommandsCmd(&root);
    return true;
  }();
  (void)made;
  return root;
}

std::vector<std::string> rewriteArgs(std::vector<std::string> args) {
  if (args.size() > 1) {
    if (args[1] == "--version") args[1] = "version";
    if (args[1] == "help") {
      if (args.size() == 2) {
        args[1] = "--help";
      } else {
        args.erase(args.begin() + 1);
        if (args[1] != "--help") args.push_back("--help");
      }
    }
  }
  if (args.empty()) args.emplace_back();
  args[0] = "ipfs";
  return args;
}

Result<cmds::Environment> buildEnv(const cc::Context& ctx, cmds::Request& req) {
  checkDebug(req);
  auto path = getRepoPath(req);
  if (!path) return std::unexpected(path.error());
  Log()->Debugf("config path is {}", *path);
  if (auto r = loadBootstrapSeeds(); !r) return std::unexpected(r.error());
  auto plugins = loadPlugins(*path);
  if (!plugins) return std::unexpected(plugins.error());
  auto c = std::make_shared<CommandContext>();
  c->ConfigRoot = *path;
  c->LoadConfig = [](const std::string& p) { return repo::fsrepo::ConfigAt(p); };
  c->Plugins = *plugins;
  const std::string root = *path;
  c->SetConstructNode([ctx, root]() -> Result<std::shared_ptr<core::node::IpfsNode>> {
    auto r = repo::fsrepo::Open(root);
    if (!r) return std::unexpected(r.error());
    auto n = core::node::NewNode(ctx, core::node::BuildCfg{.Repo = *r});
    if (!n) {
      (void)(*r)->Close();
      return n;
    }
    std::lock_guard l(builtMu());
    builtNodes().push_back(*n);
    return n;
  });
  return cmds::Environment(c);
}

Result<std::shared_ptr<cmds::Executor>> makeExecutor(cmds::Request& req,
                                                     const cmds::Environment& env) {
  auto cctx = ContextOf(env);
  if (!cctx) return std::unexpected(cctx.error());
  const auto details = commandDetails(req.Path);
  std::shared_ptr<cmds::Executor> exe = cmds::NewExecutor(req.Root);
  if (details.cannotRunOnClient && details.cannotRunOnDaemon) {
    return Err("command disabled: [" + joinWords(req.Path, " ") + "]");
  }
  if (!details.cannotRunOnClient && details.doesNotUseRepo) return exe;

  std::optional<multiaddr::Multiaddr> apiAddr;
  if (const auto* a = StringOpt(req, "api"); a && !a->empty()) {
    auto m = multiaddr::NewMultiaddr(*a);
    if (!m) return std::unexpected(m.error());
    apiAddr = *m;
  }
  const bool daemonRequested = apiAddr && req.Command != Root().Subcommands["daemon"].get();
  if (details.cannotRunOnDaemon || (req.Command && req.Command->External)) {
    if (daemonRequested) return Err("api flag specified but command cannot be run on the daemon");
    return exe;
  }
  if (!apiAddr) {
    auto a = repo::fsrepo::APIAddr((*cctx)->ConfigRoot);
    if (a) {
      apiAddr = *a;
    } else if (!a.error().Is(repo::ErrApiNotRunning())) {
      return std::unexpected(a.error());
    }
  }
  if (!apiAddr) {
    if (details.cannotRunOnClient) {
      return Err("command must be run on the daemon: [" + joinWords(req.Path, " ") + "]");
    }
    return exe;
  }
  // On the error stream: standard output carries only the command's own output, which a caller
  // may redirect into a file (`cat CID > file`).
  std::cerr << "apiAddr " << apiAddr->String() << "\n";
  std::cerr.flush();

  auto [rctx, cancel] = cc::WithTimeout(req.Context, std::chrono::seconds(10));
  auto resolved = multiaddr::madns::DefaultResolver().Resolve(rctx, *apiAddr);
  cancel();
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->empty()) return Err("non-resolvable API endpoint");
  const auto& addr = (*resolved)[0];
  auto dial = multiaddr::net::DialArgs(addr);
  if (!dial) return std::unexpected(dial.error());

  std::vector<cmds::http::ClientOpt> opts{cmds::http::ClientWithAPIPrefix("/api/v0")};
  if (!daemonRequested && repo::fsrepo::IsInitialized((*cctx)->ConfigRoot)) {
    opts.push_back(cmds::http::ClientWithFallback(exe));
  }
  const auto& network = dial->first;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    return cmds::http::NewClient(dial->second, std::move(opts));
  }
  if (network == "unix") {
    // Every connection dials the socket; the host text only names the server.
    platform::http::ClientOptions o;
    o.keep_alive = false;
    o.max_body_bytes = 0;  // command output of any length
    o.follow_redirects = false;
    o.unix_socket = dial->second;
    opts.push_back(cmds::http::ClientWithHTTPClient(std::make_shared<platform::http::Client>(o)));
    return cmds::http::NewClient("unix", std::move(opts));
  }
  return Err("unsupported API address: " + addr.String());
}

Result<void> mainRetRun(std::vector<std::string> cmdline, std::shared_ptr<std::any> event) {
  if (const char* prof = std::getenv("IPFS_PROF"); prof && *prof) {
    // No CPU profiler is built in: the variable is reported and otherwise ignored.
    std::cerr << "IPFS_PROF is set, but this build has no CPU profiler; running without "
                 "profiling\n";
  }
  auto [handler, ctx] = util::SetupInterruptHandler(cc::Background());
  auto args = rewriteArgs(std::move(cmdline));
  InstallNodeRoot();
  {
    auto node = NodeRoot();
    Root().Options = node->Options;
    Root().Helptext = node->Helptext;
    for (const auto& [name, c] : node->Subcommands) {
      // The runner's own take precedence.
      if (name == "daemon" || name == "init" || name == "commands") continue;
      Root().Subcommands[name] = c;
    }
    static const auto* allLinks = new auto(allLinksCmd());  // the same record at every call
    Root().Subcommands["all_links"] = *allLinks;
    Root().Event = std::move(event);
  }
  static auto stdin_file = std::make_shared<cmds::cli::ConsoleFile>(0, "/dev/stdin");
  auto r = cmds::cli::Run(ctx, &Root(), args, stdin_file, cmds::cli::ConsoleFile::Stdout(),
                          cmds::cli::ConsoleFile::Stderr(), buildEnv, makeExecutor);
  closeBuiltNodes();
  (void)handler->Close();
  return r;
}

}  // namespace ipfs::cmd::ipfs_run
