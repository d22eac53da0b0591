#include "ipfs/core/commands/root.h"

#include <mutex>
#include <sstream>
#include <vector>

#include "ipfs/cmds/option.h"
#include "ipfs/core/commands/add.h"
#include "ipfs/core/commands/bitswap.h"
#include "ipfs/core/commands/block.h"
#include "ipfs/core/commands/bootstrap.h"
#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/cid.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/commands.h"
#include "ipfs/core/commands/config.h"
#include "ipfs/core/commands/dag/dag.h"
#include "ipfs/core/commands/dht.h"
#include "ipfs/core/commands/diag.h"
#include "ipfs/core/commands/dns.h"
#include "ipfs/core/commands/files.h"
#include "ipfs/core/commands/get.h"
#include "ipfs/core/commands/id.h"
#include "ipfs/core/commands/key.h"
#include "ipfs/core/commands/log.h"
#include "ipfs/core/commands/ls.h"
#include "ipfs/core/commands/tar.h"
#include "ipfs/core/commands/filestore.h"
#include "ipfs/core/commands/name/name.h"
#include "ipfs/core/commands/object/object.h"
#include "ipfs/core/commands/p2p.h"
#include "ipfs/core/commands/pin.h"
#include "ipfs/core/commands/ping.h"
#include "ipfs/core/commands/pubsub.h"
#include "ipfs/core/commands/refs.h"
#include "ipfs/core/commands/repo.h"
#include "ipfs/core/commands/resolve.h"
#include "ipfs/core/commands/stat.h"
#include "ipfs/core/commands/swarm.h"
#include "ipfs/core/commands/unixfs/ls.h"
#include "ipfs/core/commands/urlstore.h"
#include "ipfs/core/commands/version.h"

namespace ipfs::core::commands {

using Cmd = std::shared_ptr<cmds::Command>;
using CmdMap = std::map<std::string, Cmd>;

namespace {

struct Trees {
  Cmd root = std::make_shared<cmds::Command>();
  Cmd ro = std::make_shared<cmds::Command>();
  Cmd commands;
  Cmd commandsRO;
};

Trees& trees() {
  static Trees t;
  return t;
}

const char* kRootSubcommandsHelp = R"(BASIC COMMANDS
  init          Initialize ipfs local configuration
  add <path>    Add a file to IPFS
  cat <ref>     Show IPFS object data
  get <ref>     Download IPFS objects
  ls <ref>      List links from an object
  refs <ref>    List hashes of links from an object

DATA STRUCTURE COMMANDS
  block         Interact with raw blocks in the datastore
  object        Interact with raw dag nodes
  files         Interact with objects as if they were a unix filesystem
  dag           Interact with IPLD documents (experimental)

ADVANCED COMMANDS
  daemon        Start a long-running daemon process
  mount         Mount an IPFS read-only mountpoint
  resolve       Resolve any type of name
  name          Publish and resolve IPNS names
  key           Create and list IPNS name keypairs
  dns           Resolve DNS links
  pin           Pin objects to local storage
  repo          Manipulate the IPFS repository
  stats         Various operational stats
  p2p           Libp2p stream mounting
  filestore     Manage the filestore (experimental)

NETWORK COMMANDS
  id            Show info about IPFS peers
  bootstrap     Add or remove bootstrap peers
  swarm         Manage connections to the p2p network
  dht           Query the DHT for values or peers
  ping          Measure the latency of a connection
  diag          Print diagnostics

TOOL COMMANDS
  config        Manage configuration
  version       Show ipfs version information
  update        Download and apply ipfs updates
  commands      List all available commands
  cid           Convert and discover properties of CIDs
  log           Manage and show logs of running daemon

Use 'ipfs <command> --help' to learn more about each command.

ipfs uses a repository in the local file system. By default, the repo is
located at ~/.ipfs. To change the repo location, set the $IPFS_PATH
environment variable:

