#include "client/main/startup.h"

#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/gotext/duration.h"

namespace client::main {

namespace {

platform::Result<void> ReadPort(const toml::table& t, std::string_view key, uint16_t& out) {
  auto node = t["ports"][key];
  if (!node) return {};
  auto v = node.value<int64_t>();
  if (!v || *v < 0 || *v > 65535) return platform::Err(fmt::format("zuln.toml: ports.{} must be a port number", key));
  out = static_cast<uint16_t>(*v);
  return {};
}

// `[ports] prometheus`: a port number (on loopback) or an address text "host:port"; an empty
// host ("":26658") is every interface, as the engine reads it.
platform::Result<void> ReadPrometheus(const toml::table& t, uint16_t& port, std::string& addr) {
  auto node = t["ports"]["prometheus"];
  if (!node) return {};
  if (auto text = node.value<std::string>()) {
    const size_t colon = text->rfind(':');
    const std::string digits = colon == std::string::npos ? std::string() : text->substr(colon + 1);
    const bool numeric = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric || std::stoul(digits) > 65535) {
      return platform::Err("zuln.toml: ports.prometheus must be a port number or an address \"host:port\"");
    }
    port = static_cast<uint16_t>(std::stoul(digits));
    addr = *text;
    return {};
  }
  if (auto r = ReadPort(t, "prometheus", port); !r) return r;
  addr = "127.0.0.1:" + std::to_string(port);
  return {};
}

platform::Result<void> ReadDuration(const toml::table& t, std::string_view key, std::chrono::milliseconds& out,
                                    std::string_view table = "consensus") {
  auto node = t[table][key];
  if (!node) return {};
  auto s = node.value<std::string>();
  if (!s) return platform::Err(fmt::format("zuln.toml: {}.{} must be a duration text such as \"1s\"", table, key));
  auto ns = platform::gotext::ParseDuration(*s);
  if (!ns || *ns < 0) {
    return platform::Err(fmt::format("zuln.toml: {}.{}: {}", table, key, ns ? "negative duration" : ns.error().Text()));
  }
  out = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
  return {};
}

}  // namespace

