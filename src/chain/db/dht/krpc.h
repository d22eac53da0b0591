// A node of the BitTorrent mainline DHT: the KRPC queries ping, find_node, get_peers and
// announce_peer, their answers and errors, bencoded over one UDP socket.
//
// Standard mode is an ordinary node that answers every query, stores announced peers and hands
// them out. Crawl mode dresses its id as a near neighbour of whatever it asks or is asked about,
// answers get_peers with a token and no nodes, does not answer find_node or announce_peer,
// stores no announced peer, reports every info-hash others look up or announce through the
// callbacks, and keeps cycling the nodes of its routing table.
//
// Threads: `Run` opens the socket and starts the node's own threads (PacketWorkerLimit packet
// workers, the reader, the main loop, the transaction dispatcher and the token and blacklist
// sweepers); `Stop` (or the destructor) ends and joins them all. A socket read failure ends
// them too, and `Failure` then gives the error. `GetPeers` may be called from any thread once
// `Run` succeeded. Callbacks run on packet workers, several at once, with no lock of the node
// held.
//
// A packet finds a free worker or is dropped. A worker that is free waits on the socket itself
// and handles the one datagram it reads, answering from the same thread; so under steady
// traffic a packet costs no hand-off between threads and no wake-up, and no packet ever waits
// behind another packet's handling. While every worker is busy, the reader takes what arrives
// and drops it with a log line. Received datagrams that no thread has taken yet wait in the
// socket's own receive buffer, which the kernel bounds.
//
// Everything a peer can make the node hold is bounded: packets in work (PacketWorkerLimit),
// queued queries and open transactions (kMaxQueued each), peers per info-hash (K), info-hashes
// (MaxPeerHashes), tokens (MaxTokens), the blacklist (BlackListMaxSize) and the routing table
// (MaxNodes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/dht/bencode.h"
#include "chain/db/dht/containers.h"
#include "chain/db/dht/routing.h"
#include "engine/libs/log/logger.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace chain::db::dht {

inline constexpr int StandardMode = 0;
inline constexpr int CrawlMode = 1;

struct Config {
  int K = 0;
  int KBucketSize = 0;
  std::string Network;  // "udp", "udp4" or "udp6"
  std::string Address;  // host:port to listen on; port 0 picks one
  std::vector<std::string> PrimeNodes;  // bootstrap host:port texts; none built in
  Clock::duration KBucketExpiredAfter{};
  Clock::duration CheckKBucketPeriod{};  // zero or less: no maintenance tick
  Clock::duration TokenExpiredAfter{};
  uint64_t MaxTransactionCursor = 0;  // must be positive
  int MaxNodes = 0;
  std::function<void(const std::string& infoHash, const std::string& ip, int port)> OnGetPeers;
  std::function<void(const std::string& infoHash, const Peer& peer)> OnGetPeersResponse;
  std::function<void(const std::string& infoHash, const std::string& ip, int port)> OnAnnouncePeer;
  std::vector<std::string> BlockedIPs;
  int BlackListMaxSize = 0;
  Clock::duration BlackListExpiredAfter{};
  int Mode = StandardMode;
  int Try = 0;
  // Must be positive. Received datagrams wait in the socket's receive buffer until a free
  // worker reads them, not in a queue of the node, so this bounds nothing further.
  int PacketJobLimit = 0;
  // The packet workers: at most this many packets are handled at once; one that arrives
  // while all are busy is dropped.
  int PacketWorkerLimit = 0;
  int RefreshNodeNum = 0;
  // How long one send of a query waits for its answer.
  Clock::duration QueryTimeout = std::chrono::seconds(15);
  int MaxTokens = 0;
  int MaxPeerHashes = 0;
  // The node's own 20-byte id; empty means a random one.
  std::string ID;
  // Where the node logs; null means the chain's index log.
  engine::libs::log::LoggerPtr Logger;
};

inline constexpr size_t kMaxQueued = 1024;
inline constexpr size_t kMaxDatagram = 8192;

extern const platform::Error ErrNotReady;
extern const platform::Error ErrOnGetPeersResponseNotSet;

// `ParseKey` type names: "string", "int", "list", "map". Errors "lack of key" and
// "invalid key type"; another type name raises Panic("invalid type").
platform::Result<void> ParseKey(const Dict& d, const std::string& key, const std::string& type);
platform::Result<void> ParseKeys(const Dict& d,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);
platform::Result<Dict> parseMessage(const Value& v);
// The same checks; the dictionary is moved out of `v` instead of copied.
platform::Result<Dict> parseMessage(Value&& v);

