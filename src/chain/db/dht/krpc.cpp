#include "chain/db/dht/krpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "chain/db/log.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace chain::db::dht {

using platform::Err;
using platform::Error;
using platform::Result;

const Error ErrNotReady("dht is not ready");
const Error ErrOnGetPeersResponseNotSet("OnGetPeersResponse is not set");

namespace {

constexpr auto kTokenSweep = std::chrono::seconds(180);
constexpr auto kBlackListSweep = std::chrono::seconds(600);
constexpr auto kReadPoll = std::chrono::milliseconds(200);
// How long a worker's blocking read lasts before it looks at the stop flag again. `Stop` wakes
// the readers at once by shutting the socket's reading side; this only bounds the wait when
// that cannot reach them (the descriptor was replaced under the node).
constexpr auto kWorkerReadTimeout = std::chrono::seconds(1);

// Errors of a read that leave the socket usable: nothing there yet (or the receive time-out),
// a signal, or an ICMP answer to an earlier send.
bool TransientReadError(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH ||
         e == ENETUNREACH;
}

std::string ErrnoText(int e) { return std::strerror(e); }

}  // namespace

Result<void> ParseKey(const Dict& d, const std::string& key, const std::string& type) {
  auto it = d.find(key);
  if (it == d.end()) return Err("lack of key");
  const Value& v = it->second;
  bool ok;
  if (type == "string") ok = v.Str() != nullptr;
  else if (type == "int") ok = v.Int() != nullptr;
  else if (type == "list") ok = v.AsList() != nullptr;
  else if (type == "map") ok = v.AsDict() != nullptr;
  else throw platform::Panic("invalid type");
  if (!ok) return Err("invalid key type");
  return {};
}

Result<void> ParseKeys(const Dict& d, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, t] : pairs)
    if (auto r = ParseKey(d, k, t); !r) return r;
  return {};
}

Result<Dict> parseMessage(const Value& v) {
  const Dict* d = v.AsDict();
  if (!d) return Err("response is not dict");
  if (auto r = ParseKeys(*d, {{"t", "string"}, {"y", "string"}}); !r) return Err(r.error());
  return *d;
}

Result<Dict> parseMessage(Value&& v) {
  Dict* d = std::get_if<Dict>(&v.v);
  if (!d) return Err("response is not dict");
  if (auto r = ParseKeys(*d, {{"t", "string"}, {"y", "string"}}); !r) return Err(r.error());
  return std::move(*d);
}

// ---- building ----

DHT::DHT(Config cfg) : cfg_(std::move(cfg)) {}

Result<std::unique_ptr<DHT>> DHT::New(Config cfg) {
  if (cfg.K <= 0 || cfg.KBucketSize <= 0) return Err("dht: K and KBucketSize must be positive");
  if (cfg.MaxTransactionCursor == 0) return Err("dht: MaxTransactionCursor must be positive");
  if (cfg.Try <= 0 || cfg.PacketJobLimit <= 0 || cfg.PacketWorkerLimit <= 0)
    return Err("dht: Try, PacketJobLimit and PacketWorkerLimit must be positive");
  if (cfg.Mode != StandardMode && cfg.Mode != CrawlMode) return Err("dht: unknown mode");
  if (cfg.MaxNodes <= 0 || cfg.BlackListMaxSize < 0 || cfg.MaxTokens <= 0 || cfg.MaxPeerHashes <= 0)
    return Err("dht: MaxNodes, MaxTokens and MaxPeerHashes must be positive");
  if (cfg.ID.empty()) {
    auto b = platform::crypto::RandomBytes(20);
    cfg.ID.assign(b.begin(), b.end());
  }
  if (cfg.ID.size() != 20) return Err("node id should be a 20-length string");
  auto self = newNode(cfg.ID, cfg.Network, cfg.Address);
  if (!self) return Err(self.error());
  std::unique_ptr<DHT> d(new DHT(std::move(cfg)));
  d->self_ = **self;
  d->log_ = d->cfg_.Logger ? d->cfg_.Logger : IndexLog();
  d->blackList_ = std::make_unique<blackList>(size_t(d->cfg_.BlackListMaxSize),
                                              d->cfg_.BlackListExpiredAfter);
  for (const auto& ip : d->cfg_.BlockedIPs) d->blackList_->insert(ip, -1);
  return d;
}

