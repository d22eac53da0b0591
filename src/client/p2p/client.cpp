#include "client/p2p/client.h"

#include <netdb.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/concurrency/thread.h"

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

// What a fetch and its owner share; it outlives both, so a late Cancel is harmless.
struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;  // guarded by mu
  bool stop = false;  // guarded by mu
};

struct FetchState final : MetadataFetch {
  std::shared_ptr<Hub> hub;
  bool cancelled = false;  // guarded by hub->mu
  lt::torrent_handle handle;
  std::string info_hash;
  std::chrono::steady_clock::time_point deadline;
  bool drop = true;  // the fetch added the torrent and drops it at its end
  FetchDone done;

  void Cancel() override {
    {
      std::lock_guard l(hub->mu);
      cancelled = true;
      hub->wake = true;
    }
    hub->cv.notify_all();
  }
};

// The meta-information record of a torrent whose info dictionary is known: the info
// dictionary's own bytes and the trackers it was added with.
platform::Bytes RecordOf(const lt::torrent_info& ti) {
  lt::entry record(lt::entry::dictionary_t);
  auto trackers = ti.trackers();
  if (!trackers.empty()) {
    record["announce"] = trackers.front().url;
    lt::entry::list_type tiers;
    for (const auto& t : trackers) {
      if (tiers.empty() || int(tiers.size()) <= t.tier) tiers.emplace_back(lt::entry::list_t);
      tiers.back().list().emplace_back(t.url);
    }
    record["announce-list"] = std::move(tiers);
  }
  lt::span<const char> info = ti.info_section();
  record["info"] = lt::entry(lt::entry::preformatted_type(info.begin(), info.end()));
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), record);
  return platform::Bytes(buf.begin(), buf.end());
}

std::optional<lt::tcp::endpoint> Endpoint(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = host_port.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text = host_port.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(port_text);
  if (port == 0 || port > 65535) return std::nullopt;
  lt::error_code ec;
  lt::address a = lt::make_address(host, ec);
  if (!ec) return lt::tcp::endpoint(a, uint16_t(port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<lt::tcp::endpoint> out;
  for (addrinfo* r = res; r != nullptr && !out; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(r->ai_addr);
      out = lt::tcp::endpoint(lt::address_v4(ntohl(in->sin_addr.s_addr)), uint16_t(port));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// The fetch thread: it looks at every running fetch when one is added or cancelled and every
// 100 ms otherwise (the engine's status is asked, not its alerts, which other users of the
// session may be reading).
class Fetcher {
 public:
  explicit Fetcher(lt::session& s)
      : session_(s), hub_(std::make_shared<Hub>()), thread_("bt-metadata", [this] { Run(); }) {}
  ~Fetcher() {
    {
      std::lock_guard l(hub_->mu);
      hub_->stop = true;
    }
    hub_->cv.notify_all();
    thread_.Join();
  }

  const std::shared_ptr<Hub>& GetHub() const { return hub_; }

  void Add(std::shared_ptr<FetchState> f) {
    {
      std::lock_guard l(hub_->mu);
      fetches_.push_back(std::move(f));
      hub_->wake = true;
    }
    hub_->cv.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<FetchState>> snapshot;
      bool stopping = false;
      {
        std::unique_lock l(hub_->mu);
        hub_->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return hub_->wake || hub_->stop; });
        hub_->wake = false;
        stopping = hub_->stop;
        snapshot.assign(fetches_.begin(), fetches_.end());
      }
      for (auto& f : snapshot) {
        std::optional<platform::Result<platform::Bytes>> outcome;
        bool cancelled;
        {
          std::lock_guard l(hub_->mu);
          cancelled = f->cancelled;
        }
        if (cancelled || stopping) {
          outcome = Err("context canceled");
        } else if (!f->handle.is_valid()) {
          outcome = Err("torrent " + f->info_hash + " was removed");
        } else {
          lt::torrent_status st = f->handle.status({});
          std::shared_ptr<const lt::torrent_info> ti = st.has_metadata ? f->handle.torrent_file() : nullptr;
          if (ti && ti->is_valid()) {
            outcome = RecordOf(*ti);
          } else if (std::chrono::steady_clock::now() >= f->deadline) {
            outcome = Err("context deadline exceeded");
          }
        }
        if (!outcome) continue;
        {
          std::lock_guard l(hub_->mu);
          fetches_.remove(f);
        }
        if (f->done) f->done(f->info_hash, std::move(*outcome));
        if (f->drop && f->handle.is_valid()) session_.remove_torrent(f->handle);
      }
      if (stopping) return;
    }
  }

  lt::session& session_;
  std::shared_ptr<Hub> hub_;
  std::list<std::shared_ptr<FetchState>> fetches_;  // guarded by hub_->mu
  platform::concurrency::Thread thread_;
};

Client::Client(std::unique_ptr<lt::session> s)
    : session_(std::move(s)), fetcher_(std::make_unique<Fetcher>(*session_)) {}
Client::~Client() { fetcher_.reset(); }

Result<std::shared_ptr<MetadataFetch>> Client::FetchMetadata(const std::string& magnet,
                                                             const std::vector<std::string>& peers,
                                                             std::chrono::milliseconds timeout, FetchDone done) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(magnet, ec);
  if (ec) return Err("magnet link: " + ec.message());
  auto f = std::make_shared<FetchState>();
  f->hub = fetcher_->GetHub();
  // Rows and callers name a torrent by its SHA-1 info-hash; a link that also carries the
  // SHA-256 hash of a hybrid torrent is still reported under the SHA-1 one.
  f->info_hash = HashText(p.info_hashes.has_v1() ? p.info_hashes.v1 : p.info_hashes.get_best());
  f->deadline = std::chrono::steady_clock::now() + timeout;
  f->done = std::move(done);
  lt::torrent_handle existing = session_->find_torrent(p.info_hashes.get_best());
  if (existing.is_valid()) {
    // A download of the same torrent: its meta-information is read, the torrent stays.
    f->handle = existing;
    f->drop = false;
  } else {
    // Only the meta-information is wanted: nothing is downloaded or written.
    p.flags |= lt::torrent_flags::upload_mode;
    p.flags &= ~lt::torrent_flags::paused;
    std::error_code fec;
    p.save_path = (std::filesystem::temp_directory_path(fec) / "zuln-metadata").string();
    f->handle = session_->add_torrent(std::move(p), ec);
    if (ec) return Err("add torrent: " + ec.message());
  }
  for (const auto& peer : peers) {
    if (auto ep = Endpoint(peer)) f->handle.connect_peer(*ep);
  }
  fetcher_->Add(f);
  return std::shared_ptr<MetadataFetch>(f);
}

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