  export IPFS_PATH=/path/to/ipfsrepo

EXIT STATUS

The CLI will exit with one of the following values:

0     Successful execution.
1     Failed executions.
)";

// The root's own options, then the shared option values, in the order of the help output.
std::vector<cmds::Option> rootOptions() {
  return {
      cmds::StringOption({"config", "c", "Path to the configuration file to use."}),
      cmds::BoolOption({"debug", "D", "Operate in debug mode."}),
      cmds::BoolOption({"help", "Show the full command help text."}),
      cmds::BoolOption({"h", "Show a short version of the command help text."}),
      cmds::BoolOption({"local", "L",
                        "Run the command locally, instead of using the daemon. DEPRECATED: use "
                        "--offline."}),
      cmds::BoolOption({"offline", "Run the command offline."}),
      cmds::StringOption({"api", "Use a specific API instance (defaults to /ip4/127.0.0.1/tcp/5001)"}),
      cmdenv::CidBaseOption(),
      cmdenv::UpgradeCidV0InOutputOption(),
      cmds::OptionEncodingType(),
      cmds::OptionStreamChannels(),
      cmds::OptionTimeout(),
  };
}

// The record at `path` below the groups of `subs`; null when a group has not been attached.
Cmd at(const CmdMap& subs, const std::vector<std::string>& path) {
  auto it = subs.find(path.front());
  if (it == subs.end()) return nullptr;
  Cmd c = it->second;
  for (size_t i = 1; c && i < path.size(); ++i) {
    auto s = c->Subcommands.find(path[i]);
    c = s == c->Subcommands.end() ? nullptr : s->second;
  }
  return c;
}

// A copy of the record without its subcommands (the read-only tree's `refs` and `version`).
Cmd withoutSubcommands(const Cmd& c) {
  if (!c) return nullptr;
  auto copy = std::make_shared<cmds::Command>(*c);
  copy->Subcommands.clear();
  return copy;
}

void build() {
  Trees& t = trees();
  cmds::Command& root = *t.root;
  root.Helptext.Tagline = "Global p2p merkle-dag filesystem.";
  root.Helptext.Synopsis =
      "ipfs [--config=<config> | -c] [--debug | -D] [--help] [-h] [--api=<api>] [--offline] "
      "[--cid-base=<base>] [--upgrade-cidv0-in-output] [--encoding=<encoding> | --enc] "
      "[--timeout=<timeout>] <command> ...";
  root.Helptext.Subcommands = kRootSubcommandsHelp;
  root.Options = rootOptions();

  // The listings walk their roots only when called, so they see the finished trees.
  t.commands = CommandsCmd(t.root.get());
  t.commandsRO = CommandsCmd(t.ro.get());

  CmdMap subs;
  // The groups of the full tree, one line each.
  subs["add"] = AddCmd();
  subs["bitswap"] = BitswapCmd();
  subs["block"] = BlockCmd();
  subs["bootstrap"] = BootstrapCmd();
  subs["cat"] = CatCmd();
  subs["cid"] = CidCmd();
  subs["commands"] = t.commands;
  subs["config"] = ConfigCmd();
  subs["dag"] = dagcmd::DagCmd();
  subs["dht"] = DhtCmd();
  subs["diag"] = DiagCmd();
  subs["dns"] = DNSCmd();
  subs["file"] = unixfs::UnixFSCmd();
  subs["files"] = FilesCmd();
  subs["get"] = GetCmd();
  subs["id"] = IDCmd();
  subs["key"] = KeyCmd();
  subs["log"] = LogCmd();
  subs["ls"] = LsCmd();
  subs["mount"] = MountCmd();
  subs["name"] = name::NameCmd();
  subs["object"] = objectcmd::ObjectCmd();
  subs["p2p"] = P2PCmd();
  subs["pin"] = PinCmd();
  subs["ping"] = PingCmd();
  subs["pubsub"] = PubsubCmd();
  subs["refs"] = RefsCmd();
  subs["repo"] = RepoCmd();
  subs["resolve"] = ResolveCmd();
  subs["shutdown"] = daemonShutdownCmd();
  subs["stats"] = StatsCmd(at(subs, {"repo", "stat"}));
  subs["swarm"] = SwarmCmd();
  subs["update"] = ExternalBinary(
      "Please see https://ipfs.io/docs/install/ for installation instructions.");
  subs["version"] = VersionCmd();
  subs["tar"] = TarCmd();
  subs["filestore"] = FileStoreCmd();
  subs["urlstore"] = UrlStoreCmd();

  // The read-only tree holds the very records of the full tree, one line each; a group that is
  // not attached above is left out here too.
  CmdMap ro;
  ro["commands"] = t.commandsRO;
  ro["dns"] = at(subs, {"dns"});
  ro["name"] = BareCmd({{"resolve", at(subs, {"name", "resolve"})}});
  ro["resolve"] = at(subs, {"resolve"});
  ro["version"] = withoutSubcommands(at(subs, {"version"}));
  ro["cat"] = at(subs, {"cat"});
  ro["get"] = at(subs, {"get"});
  ro["ls"] = at(subs, {"ls"});
  ro["block"] = BareCmd({{"stat", at(subs, {"block", "stat"})}, {"get", at(subs, {"block", "get"})}});
  ro["dag"] = BareCmd({{"get", at(subs, {"dag", "get"})}, {"resolve", at(subs, {"dag", "resolve"})}});
  ro["object"] = BareCmd({{"data", at(subs, {"object", "data"})},
                          {"get", at(subs, {"object", "get"})},
                          {"links", at(subs, {"object", "links"})},
                          {"stat", at(subs, {"object", "stat"})}});
  ro["refs"] = withoutSubcommands(at(subs, {"refs"}));

  // Last: the read-only root takes the root's options and help, not its subcommands.
  *t.ro = root;
  for (auto it = ro.begin(); it != ro.end();) {
    bool complete = it->second != nullptr;
    for (const auto& [n, c] : it->second ? it->second->Subcommands : CmdMap{}) {
      if (!c) complete = false;
    }
    it = complete ? std::next(it) : ro.erase(it);
  }
  root.Subcommands = std::move(subs);
  t.ro->Subcommands = std::move(ro);
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, build);
}

Cmd Root() {
  Init();
  return trees().root;
}

Cmd RootRO() {
  Init();
  return trees().ro;
}

Cmd CommandsDaemonCmd() {
  Init();
  return trees().commands;
}

Cmd CommandsDaemonROCmd() {
  Init();
  return trees().commandsRO;
}

Cmd BareCmd(CmdMap subcommands) {
  auto c = std::make_shared<cmds::Command>();
  c->Subcommands = std::move(subcommands);
  return c;
}

const Error& ErrNotOnline() {
  static const auto* e = new Error(
      "this command must be run in online mode. Try running 'ipfs daemon' first");
  return *e;
}
const Error& ErrNotDHT() {
  static const auto* e = new Error("routing service is not a DHT");
  return *e;
}
const Error& ErrPingSelf() {
  static const auto* e = new Error("error: can't ping self");
  return *e;
}
const Error& ErrInvalidCompressionLevel() {
  static const auto* e = new Error("compression level must be between 1 and 9");
  return *e;
}
const Error& errFormat() {
  static const auto* e =
      new Error("format was set by multiple options. Only one format option is allowed");
  return *e;
}
const Error& ErrDepthLimitExceeded() {
  static const auto* e = new Error("depth limit exceeded");
  return *e;
}

}  // namespace ipfs::core::commands