DHT::~DHT() { Stop(); }

std::string DHT::id(const std::string& target) const {
  if (IsStandardMode() || target.empty()) return ID();
  return target.substr(0, 15) + ID().substr(15);
}

// ---- start and stop ----

Result<void> DHT::Run() {
  if (fd_.load() >= 0) return Err("dht: already running");
  const UdpAddr& at = self_.addr;
  int fd = ::socket(at.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, at.data(), socklen_t(at.size())) != 0) {
    Error e("listen udp " + addrText(at) + ": " + ErrnoText(errno));
    if (fd >= 0) ::close(fd);
    log_->Error("启动dht失败", {"err", e});
    return Err(e);
  }
  socklen_t len = socklen_t(sizeof(sockaddr_storage));
  ::getsockname(fd, self_.addr.data(), &len);
  self_.addr.resize(len);
  // Reads block (the free workers wait in them) with a time-out; writes are sent with
  // MSG_DONTWAIT, so they never block the dispatcher or a worker.
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWorkerReadTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fd_ = fd;
  stop_ = false;

  routingTableOwner owner;
  owner.blacklist = blackList_.get();
  owner.maxNodes = size_t(cfg_.MaxNodes);
  owner.crawlMode = IsCrawlMode();
  owner.refreshNodeNum = size_t(cfg_.RefreshNodeNum);
  owner.kbucketExpiredAfter = cfg_.KBucketExpiredAfter;
  owner.findNode = [this](const NodePtr& n, const std::string& target) { findNode(n, target); };
  routingTable_ = std::make_unique<routingTable>(size_t(cfg_.KBucketSize), std::move(owner));
  peersManager_ = std::make_unique<peersManager>(size_t(cfg_.K), size_t(cfg_.MaxPeerHashes));

  threads_.Go("dht-dispatch", [this] { dispatchLoop(); });
  tokenSweeper_ = std::make_unique<periodicTask>("dht-tokens", kTokenSweep, [this] { sweepTokens(); });
  blackList_->StartSweeper(kBlackListSweep);
  for (int i = 0; i < cfg_.PacketWorkerLimit; ++i) threads_.Go("dht-worker", [this] { workerLoop(); });
  threads_.Go("dht-reader", [this] { readLoop(); });
  join();
  ready_ = true;
  log_->Info("Starting Spider");
  threads_.Go("dht-main", [this] { mainLoop(); });
  return {};
}

void DHT::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  // Wakes every worker waiting in a read: they see the end of input, then the stop flag.
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RD);
  mainCv_.notify_all();
  readerCv_.notify_all();
  {
    std::lock_guard l(tmu_);
  }
  tcv_.notify_all();
  threads_.JoinAll();
  tokenSweeper_.reset();
  blackList_->StopSweeper();
  ready_ = false;
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

std::optional<Error> DHT::Failure() const {
  std::lock_guard l(mu_);
  return failure_;
}

void DHT::fail(Error e) {
  {
    std::lock_guard l(mu_);
    if (!failure_) failure_ = e;
  }
  log_->Error("dht stopped", {"err", e});
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RD);
  mainCv_.notify_all();
  readerCv_.notify_all();
  {
    std::lock_guard l(tmu_);
  }
  tcv_.notify_all();
}

// ---- reading and handing out packets ----

// The node's first read failure ends it; true when `err` was one.
bool DHT::readFailed(int err) {
  if (TransientReadError(err)) return false;
  fail(Error("dht read: " + ErrnoText(err)));
  return true;
}

