#include "chain/db/dht/routing.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/random.h"

namespace chain::db::dht {

using platform::Err;
using platform::Panic;
using platform::Result;
namespace ip = boost::asio::ip;

// ---- bitmap ----

bitmap newBitmap(int size) {
  bitmap b;
  b.Size = size;
  b.data.assign(size_t((size + 7) / 8), '\0');
  return b;
}

bitmap newBitmapFrom(const bitmap& other, int size) {
  bitmap b = newBitmap(size);
  int n = std::min(size, other.Size);
  for (int i = 0; i < n; ++i)
    if (other.Bit(i)) b.Set(i);
  return b;
}

bitmap newBitmapFromString(std::string_view s) {
  bitmap b;
  b.Size = int(s.size() * 8);
  b.data.assign(s);
  return b;
}

int bitmap::Bit(int i) const {
  if (i < 0 || i >= Size) throw Panic("index out of range");
  return (uint8_t(data[size_t(i / 8)]) >> (7 - i % 8)) & 1;
}

void bitmap::Set(int i) {
  if (i < 0 || i >= Size) throw Panic("index out of range");
  data[size_t(i / 8)] = char(uint8_t(data[size_t(i / 8)]) | (1 << (7 - i % 8)));
}

void bitmap::Unset(int i) {
  if (i < 0 || i >= Size) throw Panic("index out of range");
  data[size_t(i / 8)] = char(uint8_t(data[size_t(i / 8)]) & ~(1 << (7 - i % 8)));
}

int bitmap::Compare(const bitmap& other, int prefixLen) const {
  if (prefixLen > Size || prefixLen > other.Size) throw Panic("index out of range");
  size_t whole = size_t(prefixLen / 8);
  int c = std::memcmp(data.data(), other.data.data(), whole);
  if (c != 0) return c < 0 ? -1 : 1;
  for (int i = int(whole) * 8; i < prefixLen; ++i) {
    int a = Bit(i), b = other.Bit(i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

bitmap bitmap::Xor(const bitmap& other) const {
  if (Size != other.Size) throw Panic("size not the same");
  bitmap out = newBitmap(Size);
  size_t n = data.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, data.data() + i, 8);
    std::memcpy(&b, other.data.data() + i, 8);
    a ^= b;
    std::memcpy(out.data.data() + i, &a, 8);
  }
  for (; i < n; ++i) out.data[i] = char(data[i] ^ other.data[i]);
  return out;
}

std::string bitmap::String() const {
  std::string s;
  s.reserve(size_t(Size));
  for (int i = 0; i < Size; ++i) s += char('0' + Bit(i));
  return s;
}

// ---- addresses and compact forms ----

std::string int2bytes(uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), char(v & 0xff));
    v >>= 8;
  } while (v != 0);
  return out;
}

std::string genAddress(const std::string& ipt, int port) { return ipt + ":" + std::to_string(port); }

