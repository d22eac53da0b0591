// The program's start-up settings and checks: the settings file `zuln.toml` of the working
// folder (every value has the program's default; a missing file means all defaults), the seed
// list of the chain (`.data/config/seeds`, empty by default), and the check that the program's
// ports are free.
//
// Called on the start-up thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http/loopback_guard.h"

namespace client::main {

struct StartSettings {
  // Ports, checked at start in this order: local API, gateway, IPFS API, the port that is only
  // probed, chain RPC, chain REST, metrics. The chain's peer port is not checked (the engine
  // reports it), nor the IPFS swarm's, which is a UDP port (the daemon reports it).
  uint16_t api_port = 8000;
  uint16_t gateway_port = 8080;
  uint16_t ipfs_api_port = 5001;
  // Nothing listens on it; it is a setting only so that programs started side by side (tests)
  // do not probe the same port at the same moment and see each other's probe as busy.
  uint16_t probe_port = 25565;
  uint16_t rpc_port = 26657;
  uint16_t rest_port = 1317;
  uint16_t prometheus_port = 26658;
  // The metrics listener's address: loopback unless the settings name another host, so that
  // other machines cannot read the node's figures by default.
  std::string prometheus_addr = "127.0.0.1:26658";
  uint16_t p2p_port = 26656;
  // The local API's diagnostics server (not checked at start: a busy port only loses the pages).
  uint16_t debug_port = 6060;
  // The IPFS swarm's UDP port, QUIC on every interface: where the network's peers dial.
  uint16_t ipfs_swarm_port = 4001;
  // The BitTorrent session's peer and DHT port (0: one the system picks); not in the start-up
  // check, since the session's own start fails on a busy port and ends the process.
  uint16_t bt_port = 42069;
  // UPnP and NAT-PMP mapping of that port, and the DHT's bootstrap routers ("host:port" joined
  // with ","; network data, none by default).
  bool bt_port_mapping = true;
  std::string bt_dht_routers;
  // The two peers every magnet fetch of the local API is offered, the LAN host and the network's
  // seed server, as "host:port" (an empty host offers none).
  std::string bt_lan_peer = ":9999";
  std::string bt_seed_peer = ":9999";
  // The network's built-in seed text (the setting "seed" on first start); none by default.
  std::string network_seed;

  // Consensus time-outs (the network's values unless a test shortens them).
  std::chrono::milliseconds timeout_propose{3000};
  std::chrono::milliseconds timeout_prevote{1000};
  std::chrono::milliseconds timeout_precommit{1000};
  std::chrono::milliseconds timeout_commit{20000};
  bool create_empty_blocks = true;
  // The complaint period that a local network made at a first start writes into its genesis;
  // 0: the network's 24 hours. Tests shorten it; once the genesis exists it no longer applies.
  std::chrono::seconds complain_period{0};

  // The chain engine's peer settings under their own names: peers dialled at start and kept
  // (comma-separated "id@host:port"), and whether the address book refuses private and local
  // addresses (on by default; a small network on a LAN turns it off to peer as a mesh).
  std::string persistent_peers;
  bool addr_book_strict = true;

  // The IPFS repository folder until the local database holds the `repo_path` setting.
  std::string repo_path = ".zuln";
  // The network's IPFS seed peer ("/p2p/" multiaddress); network data, none by default.
  std::string ipfs_seed;

  // `[api] frontend_origins`: the origins the front-end's requests carry (file:// and loopback
  // http(s) by default). "null" among them lets requests of sandboxed frames through.
  platform::http::FrontendOrigins frontend_origins;

  // The external player and the player id of its authorisation signature.
  std::string player_path = "util/player/vlc-3.0.8_New/vlc.exe";
  std::string player_id = "zuln-player";

  // The ports in the order they are checked.
  std::vector<uint16_t> CheckedPorts() const {
    return {api_port, gateway_port, ipfs_api_port, probe_port, rpc_port, rest_port, prometheus_port};
  }
};

// Reads `path` (TOML). A missing file gives the defaults; a file that does not parse, or holds a
// value of the wrong kind or range, is an error naming the key.
platform::Result<StartSettings> LoadStartSettings(const std::string& path);

// The chain's seed list: the file's peer addresses joined with ","; a missing file gives "".
platform::Result<std::string> LoadSeeds(const std::string& path);

// Opens and closes a TCP listener on every interface for each port in order; the first that
// cannot be opened gives "端口<port>已被占用".
platform::Result<void> CheckPorts(const std::vector<uint16_t>& ports);

}  // namespace client::main
