#include "ipfs/config/profile.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ipfs::config {

const std::vector<std::string>& defaultServerFilters() {
  static const auto* filters = new std::vector<std::string>{
      "/ip4/10.0.0.0/ipcidr/8",      "/ip4/100.64.0.0/ipcidr/10",  "/ip4/169.254.0.0/ipcidr/16",
      "/ip4/172.16.0.0/ipcidr/12",   "/ip4/192.0.0.0/ipcidr/24",   "/ip4/192.0.0.0/ipcidr/29",
      "/ip4/192.0.0.8/ipcidr/32",    "/ip4/192.0.0.170/ipcidr/32", "/ip4/192.0.0.171/ipcidr/32",
      "/ip4/192.0.2.0/ipcidr/24",    "/ip4/192.168.0.0/ipcidr/16", "/ip4/198.18.0.0/ipcidr/15",
      "/ip4/198.51.100.0/ipcidr/24", "/ip4/203.0.113.0/ipcidr/24", "/ip4/240.0.0.0/ipcidr/4",
      "/ip6/100::/ipcidr/64",        "/ip6/2001:2::/ipcidr/48",    "/ip6/2001:db8::/ipcidr/32",
      "/ip6/fc00::/ipcidr/7",        "/ip6/fe80::/ipcidr/10",
  };
  return *filters;
}

std::vector<std::string> appendSingle(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  std::unordered_set<std::string> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list) {
      if (seen.insert(s).second) out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> deleteEntries(const std::vector<std::string>& a,
                                       const std::vector<std::string>& d) {
  // The order of the result is not part of the contract; a sorted set keeps it stable.
  std::set<std::string> keep(a.begin(), a.end());
  for (const auto& s : d) keep.erase(s);
  return {keep.begin(), keep.end()};
}

namespace {

std::vector<std::string> OrEmpty(const OptList& l) {
  return l.value_or(std::vector<std::string>{});
}

void DefaultAddresses(Addresses& a) {
  a.Swarm = std::vector<std::string>{"/ip4/0.0.0.0/udp/4001/quic"};
  a.Announce = std::vector<std::string>{};
  a.NoAnnounce = std::vector<std::string>{};
  a.API.v = {"/ip4/127.0.0.1/tcp/5001"};
  a.Gateway.v = {"/ip4/127.0.0.1/tcp/8080"};
}

// What the two datastore profiles say about converting an existing datastore.
constexpr const char* kConvertNote =
      "If you apply this profile after ipfs init, you will need\n"
      "to convert your datastore to the new configuration.\n"
      "You can do this using ipfs-ds-convert.\n"
      "\n"
      "For more on ipfs-ds-convert see\n"
      "$ ipfs-ds-convert --help\n"
      "and\n"
      "$ ipfs-ds-convert convert --help\n";

std::map<std::string, Profile> MakeProfiles() {
  std::map<std::string, Profile> p;
  p["server"] = {
      "Disables local host discovery, recommended when\n"
      "running IPFS on machines with public IPv4 addresses.",
      [](Config& c) -> Result<void> {
        c.Addresses.NoAnnounce = appendSingle(OrEmpty(c.Addresses.NoAnnounce), defaultServerFilters());
        c.Swarm.AddrFilters = appendSingle(OrEmpty(c.Swarm.AddrFilters), defaultServerFilters());
        c.Discovery.MDNS.Enabled = false;
        c.Swarm.DisableNatPortMap = true;
        return {};
      }};
  p["local-discovery"] = {
      "Sets default values to fields affected by the server\n"
      "profile, enables discovery in local networks.",
      [](Config& c) -> Result<void> {
        c.Addresses.NoAnnounce = deleteEntries(OrEmpty(c.Addresses.NoAnnounce), defaultServerFilters());
        c.Swarm.AddrFilters = deleteEntries(OrEmpty(c.Swarm.AddrFilters), defaultServerFilters());
        c.Discovery.MDNS.Enabled = true;
        c.Swarm.DisableNatPortMap = false;
        return {};
      }};
  p["test"] = {
      "Reduces external interference of IPFS daemon, this\n"
      "is useful when using the daemon in test environments.",
      [](Config& c) -> Result<void> {
        c.Addresses.API.v = {"/ip4/127.0.0.1/tcp/0"};
        c.Addresses.Gateway.v = {"/ip4/127.0.0.1/tcp/0"};
        c.Addresses.Swarm = std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"};
        c.Swarm.DisableNatPortMap = true;
        c.Bootstrap = std::vector<std::string>{};
        c.Discovery.MDNS.Enabled = false;
        return {};
      }};
  p["default-networking"] = {
      "Restores default network settings.\n"
      "Inverse profile of the test profile.",
      [](Config& c) -> Result<void> {
        DefaultAddresses(c.Addresses);
        auto peers = DefaultBootstrapPeers();
        if (!peers) return std::unexpected(peers.error());
        c.Bootstrap = appendSingle(OrEmpty(c.Bootstrap), BootstrapPeerStrings(*peers));
        c.Swarm.DisableNatPortMap = false;
        c.Discovery.MDNS.Enabled = true;
        return {};
      }};
  p["badgerds"] = {
      "Replaces default datastore configuration with experimental\n"
      "badger datastore.\n"
      "\n" +
          std::string(kConvertNote) +
          "\n"
      "WARNING: badger datastore is experimental.\n"
      "Make sure to backup your data frequently.",
      [](Config& c) -> Result<void> {
        c.Datastore.Spec.get() = {
            {"type", "measure"},
            {"prefix", "badger.datastore"},
            {"child",
             {{"type", "badgerds"}, {"path", "badgerds"}, {"syncWrites", false}, {"truncate", true}}}};
        return {};
      }};
  p["default-datastore"] = {
      "Restores default datastore configuration.\n"
      "\n" +
          std::string(kConvertNote),
      [](Config& c) -> Result<void> {
        c.Datastore.Spec = DefaultDatastoreConfig().Spec;
        return {};
      }};
  p["lowpower"] = {
      "Reduces daemon overhead on the system. May affect node\n"
      "functionality - performance of content discovery and data\n"
      "fetching may be degraded.\n",
      [](Config& c) -> Result<void> {
        c.Routing.Type = "dhtclient";
        c.Reprovider.Interval = "0";
        c.Swarm.ConnMgr.LowWater = 20;
        c.Swarm.ConnMgr.HighWater = 40;
        c.Swarm.ConnMgr.GracePeriod = "1m0s";
        return {};
      }};
  p["randomports"] = {"Use a random port number for swarm.", [](Config& c) -> Result<void> {
                        auto port = getAvailablePort();
                        if (!port) return std::unexpected(port.error());
                        c.Addresses.Swarm = std::vector<std::string>{
                            fmt::format("/ip4/0.0.0.0/tcp/{}", *port),
                            fmt::format("/ip6/::/tcp/{}", *port)};
                        return {};
                      }};
  return p;
}

}  // namespace

const std::map<std::string, Profile>& Profiles() {
  static const auto* profiles = new std::map<std::string, Profile>(MakeProfiles());
  return *profiles;
}

}  // namespace ipfs::config
