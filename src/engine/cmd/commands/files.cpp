// What the commands write: a node's initial files, the reset of a node's chain data and
// validator state, and the folders of a local test network.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/cmd/commands/commands.h"
#include "engine/config/toml.h"
#include "engine/crypto/crypto.h"
#include "engine/libs/os/os.h"
#include "engine/libs/rand/rand.h"
#include "engine/p2p/key.h"
#include "engine/privval/file_pv.h"
#include "engine/types/genesis.h"
#include "engine/types/params.h"
#include "engine/types/time/time.h"
#include "platform/encoding/hex.h"

namespace engine::cmd::commands {

namespace fs = std::filesystem;
using platform::Err;
using platform::Result;

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

void removeAddrBook(const std::string& addrBookFile, const libs::log::LoggerPtr& logger) {
  std::error_code ec;
  bool removed = fs::remove(addrBookFile, ec);
  if (ec) {
    logger->Info("Error removing address book", {"file", addrBookFile, "err", ec.message()});
  } else if (removed) {
    logger->Info("Removed existing address book", {"file", addrBookFile});
  }
}

void resetFilePV(const std::string& keyFile, const std::string& stateFile, const libs::log::LoggerPtr& logger) {
  if (libs::os::FileExists(keyFile)) {
    // A key file that cannot be read back is kept as it is: generating a new key over it would
    // lose the validator's identity.
    auto text = ReadFile(keyFile);
    if (!text || !privval::DecodeKeyFile(*text)) {
      logger->Error("Private validator key file cannot be read; it is left as it is", {"keyFile", keyFile});
      return;
    }
    auto pv = privval::LoadFilePVEmptyState(keyFile, stateFile);
    pv.Reset();
    logger->Info("Reset private validator file to genesis state", {"keyFile", keyFile, "stateFile", stateFile});
  } else {
    auto pv = privval::GenFilePV(keyFile, stateFile);
    pv.Save();
    logger->Info("Generated private validator file", {"keyFile", keyFile, "stateFile", stateFile});
  }
}

types::GenesisDoc NewGenesis(std::string chainID) {
  types::GenesisDoc g;
  g.ChainID = std::move(chainID);
  g.GenesisTime = types::time::Now().UTC();
  g.ConsensusParams = types::DefaultConsensusParams();
  return g;
}

// A random 8-byte moniker in upper-case hexadecimal.
std::string randomMoniker() { return platform::encoding::HexEncodeUpper(crypto::CRandBytes(8)); }

std::string nodeDir(const TestnetFlags& f, int i) {
  return (fs::path(f.outputDir) / fmt::format("{}{}", f.nodeDirPrefix, i)).string();
}

// The host (name or address) of node i.
Result<std::string> hostnameOrIP(const TestnetFlags& f, int i) {
  if (!f.hostnames.empty() && i < static_cast<int>(f.hostnames.size())) return f.hostnames[i];
  if (f.startingIPAddress.empty()) return fmt::format("{}{}{}", f.hostnamePrefix, i, f.hostnameSuffix);
  in_addr a{};
  if (::inet_pton(AF_INET, f.startingIPAddress.c_str(), &a) != 1) {
    return Err(fmt::format("{}: non ipv4 address", f.startingIPAddress));
  }
  auto* b = reinterpret_cast<unsigned char*>(&a.s_addr);
  b[3] = static_cast<unsigned char>(b[3] + i);  // the last byte wraps without carrying
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string moniker(const TestnetFlags& f, int i) {
  if (f.randomMonikers) return randomMoniker();
  if (!f.hostnames.empty() && i < static_cast<int>(f.hostnames.size())) return f.hostnames[i];
  if (f.startingIPAddress.empty()) return fmt::format("{}{}{}", f.hostnamePrefix, i, f.hostnameSuffix);
  return randomMoniker();
}

Result<std::string> persistentPeersString(const TestnetFlags& f, const config::Config& c) {
  std::string out;
  int total = f.nValidators + f.nNonValidators;
  for (int i = 0; i < total; ++i) {
    config::Config nc = c;
    nc.SetRoot(nodeDir(f, i));
    auto key = p2p::LoadNodeKey(nc.NodeKeyFile());
    if (!key) return std::unexpected(key.error());
    auto host = hostnameOrIP(f, i);
    if (!host) return std::unexpected(host.error());
    if (!out.empty()) out += ",";
    out += key->ID() + "@" + fmt::format("{}:{}", *host, f.p2pPort);
  }
  return out;
}

Result<void> testnetBody(const TestnetFlags& f, config::Config& c) {
  int total = f.nValidators + f.nNonValidators;
  std::vector<types::GenesisValidator> validators;
  for (int i = 0; i < total; ++i) {
    std::string dir = nodeDir(f, i);
    c.SetRoot(dir);
    for (const char* sub : {"config", "data"}) {
      std::error_code ec;
      fs::create_directories(fs::path(dir) / sub, ec);
      if (ec) return Err(fmt::format("mkdir {}: {}", (fs::path(dir) / sub).string(), ec.message()));
      fs::permissions(fs::path(dir) / sub, fs::perms(kNodeDirPerm), ec);
    }
    if (auto r = initFilesWithConfig(c); !r) return r;
    if (i < f.nValidators) {
      auto pv = privval::LoadFilePV(c.PrivValidatorKeyFile(), c.PrivValidatorStateFile());
      types::GenesisValidator v;
      auto pk = pv.GetPubKey();
      v.Address = libs::bytes::HexBytes(pk->Address());
      v.PubKey = pk;
      v.Power = 1;
      v.Name = fs::path(dir).filename().string();
      validators.push_back(std::move(v));
    }
  }
  auto genesis = NewGenesis("chain-" + libs::rand::Str(6));
  genesis.Validators = validators;
  for (int i = 0; i < total; ++i) {
    c.SetRoot(nodeDir(f, i));
    if (auto r = genesis.SaveAs(c.GenesisFile()); !r) return r;
  }
  std::string peers;
  if (f.populatePersistentPeers) {
    auto p = persistentPeersString(f, c);
    if (!p) return std::unexpected(p.error());
    peers = *p;
  }
  for (int i = 0; i < total; ++i) {
    std::string dir = nodeDir(f, i);
    c.SetRoot(dir);
    c.P2P->AddrBookStrict = false;
    c.P2P->AllowDuplicateIP = true;
    if (f.populatePersistentPeers) c.P2P->PersistentPeers = peers;
    c.Moniker = moniker(f, i);
    config::WriteConfigFile((fs::path(dir) / "config" / "config.toml").string(), c);
  }
  return {};
}

}  // namespace

void ResetAll(const std::string& dbDir, const std::string& addrBookFile, const std::string& privValKeyFile,
              const std::string& privValStateFile, const libs::log::LoggerPtr& logger) {
  if (KeepAddrBook()) {
    logger->Info("The address book remains intact");
  } else {
    removeAddrBook(addrBookFile, logger);
  }
  std::error_code ec;
  fs::remove_all(dbDir, ec);
  if (ec) {
    logger->Error("Error removing all blockchain history", {"dir", dbDir, "err", ec.message()});
  } else {
    logger->Info("Removed all blockchain history", {"dir", dbDir});
  }
  if (auto r = libs::os::EnsureDir(dbDir, 0700); !r) {
    logger->Error("Error creating the database folder", {"dir", dbDir, "err", r.error()});
  }
  resetFilePV(privValKeyFile, privValStateFile, logger);
}

Result<void> initFilesWithConfig(const config::Config& c) {
  auto logger = PackageLogger();
  std::string keyFile = c.PrivValidatorKeyFile(), stateFile = c.PrivValidatorStateFile();
  std::shared_ptr<privval::FilePV> pv;
  if (libs::os::FileExists(keyFile)) {
    pv = std::make_shared<privval::FilePV>(privval::LoadFilePV(keyFile, stateFile));
    logger->Info("Found private validator", {"keyFile", keyFile, "stateFile", stateFile});
  } else {
    pv = std::make_shared<privval::FilePV>(privval::GenFilePV(keyFile, stateFile));
    pv->Save();
    logger->Info("Generated private validator", {"keyFile", keyFile, "stateFile", stateFile});
  }

  std::string nodeKeyFile = c.NodeKeyFile();
  if (libs::os::FileExists(nodeKeyFile)) {
    logger->Info("Found node key", {"path", nodeKeyFile});
  } else {
    if (auto k = p2p::LoadOrGenNodeKey(nodeKeyFile); !k) return std::unexpected(k.error());
    logger->Info("Generated node key", {"path", nodeKeyFile});
  }

  std::string genFile = c.GenesisFile();
  if (libs::os::FileExists(genFile)) {
    logger->Info("Found genesis file", {"path", genFile});
  } else {
    auto g = NewGenesis(fmt::format("test-chain-{}", libs::rand::Str(6)));
    auto pk = pv->GetPubKey();
    types::GenesisValidator v;
    v.Address = libs::bytes::HexBytes(pk->Address());
    v.PubKey = pk;
    v.Power = 10;
    g.Validators.push_back(std::move(v));
    if (auto r = g.SaveAs(genFile); !r) return r;
    logger->Info("Generated genesis file", {"path", genFile});
  }
  return {};
}

Result<void> testnetFiles(std::FILE* out) {
  const TestnetFlags& f = Testnet();
  int total = f.nValidators + f.nNonValidators;
  if (!f.hostnames.empty() && static_cast<int>(f.hostnames.size()) != total) {
    return Err(fmt::format(
        "testnet needs precisely {} hostnames (number of validators plus non-validators) if --hostname parameter "
        "is used",
        total));
  }
  if (f.nValidators < 0 || f.nNonValidators < 0) return Err("testnet needs non-negative node counts");
  // A starting address that is not IPv4 is refused before anything is written.
  if (f.startingIPAddress.size() && f.hostnames.size() < static_cast<size_t>(total)) {
    in_addr a{};
    if (::inet_pton(AF_INET, f.startingIPAddress.c_str(), &a) != 1) {
      return Err(fmt::format("{}: non ipv4 address", f.startingIPAddress));
    }
  }
  config::Config c = config::DefaultConfig();
  if (!f.configFile.empty()) {
    if (auto r = config::ReadConfigFile(f.configFile, c); !r) return r;
    if (auto r = c.ValidateBasic(); !r) return r;
  }
  if (auto r = testnetBody(f, c); !r) {
    std::error_code ec;
    fs::remove_all(f.outputDir, ec);
    return r;
  }
  std::fprintf(out, "Successfully initialized %d node directories\n", total);
  std::fflush(out);
  return {};
}

}  // namespace engine::cmd::commands