// A free worker waits on the socket and handles what it reads: the packet has found a free
// worker at the moment it is read, and its bytes sit in this worker's own buffer, which no
// other thread sees, until the worker is done with it.
void DHT::workerLoop() {
  std::vector<char> buf(kMaxDatagram);
  const int fd = fd_.load();
  const int limit = cfg_.PacketWorkerLimit;
  UdpAddr from;
  while (!stop_) {
    socklen_t len = socklen_t(from.capacity());
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &len);
    if (stop_) return;
    if (n < 0) {
      if (readFailed(errno)) return;
      continue;
    }
    from.resize(len);
    if (busy_.fetch_add(1) + 1 == limit) {
      // The last free worker is taken: from now on the reader drops what arrives.
      { std::lock_guard l(mu_); }
      readerCv_.notify_one();
    }
    handlePacket(std::string_view(buf.data(), size_t(n)), from);
    busy_.fetch_sub(1);
  }
}

// Runs only while every worker is busy: it takes each datagram that arrives then and drops it,
// so a flood costs dropped packets and not a backlog that is answered late.
void DHT::readLoop() {
  std::vector<char> buf(kMaxDatagram);
  const int fd = fd_.load();
  const int limit = cfg_.PacketWorkerLimit;
  UdpAddr from;
  while (true) {
    {
      std::unique_lock l(mu_);
      readerCv_.wait(l, [&] { return stop_ || busy_.load() >= limit; });
      if (stop_) return;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, int(kReadPoll.count()));
    if (stop_) return;
    if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
    if (rc < 0) {
      if (readFailed(errno)) return;
      continue;
    }
    if (p.revents & POLLNVAL) return fail(Error("dht read: " + ErrnoText(EBADF)));
    // One at a time, each taken only while no worker is free: a worker freed meanwhile reads
    // the next one itself.
    while (!stop_ && busy_.load() >= limit) {
      socklen_t len = socklen_t(from.capacity());
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
      if (n < 0) {
        if (readFailed(errno)) return;
        break;
      }
      from.resize(len);
      drop(from, "all workers busy");
    }
  }
}

// Only the maintenance tick is left to the main loop: packets go straight to the workers.
void DHT::mainLoop() {
  const bool ticking = cfg_.CheckKBucketPeriod > Clock::duration::zero();
  auto nextTick = Clock::now() + cfg_.CheckKBucketPeriod;
  std::unique_lock l(mu_);
  while (!stop_) {
    if (!ticking) {
      mainCv_.wait(l, [&] { return stop_.load(); });
      continue;
    }
    if (mainCv_.wait_until(l, nextTick, [&] { return stop_.load(); })) return;
    if (Clock::now() < nextTick) continue;
    nextTick = Clock::now() + cfg_.CheckKBucketPeriod;
    l.unlock();
    if (routingTable_->Len() == 0) join();
    else if (TransactionCount() == 0) routingTable_->Fresh();
    l.lock();
  }
}

void DHT::drop(const UdpAddr& from, const std::string& why) {
  log_->Debug("dht dropped a datagram", {"from", addrText(from), "reason", why});
}

void DHT::handlePacket(std::string_view data, const UdpAddr& from) {
  if (blackList_->in(ipText(from.address()), from.port())) return drop(from, "blacklisted");
  auto v = Decode(data);
  if (!v) return drop(from, v.error().Text());
  auto msg = parseMessage(std::move(*v));
  if (!msg) return drop(from, msg.error().Text());
  const std::string& y = *msg->at("y").Str();
  if (y == "q") handleRequest(from, *msg);
  else if (y == "r") handleResponse(from, *msg);
  else if (y == "e") handleError(from, *msg);
  else drop(from, "unknown message kind");
}

// ---- sending ----

