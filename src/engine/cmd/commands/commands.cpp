#include "engine/cmd/commands/commands.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/config/toml.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/libs/log/filter.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/libs/os/os.h"
#include "engine/lite2/client.h"
#include "engine/lite2/provider/http/http.h"
#include "engine/lite2/proxy/proxy.h"
#include "engine/lite2/rpc/client.h"
#include "engine/lite2/store/db/db.h"
#include "engine/rpc/client/http.h"
#include "platform/encoding/hex.h"
#include "platform/kv/db.h"
#include "platform/gotext/duration.h"

namespace engine::cmd::commands {

namespace fs = std::filesystem;

namespace {

struct Package {
  platform::amino::Codec cdc;
  config::Config config = config::DefaultConfig();
  libs::log::LoggerPtr logger = libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(1)));
  LiteFlags lite;
  TestnetFlags testnet;
  bool keepAddrBook = false;
  std::string logLevel;
  std::string home;
  std::string trustingPeriodText = "168h0m0s";
  Command root, liteCmd, resetAll, testnetCmd, version;
};

Package& Pkg() {
  static Package p;
  return p;
}

std::once_flag initOnce;

std::string DefaultHome() {
  if (const char* h = std::getenv("ZIDUDODAROHOME"); h && *h) return h;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.zidudodaro";
}

// The root's pre-run: the configuration and logger every command but "version" uses.
platform::Result<void> RootPreRun(CLI::App& cmd) {
  if (cmd.get_name() == VersionCmd()->get_name()) return {};
  auto& p = Pkg();
  auto c = ParseConfig();
  if (!c) return std::unexpected(c.error());
  p.config = std::move(*c);
  if (!p.logLevel.empty()) p.config.LogLevel = p.logLevel;
  auto base = libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(1)));
  auto filtered = libs::log::ParseLogLevel(p.config.LogLevel, base, "error");
  if (!filtered) return std::unexpected(filtered.error());
  p.logger = (*filtered)->With({"module", "main"});
  return {};
}

void Raise(const platform::Result<void>& r) {
  if (!r) throw CLI::RuntimeError(r.error().Text(), 1);
}

void registerFlagsRootCmd(CLI::App& root) {
  auto& p = Pkg();
  p.logLevel = p.config.LogLevel;
  root.add_option("--log_level", p.logLevel, "Log level")->default_str(p.config.LogLevel);
}

void registerLiteFlags(CLI::App& cmd) {
  auto& f = Pkg().lite;
  cmd.add_option("--laddr", f.listenAddr, "Serve the proxy on the given address")->capture_default_str();
  cmd.add_option("--node", f.nodeAddr, "Connect to a Zidudodaro node at this address")->capture_default_str();
  cmd.add_option("--chain-id", f.chainID, "Specify the Zidudodaro chain ID")->capture_default_str();
  cmd.add_option("--home-dir", f.home, "Specify the home directory")->capture_default_str();
  cmd.add_option("--max-open-connections", f.maxOpenConnections,
                 "Maximum number of simultaneous connections (including WebSocket).")
      ->capture_default_str();
  cmd.add_option_function<std::string>(
         "--trusting-period",
         [&f](const std::string& s) {
           auto d = platform::gotext::ParseDuration(s);
           if (!d) throw CLI::ValidationError("--trusting-period", d.error().Text());
           f.trustingPeriod = std::chrono::nanoseconds(*d);
         },
         "Trusting period. Should be significantly less than the unbonding period")
      ->default_str(Pkg().trustingPeriodText);
  cmd.add_option("--trusted-height", f.trustedHeight, "Trusted header's height")->capture_default_str();
  cmd.add_option("--trusted-hash", f.trustedHash, "Trusted header's hash")
      ->check([](const std::string& s) -> std::string {
        if (s.size() % 2 != 0 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return "encoding/hex: invalid byte in " + s;
        }
        return "";
      });
}

