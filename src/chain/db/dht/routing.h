// The DHT's picture of the network: 160-bit ids held as bit maps, node and peer records with
// their compact wire forms (6-byte peer info, 26-byte node info), the peer store per info-hash
// and the routing table, a binary tree of k-buckets that splits every full bucket a new id
// reaches until the table holds `maxNodes` nodes, with the nearest-neighbour search by XOR
// distance and the refresh of stale buckets.
//
// The routing table's lock is held for writing for a whole insertion of a new node (splits
// included) and for reading by the look-ups and by the refresh of a node it already holds;
// buckets, tree nodes and containers have locks of their own. All
// public members may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "chain/db/dht/containers.h"
#include "platform/error.h"

namespace chain::db::dht {

// A bit string; bit 0 is the most significant bit of the first byte. A bad index or a size
// mismatch is a programming error and raises platform::Panic.
class bitmap {
 public:
  int Size = 0;

  int Bit(int i) const;
  void Set(int i);
  void Unset(int i);
  int Compare(const bitmap& other, int prefixLen) const;
  bitmap Xor(const bitmap& other) const;
  std::string String() const;
  const std::string& RawString() const { return data; }
  bool operator==(const bitmap&) const = default;

 private:
  friend bitmap newBitmap(int size);
  friend bitmap newBitmapFrom(const bitmap& other, int size);
  friend bitmap newBitmapFromString(std::string_view s);
  std::string data;
};

bitmap newBitmap(int size);
bitmap newBitmapFrom(const bitmap& other, int size);
bitmap newBitmapFromString(std::string_view s);
inline bitmap newBitmapFromBytes(std::string_view b) { return newBitmapFromString(b); }

using UdpAddr = boost::asio::ip::udp::endpoint;

// The big-endian bytes of `v` without leading zero bytes; 0 is the single byte 0.
std::string int2bytes(uint64_t v);
std::string genAddress(const std::string& ip, int port);
std::string ipText(const boost::asio::ip::address& ip);
std::string addrText(const UdpAddr& a);
// Four bytes for an IPv4 address (also in the IPv4-mapped form), else all sixteen, then the
// port in two bytes.
platform::Result<std::string> encodeCompactIPPortInfo(const boost::asio::ip::address& ip,
                                                      int64_t port);
// Resolves "host:port" as a UDP address on `network` ("udp", "udp4" or "udp6").
platform::Result<UdpAddr> resolveUDPAddr(std::string_view network, std::string_view address);

struct node {
  std::optional<bitmap> id;  // none for an address whose id is not known yet
  UdpAddr addr;

  std::string CompactIPPortInfo() const;
  std::string CompactNodeInfo() const;
  std::string AddrText() const { return addrText(addr); }
};
using NodePtr = std::shared_ptr<node>;

platform::Result<NodePtr> newNode(std::string_view id, std::string_view network,
                                  std::string_view address);
// The node `newNode(id, network, addrText(from))` gives, without going through the resolver for
// the usual IPv4 sender: the handlers make one for every query and answer they take.
platform::Result<NodePtr> newNode(std::string_view id, std::string_view network, const UdpAddr& from);
platform::Result<NodePtr> newNodeFromCompactInfo(std::string_view info, std::string_view network);

struct Peer {
  boost::asio::ip::address IP;
  int Port = 0;
  std::string token;
  std::string CompactIPPortInfo() const;
};
Peer newPeer(boost::asio::ip::address ip, int port, std::string token);
platform::Result<Peer> newPeerFromCompactIPPortInfo(std::string_view info, std::string token);

// The peers seen per info-hash, at most `k` per hash (oldest dropped first) and at most
// `maxHashes` info-hashes: a hash beyond that is not stored, so no peer can make it grow
// without end.
class peersManager {
 public:
  peersManager(size_t k, size_t maxHashes);
  void Insert(const std::string& infoHash, const Peer& peer);
  // The newest `size` peers, oldest first.
  std::vector<Peer> GetPeers(const std::string& infoHash, size_t size) const;
  size_t Hashes() const { return table_.Len(); }

 private:
  std::mutex mu_;
  syncedMap<std::string, std::shared_ptr<keyedDeque<std::string, Peer>>> table_;
  size_t k_;
  size_t maxHashes_;
};

class kbucket {
 public:
  explicit kbucket(bitmap prefix);
  bool Insert(const NodePtr& n);
  void Replace(const NodePtr& n);
  Clock::time_point LastChanged() const;
  void UpdateTimestamp();
  std::string RandomChildID() const;
  const bitmap& prefix() const { return prefix_; }
  keyedDeque<std::string, NodePtr>& nodes() { return nodes_; }

 private:
  mutable spinMutex mu_;
  keyedDeque<std::string, NodePtr> nodes_;
  Clock::time_point lastChanged_;  // guarded by mu_
  bitmap prefix_;
};
using KBucketPtr = std::shared_ptr<kbucket>;

class routingTableNode {
 public:
  explicit routingTableNode(KBucketPtr bucket) : bucket_(std::move(bucket)) {}
  std::shared_ptr<routingTableNode> Child(int index) const;
  void SetChild(int index, std::shared_ptr<routingTableNode> c);
  KBucketPtr KBucket() const;
  void SetKBucket(KBucketPtr b);
  void Split();

 private:
  mutable spinMutex mu_;
  std::array<std::shared_ptr<routingTableNode>, 2> children_;  // guarded by mu_
  KBucketPtr bucket_;                                          // guarded by mu_
};

// What the routing table needs from the node that owns it.
struct routingTableOwner {
  blackList* blacklist = nullptr;
  size_t maxNodes = 0;
  bool crawlMode = false;
  size_t refreshNodeNum = 0;
  Clock::duration kbucketExpiredAfter{};
  // Sends find_node for `target` to the node (used by Fresh).
  std::function<void(const NodePtr&, const std::string& target)> findNode;
};

class routingTable {
 public:
  routingTable(size_t k, routingTableOwner owner);

  bool Insert(const NodePtr& n);
  std::vector<NodePtr> GetNeighbors(const bitmap& id, size_t size) const;
  std::vector<std::string> GetNeighborCompactInfos(const bitmap& id, size_t size) const;
  std::optional<std::pair<NodePtr, KBucketPtr>> GetNodeKBucktByID(const bitmap& id) const;
  std::optional<NodePtr> GetNodeByAddress(const std::string& address) const;
  void Remove(const bitmap& id);
  void RemoveByAddr(const std::string& address);
  size_t Len() const;
  void Fresh();
  // The bucket prefixes, least recently changed first.
  std::vector<std::string> BucketPrefixes() const;

 private:
  mutable spinSharedMutex mu_;
  size_t k_;
  routingTableOwner owner_;
  std::shared_ptr<routingTableNode> root_;
  syncedMap<std::string, NodePtr> cachedNodes_;
  keyedDeque<std::string, KBucketPtr> cachedKBuckets_;
  syncedList<NodePtr> clearQueue_;
};

// At most `k` of `nodes` nearest to `id`, nearest first.
std::vector<NodePtr> getTopK(const std::vector<NodePtr>& nodes, const bitmap& id, size_t k);

}  // namespace chain::db::dht