Result<void> DHT::send(const UdpAddr& to, const Dict& msg) {
  const std::string data = EncodeDict(msg);
  int fd = fd_.load();
  if (fd < 0) return Err("dht: not running");
  // Non-blocking: a datagram socket's buffer drains fast, so a wait of up to 15 s for room is
  // a poll on writability.
  for (int tries = 0;; ++tries) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to.data(), socklen_t(to.size()));
    if (n >= 0) return {};
    int e = errno;
    if ((e == EAGAIN || e == EWOULDBLOCK) && tries == 0 && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 15000);
      continue;
    }
    if (e == EINTR) continue;
    blackList_->insert(ipText(to.address()), -1);
    return Err("write udp " + addrText(to) + ": " + ErrnoText(e));
  }
}

void DHT::sendError(const UdpAddr& to, const Dict& msg, const std::string& text) {
  (void)send(to, Dict{{"t", msg.at("t")}, {"y", Value("e")}, {"e", Value(List{Value(203), Value(text)})}});
}

void DHT::sendResponse(const UdpAddr& to, const Dict& msg, Dict r) {
  (void)send(to, Dict{{"t", msg.at("t")}, {"y", Value("r")}, {"r", Value(std::move(r))}});
}

// ---- transactions ----

std::string DHT::genTransID() {
  std::lock_guard l(tmu_);
  cursor_ = (cursor_ + 1) % cfg_.MaxTransactionCursor;
  return int2bytes(cursor_);
}

size_t DHT::TransactionCount() const {
  std::lock_guard l(tmu_);
  return transactions_.size();
}

void DHT::sendQuery(const NodePtr& n, const std::string& type, Dict args) {
  if (n->id && n->id->RawString() == ID()) return;
  std::string key = type + ":" + n->AddrText();
  {
    std::lock_guard l(tmu_);
    if (index_.count(key)) return;
  }
  if (blackList_->in(ipText(n->addr.address()), n->addr.port())) return;
  auto t = std::make_shared<transaction>();
  t->id = genTransID();
  t->indexKey = key;
  t->node = n;
  t->type = type;
  t->data = Dict{{"t", Value(t->id)}, {"y", Value("q")}, {"q", Value(type)}, {"a", Value(std::move(args))}};
  std::unique_lock l(tmu_);
  tcv_.wait(l, [&] { return stop_ || queryChan_.size() < kMaxQueued; });
  if (stop_ || index_.count(key)) return;
  index_[key] = t;
  queryChan_.push_back(std::move(t));
  tcv_.notify_all();
}

void DHT::findNode(const NodePtr& n, const std::string& target) {
  sendQuery(n, "find_node", Dict{{"id", Value(id(target))}, {"target", Value(target)}});
}

void DHT::getPeers(const NodePtr& n, const std::string& infoHash) {
  sendQuery(n, "get_peers", Dict{{"id", Value(id(infoHash))}, {"info_hash", Value(infoHash)}});
}

void DHT::dispatchLoop() {
  std::unique_lock l(tmu_);
  while (!stop_) {
    // Take queued queries while there is room for another open transaction.
    while (!queryChan_.empty() && transactions_.size() < kMaxQueued) {
      auto t = std::move(queryChan_.front());
      queryChan_.pop_front();
      tcv_.notify_all();
      if (transactions_.count(t->id)) {  // the cursor wrapped onto an open id
        index_.erase(t->indexKey);
        continue;
      }
      transactions_[t->id] = t;
      t->deadline = Clock::now();  // sent below
    }
    auto now = Clock::now();
    auto next = now + std::chrono::hours(1);
    std::vector<std::shared_ptr<transaction>> due, done;
    for (auto& [tid, t] : transactions_) {
      if (t->answered) done.push_back(t);
      else if (t->deadline <= now) due.push_back(t);
      else next = std::min(next, t->deadline);
    }
    for (auto& t : done) finish(t);
    for (auto& t : due) {
      if (t->sent >= cfg_.Try) {
        finish(t);
        continue;
      }
      ++t->sent;
      t->deadline = now + cfg_.QueryTimeout;
      next = std::min(next, t->deadline);
      l.unlock();
      auto r = send(t->node->addr, t->data);
      l.lock();
      if (!r) {
        t->sent = cfg_.Try;  // a failed send stops the tries
        t->deadline = now;
        next = now;
      }
    }
    if (!due.empty() || !done.empty()) continue;
    tcv_.wait_until(l, next, [&] {
      if (stop_) return true;
      if (!queryChan_.empty() && transactions_.size() < kMaxQueued) return true;
      for (auto& [tid, t] : transactions_)
        if (t->answered) return true;
      return false;
    });
  }
}

