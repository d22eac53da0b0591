// The BitTorrent client: one engine session for the whole process, created at start.
//
// The session takes TCP and uTP peers and runs its DHT on one port (42069 by default), seeds
// what it has, and maps its port on the router through UPnP and NAT-PMP unless told not to. The
// DHT's bootstrap routers belong to the deployed network and come from the settings (none by
// default). The local API adds torrents to it (a magnet link or the bytes of a meta-info file)
// and drops them. Torrents are named by their info-hash as 40 lower-case hexadecimal digits.
//
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace libtorrent {
struct session;
}

namespace client::p2p {

class Fetcher;

// One running fetch of a magnet link's meta-information.
class MetadataFetch {
 public:
  // Ends the fetch; its callback reports "context canceled". Safe from any thread, any number
  // of times, also from inside another fetch's callback.
  virtual void Cancel() = 0;
  virtual ~MetadataFetch() = default;
};

// Called once on the client's fetch thread when a fetch ends: the torrent's SHA-1 info-hash (40
// lower-case hexadecimal digits) and the whole meta-information record in bencode, or the
// reason it ended ("context deadline exceeded", "context canceled", or an engine failure).
using FetchDone = std::function<void(const std::string& info_hash, platform::Result<platform::Bytes> meta_info)>;

struct ClientSettings {
  std::string listen_host = "0.0.0.0";
  uint16_t port = 42069;  // 0 picks a free one
  bool port_mapping = true;  // UPnP and NAT-PMP
  // DHT bootstrap routers, "host:port" joined with ",".
  std::string dht_routers;
  // How long creation waits for the listen sockets to open or fail.
  std::chrono::milliseconds listen_wait{std::chrono::seconds(30)};
};

class Client {
 public:
  // Starts the session; fails when it cannot listen for TCP peers on the port.
  static platform::Result<std::unique_ptr<Client>> Create(const ClientSettings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds the torrent of a magnet link, saving into `save_path`; answers its info-hash.
  platform::Result<std::string> AddMagnet(const std::string& uri, const std::string& save_path);
  // Adds the torrent of a bencoded meta-info file, saving into `save_path`; answers its info-hash.
  platform::Result<std::string> AddTorrent(const platform::Bytes& meta_info, const std::string& save_path);
  // Drops a torrent; its downloaded files stay. An unknown hash is an error.
  platform::Result<void> Drop(const std::string& info_hash);
  bool Has(const std::string& info_hash) const;
  // The TCP port the session listens on.
  uint16_t ListenPort() const;

  // Adds a magnet link for its meta-information only (nothing is downloaded), offers it the
  // peer endpoints ("host:port"; entries that do not resolve are skipped) and waits on the
  // client's fetch thread until the info dictionary arrives, `timeout` passes or the fetch is
  // cancelled; then `done` runs and the torrent is dropped, unless the session held it before
  // the fetch began. A link the engine refuses is the error and `done` never runs.
  platform::Result<std::shared_ptr<MetadataFetch>> FetchMetadata(const std::string& magnet,
                                                                 const std::vector<std::string>& peers,
                                                                 std::chrono::milliseconds timeout, FetchDone done);

  // ---- downloads that survive a stop (the torrent worker's) ----
  struct Progress {
    int64_t done = 0;    // bytes of the wanted files verified so far
    int64_t wanted = 0;  // bytes of the wanted files
    int64_t rate = 0;    // payload bytes per second received
    bool finished = false;
    std::string error;  // the torrent's error, "" when none
  };
  // Adds the torrent of a bencoded meta-info file into `save_path` with its root (the single
  // file, or the top folder) named `root_name`. When `resume_file` holds resume data for this
  // torrent the download continues from it; a missing or unreadable file means the files on
  // disk are checked instead, so nothing downloaded is lost either way. A torrent already in the
  // session is an error.
  platform::Result<std::string> AddResumable(const platform::Bytes& meta_info, const std::string& save_path,
                                             const std::string& root_name, const std::string& resume_file);
  platform::Result<Progress> TorrentProgress(const std::string& info_hash) const;
  // Pauses the torrent and writes its resume data to `resume_file` (a temporary file renamed
  // into place) within `limit`. The torrent stays in the session; `Drop` removes it.
  platform::Result<void> PauseAndSaveResume(const std::string& info_hash, const std::string& resume_file,
                                            std::chrono::milliseconds limit);
  // Tells the torrent about a peer ("host", port); for tests and for peers learnt elsewhere.
  platform::Result<void> ConnectPeer(const std::string& info_hash, const std::string& host, uint16_t port);

 private:
  explicit Client(std::unique_ptr<libtorrent::session> s);
  std::unique_ptr<libtorrent::session> session_;
  // One resume-data save at a time: its alert is read from the session's queue.
  std::mutex resumeMu_;
  // Declared last: its thread ends before the session goes.
  std::unique_ptr<Fetcher> fetcher_;
};

// `Create`, or the end of the process: the failure is printed as one line to standard error
// and the process exits with status 1. For the program's start.
std::unique_ptr<Client> MustCreate(const ClientSettings& settings);

}  // namespace client::p2p