platform::Result<StartSettings> LoadStartSettings(const std::string& path) {
  StartSettings s;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return s;
  toml::table t;
  try {
    t = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return platform::Err(fmt::format("zuln.toml: {}", e.description()));
  }
  for (auto [key, ptr] : std::initializer_list<std::pair<std::string_view, uint16_t*>>{
           {"api", &s.api_port},
           {"gateway", &s.gateway_port},
           {"ipfs_api", &s.ipfs_api_port},
           {"ipfs_swarm", &s.ipfs_swarm_port},
           {"probe", &s.probe_port},
           {"rpc", &s.rpc_port},
           {"rest", &s.rest_port},
           {"p2p", &s.p2p_port},
           {"debug", &s.debug_port},
           {"bittorrent", &s.bt_port}}) {
    if (auto r = ReadPort(t, key, *ptr); !r) return std::unexpected(r.error());
  }
  if (auto r = ReadPrometheus(t, s.prometheus_port, s.prometheus_addr); !r) return std::unexpected(r.error());
  for (auto [key, ptr] : std::initializer_list<std::pair<std::string_view, std::chrono::milliseconds*>>{
           {"timeout_propose", &s.timeout_propose},
           {"timeout_prevote", &s.timeout_prevote},
           {"timeout_precommit", &s.timeout_precommit},
           {"timeout_commit", &s.timeout_commit}}) {
    if (auto r = ReadDuration(t, key, *ptr); !r) return std::unexpected(r.error());
  }
  if (t["local_network"]["complain_period"]) {
    std::chrono::milliseconds period{0};
    if (auto r = ReadDuration(t, "complain_period", period, "local_network"); !r) return std::unexpected(r.error());
    if (period < std::chrono::seconds(1) || period % std::chrono::seconds(1) != std::chrono::milliseconds(0)) {
      return platform::Err("zuln.toml: local_network.complain_period must be whole seconds, at least \"1s\"");
    }
    s.complain_period = std::chrono::duration_cast<std::chrono::seconds>(period);
  }
  if (auto node = t["consensus"]["create_empty_blocks"]) {
    auto b = node.value<bool>();
    if (!b) return platform::Err("zuln.toml: consensus.create_empty_blocks must be true or false");
    s.create_empty_blocks = *b;
  }
  for (auto [key, ptr] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"repo_path", &s.repo_path}, {"seed", &s.ipfs_seed}}) {
    if (auto node = t["ipfs"][key]) {
      auto v = node.value<std::string>();
      if (!v) return platform::Err(fmt::format("zuln.toml: ipfs.{} must be a text", key));
      *ptr = *v;
    }
  }
  if (auto node = t["bittorrent"]["port_mapping"]) {
    auto b = node.value<bool>();
    if (!b) return platform::Err("zuln.toml: bittorrent.port_mapping must be true or false");
    s.bt_port_mapping = *b;
  }
  for (auto [table, key, ptr] : std::initializer_list<std::tuple<std::string_view, std::string_view, std::string*>>{
           {"bittorrent", "dht_routers", &s.bt_dht_routers},
           {"bittorrent", "lan_peer", &s.bt_lan_peer},
           {"bittorrent", "seed_peer", &s.bt_seed_peer},
           {"network", "seed", &s.network_seed},
           {"player", "path", &s.player_path},
           {"player", "id", &s.player_id}}) {
    if (auto node = t[table][key]) {
      auto v = node.value<std::string>();
      if (!v) return platform::Err(fmt::format("zuln.toml: {}.{} must be a text", table, key));
      *ptr = *v;
    }
  }
  if (auto node = t["p2p"]["persistent_peers"]) {
    auto v = node.value<std::string>();
    if (!v) return platform::Err("zuln.toml: p2p.persistent_peers must be a text of comma-separated id@host:port");
    s.persistent_peers = *v;
  }
  if (auto node = t["p2p"]["addr_book_strict"]) {
    auto b = node.value<bool>();
    if (!b) return platform::Err("zuln.toml: p2p.addr_book_strict must be true or false");
    s.addr_book_strict = *b;
  }
  if (auto node = t["api"]["frontend_origins"]) {
    const auto* list = node.as_array();
    std::vector<std::string> entries;
    bool texts = list != nullptr;
    if (list) {
      for (const auto& e : *list) {
        auto v = e.value<std::string>();
        if (!v) texts = false;
        else entries.push_back(*v);
      }
    }
    if (!texts) {
      return platform::Err("zuln.toml: api.frontend_origins must be a list of origins such as [\"file://\", \"http://127.0.0.1:3000\"]");
    }
    auto origins = platform::http::FrontendOrigins::Parse(entries);
    if (!origins) return platform::Err("zuln.toml: api.frontend_origins: " + origins.error().Text());
    s.frontend_origins = std::move(*origins);
  }
  if (s.repo_path.empty()) return platform::Err("zuln.toml: ipfs.repo_path must not be empty");
  if (s.player_path.empty()) return platform::Err("zuln.toml: player.path must not be empty");
  if (s.player_id.empty()) return platform::Err("zuln.toml: player.id must not be empty");
  return s;
}

platform::Result<std::string> LoadSeeds(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::string();
  std::ifstream in(path);
  if (!in) return platform::Err(fmt::format("cannot read the seed file {}", path));
  std::string line, out;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    auto e = line.find_last_not_of(" \t\r");
    if (!out.empty()) out += ",";
    out += line.substr(b, e - b + 1);
  }
  if (in.bad()) return platform::Err(fmt::format("cannot read the seed file {}", path));
  return out;
}

platform::Result<void> CheckPorts(const std::vector<uint16_t>& ports) {
  for (uint16_t port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
      // As the servers themselves bind: a port whose last connections linger in TIME_WAIT is free.
      int one = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!ok) return platform::Err(fmt::format("端口{}已被占用", port));
  }
  return {};
}

}  // namespace client::main