// Ends a transaction; requires tmu_ held. A node with a known id that never answered is
// blacklisted and dropped from the routing table.
void DHT::finish(const std::shared_ptr<transaction>& t) {
  transactions_.erase(t->id);
  if (auto it = index_.find(t->indexKey); it != index_.end() && it->second == t) index_.erase(it);
  if (!t->answered && t->node->id) {
    blackList_->insert(ipText(t->node->addr.address()), t->node->addr.port());
    routingTable_->RemoveByAddr(t->node->AddrText());
  }
}

std::shared_ptr<DHT::transaction> DHT::filterOne(const std::string& tid, const UdpAddr& from) {
  std::lock_guard l(tmu_);
  auto it = transactions_.find(tid);
  if (it == transactions_.end() || it->second->node->AddrText() != addrText(from)) return nullptr;
  return it->second;
}

void DHT::signal(const std::shared_ptr<transaction>& t) {
  {
    std::lock_guard l(tmu_);
    t->answered = true;
  }
  tcv_.notify_all();
}

// ---- tokens ----

std::string DHT::issueToken(const std::string& ip) {
  auto now = Clock::now();
  if (auto t = tokens_.Get(ip); t && now - t->createTime <= cfg_.TokenExpiredAfter) return t->data;
  auto b = platform::crypto::RandomBytes(5);
  token t{std::string(b.begin(), b.end()), now};
  // When the table is full, the token is still handed out but not kept: an announce with it
  // then fails its check, and the node holds no more than MaxTokens.
  tokens_.Delete(ip);
  tokens_.SetIfRoom(ip, t, size_t(cfg_.MaxTokens));
  return t.data;
}

// A token is used up by the announce that carries it. One carrying another token leaves it in
// place: otherwise any announce with a wrong token from the same address (another host behind
// the same NAT, or a late datagram of this one) would take away a token just handed out.
bool DHT::checkToken(const std::string& ip, const std::string& tok) {
  return tokens_.DeleteIf(ip, [&](const token& t) { return t.data == tok; });
}

void DHT::sweepTokens() {
  auto now = Clock::now();
  std::vector<std::string> old;
  tokens_.Iter([&](const auto& it) {
    if (now - it.val.createTime > cfg_.TokenExpiredAfter) old.push_back(it.key);
  });
  tokens_.DeleteMulti(old);
}

// ---- handlers ----

