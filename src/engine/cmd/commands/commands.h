// The engine's own command line: the root "zidudodaro" with "lite", "unsafe_reset_all",
// "testnet" and "version", their flags, handlers and the routine that writes a node's initial
// files. The running system configures its engine in code and attaches none of these commands
// to a command tree; Init still runs at start (the package codec, the default configuration and
// logger, the flags on their records) and nothing else happens unless a command line runs one.
//
// The package state is process-wide: Init fills it once (a second call does nothing); the
// records, flags and state belong to the one thread that parses a command line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/libs/log/logger.h"
#include "platform/amino/codec.h"
#include "platform/error.h"

namespace CLI {
class App;
}  // namespace CLI

namespace engine::cmd::commands {

using Command = std::shared_ptr<CLI::App>;

inline constexpr const char* kEngineVersion = "0.33.0";
// Node folders written by "testnet".
inline constexpr int kNodeDirPerm = 0755;

// Fills the package state and registers the flags on the records; runs once per process.
void Init();

// The records (after Init). The root carries the others only when a caller adds them.
const Command& RootCmd();
const Command& LiteCmd();
const Command& ResetAllCmd();
const Command& TestnetFilesCmd();
const Command& VersionCmd();

// The package state.
platform::amino::Codec& Cdc();
config::Config& PackageConfig();
libs::log::LoggerPtr PackageLogger();

// Flag values, as the command line left them.
struct LiteFlags {
  std::string listenAddr = "tcp://localhost:8888";
  std::string nodeAddr = "tcp://localhost:26657";
  std::string chainID = "zidudodaro";
  std::string home = ".zidudodaro-lite";
  int maxOpenConnections = 900;
  std::chrono::nanoseconds trustingPeriod = std::chrono::hours(168);
  int64_t trustedHeight = 1;
  std::string trustedHash;  // hexadecimal
};
struct TestnetFlags {
  int nValidators = 4;
  std::string configFile;
  int nNonValidators = 0;
  std::string outputDir = "./mytestnet";
  std::string nodeDirPrefix = "node";
  bool populatePersistentPeers = true;
  std::string hostnamePrefix = "node";
  std::string hostnameSuffix;
  std::string startingIPAddress;
  std::vector<std::string> hostnames;
  int p2pPort = 26656;
  bool randomMonikers = false;
};
LiteFlags& Lite();
TestnetFlags& Testnet();
bool& KeepAddrBook();
std::string& LogLevelFlag();

// The home folder the configuration is read from: "--home", else $ZIDUDODAROHOME, else
// "$HOME/.zidudodaro".
std::string& HomeFlag();

// The configuration under the home folder: defaults overlaid with "config/config.toml" (written
// from the template when missing), sections rooted at the home folder, then validated
// ("error in config file: %v").
platform::Result<config::Config> ParseConfig();

// Wipes the database folder (recreated empty, 0700), the address book unless kept, and resets
// the private validator's last-sign state (or generates a key when there is none). A key file
// that exists but cannot be read is left alone and logged.
void ResetAll(const std::string& dbDir, const std::string& addrBookFile, const std::string& privValKeyFile,
              const std::string& privValStateFile, const libs::log::LoggerPtr& logger);

// Writes a node's private validator, node key and genesis file, each only when missing.
platform::Result<void> initFilesWithConfig(const config::Config& config);

// The "testnet" handler over the flags in Testnet(); output lines go to `out`.
platform::Result<void> testnetFiles(std::FILE* out = stdout);

}  // namespace engine::cmd::commands