class DHT {
 public:
  // Checks the settings and builds the node; nothing is opened or started.
  static platform::Result<std::unique_ptr<DHT>> New(Config cfg);
  ~DHT();
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Opens the socket, starts the threads, asks the prime nodes and marks the node ready.
  platform::Result<void> Run();
  void Stop();
  // The read failure that ended the node, if one did.
  std::optional<platform::Error> Failure() const;

  platform::Result<void> GetPeers(const std::string& infoHash);
  bool IsStandardMode() const { return cfg_.Mode == StandardMode; }
  bool IsCrawlMode() const { return cfg_.Mode == CrawlMode; }
  bool Ready() const { return ready_.load(); }

  const std::string& ID() const { return self_.id->RawString(); }
  UdpAddr LocalAddr() const { return self_.addr; }
  routingTable& RoutingTable() { return *routingTable_; }
  peersManager& Peers() { return *peersManager_; }
  blackList& BlackList() { return *blackList_; }
  // The socket's descriptor (-1 before Run); for diagnostics.
  int socketHandle() const { return fd_.load(); }
  // Transactions in progress.
  size_t TransactionCount() const;
  // The next transaction id: the cursor advanced modulo MaxTransactionCursor, as its
  // big-endian bytes without leading zeros.
  std::string genTransID();

 private:
  struct transaction {
    std::string id;
    std::string indexKey;
    NodePtr node;
    std::string type;
    Dict data;
    std::string raw;
    int sent = 0;
    bool answered = false;
    Clock::time_point deadline;
  };
  struct token {
    std::string data;
    Clock::time_point createTime;
  };

  explicit DHT(Config cfg);

  std::string id(const std::string& target) const;
  void sendQuery(const NodePtr& n, const std::string& type, Dict args);
  void findNode(const NodePtr& n, const std::string& target);
  void getPeers(const NodePtr& n, const std::string& infoHash);
  platform::Result<void> send(const UdpAddr& to, const Dict& msg);
  void join();

  void readLoop();
  void mainLoop();
  void workerLoop();
  bool readFailed(int err);
  void dispatchLoop();
  void finish(const std::shared_ptr<transaction>& t);
  std::shared_ptr<transaction> filterOne(const std::string& tid, const UdpAddr& from);
  void signal(const std::shared_ptr<transaction>& t);

  void handlePacket(std::string_view data, const UdpAddr& from);
  void handleRequest(const UdpAddr& from, const Dict& msg);
  void handleResponse(const UdpAddr& from, const Dict& msg);
  void handleError(const UdpAddr& from, const Dict& msg);
  platform::Result<void> findOn(const Dict& r, const std::string& target, const std::string& type);
  void sendError(const UdpAddr& to, const Dict& msg, const std::string& text);
  void sendResponse(const UdpAddr& to, const Dict& msg, Dict r);
  void drop(const UdpAddr& from, const std::string& why);

  std::string issueToken(const std::string& ip);
  bool checkToken(const std::string& ip, const std::string& tok);
  void sweepTokens();
  void fail(platform::Error e);

  Config cfg_;
  engine::libs::log::LoggerPtr log_;
  node self_;
  std::unique_ptr<blackList> blackList_;
  std::unique_ptr<routingTable> routingTable_;
  std::unique_ptr<peersManager> peersManager_;
  syncedMap<std::string, token> tokens_;

  std::atomic<int> fd_{-1};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  std::condition_variable mainCv_;    // the main loop: its tick or the stop
  std::condition_variable readerCv_;  // the reader: every worker busy, or the stop
  // Workers handling a packet. Only PacketWorkerLimit workers exist, so it never goes beyond;
  // a worker that makes it reach the limit tells the reader under mu_.
  std::atomic<int> busy_{0};
  std::optional<platform::Error> failure_;  // guarded by mu_

  // Transactions: one lock for the cursor, the query queue and the open transactions.
  mutable std::mutex tmu_;
  std::condition_variable tcv_;
  uint64_t cursor_ = 0;                                            // guarded by tmu_
  std::deque<std::shared_ptr<transaction>> queryChan_;             // guarded by tmu_
  std::map<std::string, std::shared_ptr<transaction>> transactions_;  // guarded by tmu_
  std::map<std::string, std::shared_ptr<transaction>> index_;         // guarded by tmu_: queued or open

  platform::concurrency::ThreadGroup threads_;
  std::unique_ptr<periodicTask> tokenSweeper_;
};

}  // namespace chain::db::dht
