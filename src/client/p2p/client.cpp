#include "client/p2p/client.h"

#include <cstdio>
#include <cstdlib>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <sstream>

namespace client::p2p {

namespace lt = libtorrent;
using platform::Err;
using platform::Result;

namespace {

std::string HashText(const lt::sha1_hash& h) {
  std::ostringstream out;
  out << h;  // lower-case hexadecimal
  return out.str();
}

Result<lt::sha1_hash> ParseHash(const std::string& text) {
  if (text.size() != 40) return Err("info-hash " + text + " is not 40 hexadecimal digits");
  lt::sha1_hash h;
  for (size_t i = 0; i < 20; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Err("info-hash " + text + " is not 40 hexadecimal digits");
    h[int(i)] = static_cast<char>((hi << 4) | lo);
  }
  return h;
}

Result<std::string> AddParams(lt::session& s, lt::add_torrent_params p, const std::string& save_path) {
  p.save_path = save_path;
  lt::error_code ec;
  lt::torrent_handle h = s.add_torrent(std::move(p), ec);
  if (ec) return Err("add torrent: " + ec.message());
  return HashText(h.info_hashes().get_best());
}

}  // namespace

Client::Client(std::unique_ptr<lt::session> s) : session_(std::move(s)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(const ClientSettings& settings) {
  lt::settings_pack pack;
  std::string host = settings.listen_host.find(':') != std::string::npos ? "[" + settings.listen_host + "]"
                                                                          : settings.listen_host;
  pack.set_str(lt::settings_pack::listen_interfaces, host + ":" + std::to_string(settings.port));
  // The port is the one peers and routers are told; never quietly take another.
  pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
  pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  pack.set_bool(lt::settings_pack::enable_dht, true);
  pack.set_bool(lt::settings_pack::enable_incoming_tcp, true);
  pack.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, true);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, true);
  pack.set_bool(lt::settings_pack::enable_upnp, settings.port_mapping);
  pack.set_bool(lt::settings_pack::enable_natpmp, settings.port_mapping);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, settings.dht_routers);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
  std::unique_ptr<lt::session> s;
  try {
    s = std::make_unique<lt::session>(lt::session_params(pack));
  } catch (const std::exception& e) {
    return Err(std::string("BitTorrent session: ") + e.what());
  }
  // The listen sockets open on the session's own thread; wait for the TCP one.
  auto deadline = std::chrono::steady_clock::now() + settings.listen_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    s->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    s->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
        if (ok->socket_type == lt::socket_type_t::tcp) return std::unique_ptr<Client>(new Client(std::move(s)));
      } else if (auto* bad = lt::alert_cast<lt::listen_failed_alert>(a)) {
        if (bad->socket_type == lt::socket_type_t::tcp) {
          return Err("BitTorrent client cannot listen on " + host + ":" + std::to_string(settings.port) + ": " +
                     bad->error.message());
        }
      }
    }
  }
  return Err("BitTorrent client: no listen socket opened on " + host + ":" + std::to_string(settings.port));
}

std::unique_ptr<Client> MustCreate(const ClientSettings& settings) {
  auto c = Client::Create(settings);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(*c);
}

Result<std::string> Client::AddMagnet(const std::string& uri, const std::string& save_path) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(uri, ec);
  if (ec) return Err("magnet link: " + ec.message());
  return AddParams(*session_, std::move(p), save_path);
}

Result<std::string> Client::AddTorrent(const platform::Bytes& meta_info, const std::string& save_path) {
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(
      lt::span<const char>(reinterpret_cast<const char*>(meta_info.data()), long(meta_info.size())), ec,
      lt::from_span);
  if (ec) return Err("torrent meta-info: " + ec.message());
  lt::add_torrent_params p;
  p.ti = std::move(ti);
  return AddParams(*session_, std::move(p), save_path);
}

Result<void> Client::Drop(const std::string& info_hash) {
  auto h = ParseHash(info_hash);
  if (!h) return Err(h.error());
  lt::torrent_handle t = session_->find_torrent(*h);
  if (!t.is_valid()) return Err("torrent " + info_hash + " not found");
  session_->remove_torrent(t);
  return {};
}

bool Client::Has(const std::string& info_hash) const {
  auto h = ParseHash(info_hash);
  return h && session_->find_torrent(*h).is_valid();
}

uint16_t Client::ListenPort() const { return session_->listen_port(); }

}  // namespace client::p2p