void registerTestnetFlags(CLI::App& cmd) {
  auto& f = Pkg().testnet;
  cmd.add_option("--v", f.nValidators, "Number of validators to initialize the testnet with")->capture_default_str();
  cmd.add_option("--config", f.configFile, "Config file to use (note some options may be overwritten)");
  cmd.add_option("--n", f.nNonValidators, "Number of non-validators to initialize the testnet with")
      ->capture_default_str();
  cmd.add_option("--o", f.outputDir, "Directory to store initialization data for the testnet")->capture_default_str();
  cmd.add_option("--node-dir-prefix", f.nodeDirPrefix,
                 "Prefix the directory name for each node with (node results in node0, node1, ...)")
      ->capture_default_str();
  cmd.add_flag("--populate-persistent-peers", f.populatePersistentPeers,
               "Update config of each node with the list of persistent peers build using either hostname-prefix "
               "or starting-ip-address")
      ->default_str("true");
  cmd.add_option("--hostname-prefix", f.hostnamePrefix,
                 "Hostname prefix (\"node\" results in persistent peers list ID0@node0:26656, ID1@node1:26656, ...)")
      ->capture_default_str();
  cmd.add_option("--hostname-suffix", f.hostnameSuffix,
                 "Hostname suffix (\".xyz.com\" results in persistent peers list ID0@node0.xyz.com:26656, "
                 "ID1@node1.xyz.com:26656, ...)");
  cmd.add_option("--starting-ip-address", f.startingIPAddress,
                 "Starting IP address (\"192.168.0.1\" results in persistent peers list "
                 "ID0@192.168.0.1:26656, ID1@192.168.0.2:26656, ...)");
  cmd.add_option("--hostname", f.hostnames,
                 "Manually override all hostnames of validators and non-validators (use --hostname multiple times "
                 "for multiple hosts)")
      ->take_all()
      ->allow_extra_args(false);
  cmd.add_option("--p2p-port", f.p2pPort, "P2P Port")->capture_default_str();
  cmd.add_flag("--random-monikers", f.randomMonikers, "Randomize the moniker for each generated node");
}

void resetAll() {
  auto& p = Pkg();
  const auto& c = p.config;
  ResetAll(c.DBDir(), c.P2P->AddrBookFile(), c.PrivValidatorKeyFile(), c.PrivValidatorStateFile(), p.logger);
}

platform::Result<void> runProxy() {
  auto& p = Pkg();
  const auto& f = p.lite;
  auto logger = p.logger->With({"module", "lite"});
  logger->Info("Connecting to Zidudodaro node...");
  auto node = rpc::client::HTTP::New(f.nodeAddr, "/websocket");
  if (!node) return platform::Err(platform::Error::Wrap(node.error(), "new HTTP client"));
  std::shared_ptr<rpc::client::HTTP> nodeClient = std::move(*node);

  logger->Info("Creating client...");
  auto db = platform::kv::NewDB("lite-client-db", platform::kv::kGoLevelDBBackend, f.home);
  if (!db) return std::unexpected(db.error());
  auto hash = platform::encoding::HexDecode(f.trustedHash);
  if (!hash) return std::unexpected(hash.error());
  auto lc = lite2::NewClient(
      f.chainID, lite2::TrustOptions{f.trustingPeriod, f.trustedHeight, *hash},
      std::make_shared<lite2::provider::http::http>(f.chainID, lite2::provider::http::FromRPCClient(nodeClient)),
      std::shared_ptr<lite2::store::Store>(lite2::store::db::New(*db, f.chainID)));
  if (!lc) return std::unexpected(lc.error());
  std::shared_ptr<lite2::Client> lightClient = std::move(*lc);
  lightClient->SetLogger(logger);

  lite2::proxy::Proxy proxy;
  proxy.Addr = f.listenAddr;
  // Only the connection limit comes from the command line. Bodies are limited to none, as the
  // command has always served them (URI and websocket requests carry no body); reads and writes
  // keep the server's deadlines, so a client that stalls cannot hold a connection for ever.
  proxy.Config.MaxOpenConnections = f.maxOpenConnections;
  proxy.Config.MaxBodyBytes = 0;
  proxy.Config.MaxHeaderBytes = 0;
  proxy.Codec = std::make_shared<platform::amino::Codec>();
  proxy.Client = std::make_shared<lite2::rpc::Client>(nodeClient, lightClient);
  proxy.Logger = logger;

  auto trap = libs::os::TrapSignal(logger, [&proxy] { proxy.Close(); });
  logger->Info("Starting proxy...");
  // A proxy that never listened (a busy or malformed address) is the command's failure; only
  // the end of serving is logged.
  if (auto r = proxy.Listen(); !r) return r;
  if (auto r = proxy.Serve(); !r) logger->Error("proxy ListenAndServe", {"err", r.error().Text()});
  return {};
}

}  // namespace