void DHT::handleRequest(const UdpAddr& from, const Dict& msg) {
  const std::string ip = ipText(from.address());
  const int port = from.port();
  if (auto r = ParseKeys(msg, {{"q", "string"}, {"a", "map"}}); !r) return sendError(from, msg, r.error().Text());
  const Dict& a = *msg.at("a").AsDict();
  if (auto r = ParseKey(a, "id", "string"); !r) return sendError(from, msg, r.error().Text());
  const std::string& askerID = *a.at("id").Str();
  if (askerID == ID()) return;
  if (askerID.size() != 20) return sendError(from, msg, "invalid id");
  if (auto known = routingTable_->GetNodeByAddress(addrText(from));
      known && (*known)->id && (*known)->id->RawString() != askerID) {
    blackList_->insert(ip, port);
    routingTable_->RemoveByAddr(addrText(from));
    return sendError(from, msg, "invalid id");
  }
  const std::string& q = *msg.at("q").Str();
  if (q == "ping") {
    sendResponse(from, msg, Dict{{"id", Value(id(askerID))}});
  } else if (q == "find_node") {
    if (IsStandardMode()) {
      if (auto r = ParseKey(a, "target", "string"); !r) return sendError(from, msg, r.error().Text());
      const std::string& target = *a.at("target").Str();
      if (target.size() != 20) return sendError(from, msg, "invalid target");
      std::string nodes;
      bitmap t = newBitmapFromString(target);
      if (auto exact = routingTable_->GetNodeKBucktByID(t)) {
        nodes = exact->first->CompactNodeInfo();
      } else {
        for (const auto& c : routingTable_->GetNeighborCompactInfos(t, size_t(cfg_.K))) nodes += c;
      }
      sendResponse(from, msg, Dict{{"id", Value(id(target))}, {"nodes", Value(nodes)}});
    }
  } else if (q == "get_peers") {
    if (auto r = ParseKey(a, "info_hash", "string"); !r) return sendError(from, msg, r.error().Text());
    const std::string& infoHash = *a.at("info_hash").Str();
    if (infoHash.size() != 20) return sendError(from, msg, "invalid info_hash");
    if (IsCrawlMode()) {
      sendResponse(from, msg, Dict{{"id", Value(id(infoHash))}, {"token", Value(issueToken(ip))}, {"nodes", Value("")}});
    } else {
      auto peers = peersManager_->GetPeers(infoHash, size_t(cfg_.K));
      if (!peers.empty()) {
        List values;
        for (const auto& p : peers) values.push_back(Value(p.CompactIPPortInfo()));
        sendResponse(from, msg, Dict{{"id", Value(id(infoHash))}, {"values", Value(std::move(values))},
                                     {"token", Value(issueToken(ip))}});
      } else {
        std::string nodes;
        for (const auto& c : routingTable_->GetNeighborCompactInfos(newBitmapFromString(infoHash), size_t(cfg_.K)))
          nodes += c;
        sendResponse(from, msg, Dict{{"id", Value(id(infoHash))}, {"token", Value(issueToken(ip))},
                                     {"nodes", Value(nodes)}});
      }
    }
    if (cfg_.OnGetPeers) cfg_.OnGetPeers(infoHash, ip, port);
  } else if (q == "announce_peer") {
    if (auto r = ParseKeys(a, {{"info_hash", "string"}, {"port", "int"}, {"token", "string"}}); !r)
      return sendError(from, msg, r.error().Text());
    const std::string& infoHash = *a.at("info_hash").Str();
    if (!checkToken(ip, *a.at("token").Str())) return;
    int64_t peerPort = *a.at("port").Int();
    if (auto it = a.find("implied_port"); it != a.end()) {
      if (!it->second.Int()) return sendError(from, msg, "invalid key type");
      if (*it->second.Int() != 0) peerPort = port;
    }
    // A port that has no 6-byte compact form could never be handed out again.
    if (peerPort < 0 || peerPort > 65535) return sendError(from, msg, "invalid port");
    if (IsStandardMode()) {
      peersManager_->Insert(infoHash, newPeer(from.address(), int(peerPort), *a.at("token").Str()));
      sendResponse(from, msg, Dict{{"id", Value(id(askerID))}});
    }
    if (cfg_.OnAnnouncePeer) cfg_.OnAnnouncePeer(infoHash, ip, int(peerPort));
  } else {
    return;
  }
  if (auto n = newNode(askerID, cfg_.Network, from)) routingTable_->Insert(*n);
}