std::string ipText(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string addrText(const UdpAddr& a) {
  std::string h = ipText(a.address());
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(a.port());
}

Result<std::string> encodeCompactIPPortInfo(const ip::address& a, int64_t port) {
  if (port < 0 || port > 65535)
    return Err("port should be no greater than 65535 and no less than 0");
  std::string out;
  if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
    auto b = a.is_v4() ? a.to_v4().to_bytes() : ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  std::string p = int2bytes(uint64_t(port));
  if (p.size() < 2) p.insert(p.begin(), '\0');
  return out + p;
}

Result<UdpAddr> resolveUDPAddr(std::string_view network, std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Err("address " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  else if (network == "udp6") family = AF_INET6;
  else if (network != "udp") return Err("unknown network " + std::string(network));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) return Err("lookup " + host + ": " + gai_strerror(rc));
  UdpAddr out;
  std::memcpy(out.data(), res->ai_addr, res->ai_addrlen);
  out.resize(res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

std::string node::CompactIPPortInfo() const {
  auto c = encodeCompactIPPortInfo(addr.address(), addr.port());
  return c ? *c : std::string();
}

std::string node::CompactNodeInfo() const {
  return (id ? id->RawString() : std::string()) + CompactIPPortInfo();
}

Result<NodePtr> newNode(std::string_view id, std::string_view network, std::string_view address) {
  if (id.size() != 20) return Err("node id should be a 20-length string");
  auto a = resolveUDPAddr(network, address);
  if (!a) return Err(a.error());
  auto n = std::make_shared<node>();
  n->id = newBitmapFromString(id);
  n->addr = *a;
  return n;
}

Result<NodePtr> newNode(std::string_view id, std::string_view network, const UdpAddr& from) {
  const ip::address& a = from.address();
  const bool v4 = a.is_v4() || a.to_v6().is_v4_mapped();
  // An IPv4 text resolves to itself on "udp" and "udp4" (and to nothing on "udp6"); every
  // other case takes the resolver's way, as before.
  if (!v4 || (network != "udp" && network != "udp4")) return newNode(id, network, addrText(from));
  if (id.size() != 20) return Err("node id should be a 20-length string");
  auto n = std::make_shared<node>();
  n->id = newBitmapFromString(id);
  n->addr = UdpAddr(a.is_v4() ? a.to_v4() : ip::make_address_v4(ip::v4_mapped, a.to_v6()), from.port());
  return n;
}

Result<NodePtr> newNodeFromCompactInfo(std::string_view info, std::string_view network) {
  if (info.size() != 26) return Err("compactNodeInfo should be a 26-length string");
  ip::address_v4::bytes_type b;
  std::memcpy(b.data(), info.data() + 20, 4);
  int port = (uint8_t(info[24]) << 8) | uint8_t(info[25]);
  return newNode(info.substr(0, 20), network, genAddress(ip::address_v4(b).to_string(), port));
}

std::string Peer::CompactIPPortInfo() const {
  auto c = encodeCompactIPPortInfo(IP, Port);
  return c ? *c : std::string();
}

Peer newPeer(ip::address a, int port, std::string token) { return Peer{a, port, std::move(token)}; }

Result<Peer> newPeerFromCompactIPPortInfo(std::string_view info, std::string token) {
  if (info.size() != 6) return Err("compact info should be 6-length long");
  ip::address_v4::bytes_type b;
  std::memcpy(b.data(), info.data(), 4);
  int port = (uint8_t(info[4]) << 8) | uint8_t(info[5]);
  return newPeer(ip::address_v4(b), port, std::move(token));
}

// ---- peer store ----

peersManager::peersManager(size_t k, size_t maxHashes) : k_(k), maxHashes_(maxHashes) {}

void peersManager::Insert(const std::string& infoHash, const Peer& peer) {
  std::shared_ptr<keyedDeque<std::string, Peer>> q;
  {
    std::lock_guard l(mu_);
    auto got = table_.Get(infoHash);
    if (got) {
      q = *got;
    } else {
      q = std::make_shared<keyedDeque<std::string, Peer>>();
      if (!table_.SetIfRoom(infoHash, q, maxHashes_)) return;
    }
  }
  q->Push(peer.CompactIPPortInfo(), peer);
  while (q->Len() > k_) {
    auto front = q->Front();
    if (!front) break;
    q->Remove(front);
  }
}

std::vector<Peer> peersManager::GetPeers(const std::string& infoHash, size_t size) const {
  std::vector<Peer> all;
  auto q = table_.Get(infoHash);
  if (!q) return all;
  (*q)->Iter([&](const auto& e) { all.push_back(e->Value); });
  if (all.size() > size) all.erase(all.begin(), all.end() - std::ptrdiff_t(size));
  return all;
}

// ---- buckets ----

kbucket::kbucket(bitmap prefix) : lastChanged_(Clock::now()), prefix_(std::move(prefix)) {}

bool kbucket::Insert(const NodePtr& n) {
  const std::string& key = n->id->RawString();
  bool had = nodes_.HasKey(key);
  nodes_.Push(key, n);
  UpdateTimestamp();
  return !had;
}

void kbucket::Replace(const NodePtr& n) {
  nodes_.Delete(n->id->RawString());
  UpdateTimestamp();
}

Clock::time_point kbucket::LastChanged() const {
  std::lock_guard l(mu_);
  return lastChanged_;
}

void kbucket::UpdateTimestamp() {
  std::lock_guard l(mu_);
  lastChanged_ = Clock::now();
}

std::string kbucket::RandomChildID() const {
  size_t prefixLen = size_t(prefix_.Size / 8);
  std::string id = prefix_.RawString().substr(0, prefixLen);
  auto rnd = platform::crypto::RandomBytes(20 - prefixLen);
  id.append(rnd.begin(), rnd.end());
  return id;
}

std::shared_ptr<routingTableNode> routingTableNode::Child(int index) const {
  if (index < 0 || index > 1) return nullptr;
  std::lock_guard l(mu_);
  return children_[size_t(index)];
}

void routingTableNode::SetChild(int index, std::shared_ptr<routingTableNode> c) {
  std::lock_guard l(mu_);
  children_[size_t(index)] = std::move(c);
}

KBucketPtr routingTableNode::KBucket() const {
  std::lock_guard l(mu_);
  return bucket_;
}

void routingTableNode::SetKBucket(KBucketPtr b) {
  std::lock_guard l(mu_);
  bucket_ = std::move(b);
}

void routingTableNode::Split() {
  KBucketPtr b = KBucket();
  if (!b) return;
  int L = b->prefix().Size;
  if (L >= 160) return;
  for (int i = 0; i < 2; ++i) {
    bitmap p = newBitmapFrom(b->prefix(), L + 1);
    if (i == 1) p.Set(L);
    SetChild(i, std::make_shared<routingTableNode>(std::make_shared<kbucket>(std::move(p))));
  }
  b->nodes().Iter([&](const auto& e) {
    const NodePtr& n = e->Value;
    Child(n->id->Bit(L))->KBucket()->Insert(n);
  });
  for (int i = 0; i < 2; ++i) Child(i)->KBucket()->UpdateTimestamp();
}

// ---- routing table ----

routingTable::routingTable(size_t k, routingTableOwner owner)
    : k_(k),
      owner_(std::move(owner)),
      root_(std::make_shared<routingTableNode>(std::make_shared<kbucket>(newBitmap(0)))) {
  cachedKBuckets_.Push("", root_->KBucket());
}

bool routingTable::Insert(const NodePtr& n) {
  if (!n || !n->id || n->id->Size != 160) return false;
  if (owner_.blacklist && owner_.blacklist->in(ipText(n->addr.address()), n->addr.port())) return false;
  {
    // Every query and answer a node sends inserts it again, so most insertions only refresh a
    // node the table holds. That changes no shape (its bucket, the tree and the node count
    // stay as they are) and the containers it touches lock themselves, so it runs under the
    // read lock: refreshes on many workers at once neither wait for each other here nor make
    // the look-ups wait.
    std::shared_lock l(mu_);
    if (cachedNodes_.Len() >= owner_.maxNodes) return false;
    auto cur = root_;
    for (int depth = 0; depth < 160; ++depth) {
      auto child = cur->Child(n->id->Bit(depth));
      if (!child) break;
      cur = child;
    }
    KBucketPtr b = cur->KBucket();
    if (b && b->nodes().HasKey(n->id->RawString())) {
      bool fresh = b->Insert(n);
      // Writes that would leave the same contents are skipped, so that the shared look-up
      // tables are only read: the address usually still names a record of this very node,
      // and the bucket is often the last one refreshed already.
      const std::string addr = n->AddrText();
      auto held = cachedNodes_.Get(addr);
      if (!held || !*held || (*held)->id != n->id || (*held)->addr != n->addr) cachedNodes_.Set(addr, n);
      if (auto last = cachedKBuckets_.Back(); !last || last->Value != b)
        cachedKBuckets_.Push(b->prefix().String(), b);
      return fresh;
    }
  }
  std::unique_lock l(mu_);
  if (cachedNodes_.Len() >= owner_.maxNodes) return false;
  auto cur = root_;
  for (int depth = 0; depth < 160;) {
    if (auto child = cur->Child(n->id->Bit(depth))) {
      cur = child;
      ++depth;
      continue;
    }
    KBucketPtr b = cur->KBucket();
    if (b->nodes().Len() < k_ || b->nodes().HasKey(n->id->RawString())) {
      bool fresh = b->Insert(n);
      cachedNodes_.Set(n->AddrText(), n);
      cachedKBuckets_.Push(b->prefix().String(), b);
      return fresh;
    }
    cur->Split();
    if (!cur->Child(0)) return false;  // a full bucket at the deepest level
    cachedKBuckets_.Delete(b->prefix().String());
    cur->SetKBucket(nullptr);
    for (int i = 0; i < 2; ++i) {
      auto cb = cur->Child(i)->KBucket();
      cachedKBuckets_.Push(cb->prefix().String(), cb);
    }
    cur = cur->Child(n->id->Bit(depth));
    ++depth;
  }
  return false;
}

std::vector<NodePtr> getTopK(const std::vector<NodePtr>& nodes, const bitmap& id, size_t k) {
  struct heapItem {
    bitmap distance;
    NodePtr value;
  };
  auto less = [](const heapItem& a, const heapItem& b) {
    return a.distance.Compare(b.distance, a.distance.Size) < 0;
  };
  std::vector<heapItem> heap;
  if (k == 0) return {};
  heap.reserve(k + 1);
  for (const auto& n : nodes) {
    if (!n->id || n->id->Size != id.Size) continue;
    heapItem item{id.Xor(*n->id), n};
    if (heap.size() < k) {
      heap.push_back(std::move(item));
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (less(item, heap.front())) {
      heap.push_back(std::move(item));
      std::push_heap(heap.begin(), heap.end(), less);
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.pop_back();
    }
  }
  std::vector<NodePtr> out(heap.size());
  for (size_t i = heap.size(); i > 0; --i) {
    std::pop_heap(heap.begin(), heap.end(), less);
    out[i - 1] = heap.back().value;
    heap.pop_back();
  }
  return out;
}

std::vector<NodePtr> routingTable::GetNeighbors(const bitmap& id, size_t size) const {
  std::vector<NodePtr> all;
  {
    std::shared_lock l(mu_);
    cachedNodes_.Iter([&](const auto& it) { all.push_back(it.val); });
  }
  return getTopK(all, id, size);
}

std::vector<std::string> routingTable::GetNeighborCompactInfos(const bitmap& id, size_t size) const {
  std::vector<std::string> out;
  for (const auto& n : GetNeighbors(id, size)) out.push_back(n->CompactNodeInfo());
  return out;
}

std::optional<std::pair<NodePtr, KBucketPtr>> routingTable::GetNodeKBucktByID(const bitmap& id) const {
  std::shared_lock l(mu_);
  auto cur = root_;
  for (int depth = 0; depth < 160 && depth < id.Size; ++depth) {
    auto child = cur->Child(id.Bit(depth));
    if (!child) break;
    cur = child;
  }
  KBucketPtr b = cur->KBucket();
  if (!b) return std::nullopt;
  auto e = b->nodes().Get(id.RawString());
  if (!e) return std::nullopt;
  return std::make_pair(e->Value, b);
}

std::optional<NodePtr> routingTable::GetNodeByAddress(const std::string& address) const {
  std::shared_lock l(mu_);
  return cachedNodes_.Get(address);
}

void routingTable::Remove(const bitmap& id) {
  auto found = GetNodeKBucktByID(id);
  if (!found) return;
  auto& [n, b] = *found;
  b->Replace(n);
  cachedNodes_.Delete(n->AddrText());
  cachedKBuckets_.Push(b->prefix().String(), b);
}

void routingTable::RemoveByAddr(const std::string& address) {
  if (auto n = cachedNodes_.Get(address); n && (*n)->id) Remove(*(*n)->id);
}

size_t routingTable::Len() const {
  std::shared_lock l(mu_);
  return cachedNodes_.Len();
}

std::vector<std::string> routingTable::BucketPrefixes() const {
  std::vector<std::string> out;
  cachedKBuckets_.Iter([&](const auto& e) { out.push_back(e->Value->prefix().String()); });
  return out;
}

void routingTable::Fresh() {
  auto now = Clock::now();
  // The buckets are collected first and asked after the walk: asking can wait on the query
  // queue, and the walk's read lock must not be held meanwhile.
  std::vector<KBucketPtr> buckets;
  cachedKBuckets_.Iter([&](const auto& e) { buckets.push_back(e->Value); });
  for (const auto& b : buckets) {
    if (now - b->LastChanged() < owner_.kbucketExpiredAfter || b->nodes().Len() == 0) continue;
    std::vector<NodePtr> ask;
    b->nodes().Iter([&](const auto& e) {
      if (ask.size() < owner_.refreshNodeNum) ask.push_back(e->Value);
    });
    for (const auto& n : ask) {
      if (owner_.findNode) owner_.findNode(n, b->RandomChildID());
      clearQueue_.PushBack(n);
    }
  }
  if (owner_.crawlMode) {
    std::vector<NodePtr> drop;
    clearQueue_.Iter([&](const auto& e) { drop.push_back(e->Value); });
    for (const auto& n : drop) Remove(*n->id);
  }
  clearQueue_.Clear();
}

}  // namespace chain::db::dht