void Init() {
  std::call_once(initOnce, [] {
    auto& p = Pkg();
    crypto::cryptoamino::RegisterAmino(p.cdc);
    p.home = DefaultHome();

    p.root = std::make_shared<CLI::App>("Zidudodaro: BFT state machine replication for applications in any language",
                                        "zidudodaro");
    p.liteCmd = std::make_shared<CLI::App>("Run lite-client proxy server, verifying zidudodaro rpc", "lite");
    p.liteCmd->footer(
        "This node will run a secure proxy to a Zidudodaro rpc server.\n\n"
        "All calls that can be tracked back to a block header by a proof\n"
        "will be verified before passing them back to the caller. Other than\n"
        "that, it will present the same interface as a full Zidudodaro node.");
    p.resetAll = std::make_shared<CLI::App>(
        "(unsafe) Remove all the data and WAL, reset this node's validator to genesis state", "unsafe_reset_all");
    p.testnetCmd = std::make_shared<CLI::App>("Initialize files for a Zidudodaro testnet", "testnet");
    p.testnetCmd->footer(
        "testnet will create \"v\" + \"n\" number of directories and populate each with\n"
        "necessary files (private validator, genesis, config, etc.).\n\n"
        "Note, strict routability for addresses is turned off in the config file.\n\n"
        "Optionally, it will fill in persistent_peers list in config file using either hostnames or IPs.\n\n"
        "Example:\n\n"
        "\tzidudodaro testnet --v 4 --o ./output --populate-persistent-peers --starting-ip-address "
        "192.168.10.2");
    p.version = std::make_shared<CLI::App>("Show version info", "version");

    registerLiteFlags(*p.liteCmd);
    p.resetAll->add_flag("--keep-addr-book", p.keepAddrBook, "Keep the address book intact");
    registerFlagsRootCmd(*p.root);
    registerTestnetFlags(*p.testnetCmd);

    // Handlers: the pre-run of the root runs first for every command but "version".
    p.liteCmd->callback([] {
      Raise(RootPreRun(*LiteCmd()));
      auto r = runProxy();
      Raise(r);
    });
    p.resetAll->callback([] {
      Raise(RootPreRun(*ResetAllCmd()));
      resetAll();
    });
    p.testnetCmd->callback([] {
      Raise(RootPreRun(*TestnetFilesCmd()));
      Raise(testnetFiles());
    });
    p.version->callback([] {
      std::fputs(kEngineVersion, stdout);
      std::fputc('\n', stdout);
    });
  });
}

const Command& RootCmd() { return Pkg().root; }
const Command& LiteCmd() { return Pkg().liteCmd; }
const Command& ResetAllCmd() { return Pkg().resetAll; }
const Command& TestnetFilesCmd() { return Pkg().testnetCmd; }
const Command& VersionCmd() { return Pkg().version; }
platform::amino::Codec& Cdc() { return Pkg().cdc; }
config::Config& PackageConfig() { return Pkg().config; }
libs::log::LoggerPtr PackageLogger() { return Pkg().logger; }
LiteFlags& Lite() { return Pkg().lite; }
TestnetFlags& Testnet() { return Pkg().testnet; }
bool& KeepAddrBook() { return Pkg().keepAddrBook; }
std::string& LogLevelFlag() { return Pkg().logLevel; }
std::string& HomeFlag() { return Pkg().home; }

platform::Result<config::Config> ParseConfig() {
  config::Config c = config::DefaultConfig();
  const std::string home = HomeFlag();
  const std::string file = home + "/config/config.toml";
  try {
    config::EnsureRoot(home);
  } catch (const std::exception& e) {
    return platform::Err(e.what());
  }
  if (auto r = config::ReadConfigFile(file, c); !r) return std::unexpected(r.error());
  c.SetRoot(home);
  if (auto r = c.ValidateBasic(); !r) return platform::Err(fmt::format("error in config file: {}", r.error().Text()));
  return c;
}

}  // namespace engine::cmd::commands