void DHT::handleResponse(const UdpAddr& from, const Dict& msg) {
  auto t = filterOne(*msg.at("t").Str(), from);
  if (!t) return drop(from, "no transaction");
  if (!ParseKey(msg, "r", "map")) return;
  const Dict& r = *msg.at("r").AsDict();
  if (!ParseKey(r, "id", "string")) return;
  const std::string& rid = *r.at("id").Str();
  if (t->node->id && t->node->id->RawString() != rid) {
    blackList_->insert(ipText(from.address()), from.port());
    routingTable_->RemoveByAddr(addrText(from));
    return;
  }
  auto n = newNode(rid, cfg_.Network, from);
  if (!n) return;
  const Dict& args = *t->data.at("a").AsDict();
  if (t->type == "find_node") {
    if (!findOn(r, *args.at("target").Str(), "find_node")) return;
  } else if (t->type == "get_peers") {
    if (!ParseKey(r, "token", "string")) return;
    const std::string& infoHash = *args.at("info_hash").Str();
    if (auto it = r.find("values"); it != r.end() && it->second.AsList()) {
      for (const auto& item : *it->second.AsList()) {
        if (!item.Str() || item.Str()->size() != 6) continue;
        auto p = newPeerFromCompactIPPortInfo(*item.Str(), *r.at("token").Str());
        if (!p) continue;
        peersManager_->Insert(infoHash, *p);
        if (cfg_.OnGetPeersResponse) cfg_.OnGetPeersResponse(infoHash, *p);
      }
    } else if (!findOn(r, infoHash, "get_peers")) {
      return;
    }
  }
  signal(t);
  blackList_->delete_(ipText(from.address()), from.port());
  routingTable_->Insert(*n);
}

void DHT::handleError(const UdpAddr& from, const Dict& msg) {
  auto it = msg.find("e");
  if (it == msg.end() || !it->second.AsList() || it->second.AsList()->size() != 2) return;
  if (auto t = filterOne(*msg.at("t").Str(), from)) signal(t);
}

Result<void> DHT::findOn(const Dict& r, const std::string& target, const std::string& type) {
  if (auto k = ParseKey(r, "nodes", "string"); !k) return k;
  const std::string& nodes = *r.at("nodes").Str();
  if (nodes.size() % 26 != 0) return Err("the length of nodes should can be divided by 26");
  bool hasTarget = false, hasNew = false;
  for (size_t i = 0; i < nodes.size(); i += 26) {
    auto n = newNodeFromCompactInfo(std::string_view(nodes).substr(i, 26), cfg_.Network);
    if (!n) continue;
    if ((*n)->id->RawString() == target) hasTarget = true;
    if (routingTable_->Insert(*n)) hasNew = true;
  }
  if (hasTarget || !hasNew) return {};
  for (const auto& n : routingTable_->GetNeighbors(newBitmapFromString(target), size_t(cfg_.K))) {
    if (type == "find_node") findNode(n, target);
    else if (type == "get_peers") getPeers(n, target);
    else throw platform::Panic("invalid find type");
  }
  return {};
}

// ---- searching ----

void DHT::join() {
  for (const auto& prime : cfg_.PrimeNodes) {
    auto a = resolveUDPAddr(cfg_.Network, prime);
    if (!a) continue;
    auto n = std::make_shared<node>();
    n->addr = *a;
    findNode(n, ID());
  }
}

Result<void> DHT::GetPeers(const std::string& infoHashText) {
  if (!ready_) return Err(ErrNotReady);
  if (!cfg_.OnGetPeersResponse) return Err(ErrOnGetPeersResponseNotSet);
  std::string infoHash = infoHashText;
  if (infoHash.size() == 40) {
    auto b = platform::encoding::HexDecode(infoHash);
    if (!b) return Err(b.error());
    infoHash.assign(b->begin(), b->end());
  }
  if (infoHash.size() != 20) return Err("invalid info_hash");
  auto all = routingTable_->GetNeighbors(newBitmapFromString(infoHash), routingTable_->Len());
  for (const auto& n : all) getPeers(n, infoHash);
  return {};
}

}  // namespace chain::db::dht
