#include "chain/db/dht/krpc.h"

#include "chain/testutil/dht_config.h"
#include "platform/encoding/hex.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace chain::db::dht {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Polls `cond` every 10 ms for up to 60 s; loaded CI machines are slow.
template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 60s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string Id(uint8_t first, uint8_t last = 0) {
  std::string id(20, '\x11');
  id[0] = char(first);
  id[19] = char(last);
  return id;
}

// Collects what the node logs, to see drop lines.
class CaptureLogger : public engine::libs::log::Logger {
 public:
  void Debug(std::string_view msg, const engine::libs::log::KeyVals& kv = {}) const override { Add(msg, kv); }
  void Error(std::string_view msg, const engine::libs::log::KeyVals& kv = {}) const override { Add(msg, kv); }
  void Info(std::string_view msg, const engine::libs::log::KeyVals& kv = {}) const override { Add(msg, kv); }
  engine::libs::log::LoggerPtr With(const engine::libs::log::KeyVals&) const override {
    return nullptr;
  }
  size_t Count(std::string_view msg) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& m : lines_) n += m == msg;
    return n;
  }
  // Lines that carry "reason" with this text.
  size_t CountReason(std::string_view reason) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& r : reasons_) n += r == reason;
    return n;
  }

 private:
  void Add(std::string_view msg, const engine::libs::log::KeyVals& kv) const {
    std::lock_guard l(mu_);
    lines_.emplace_back(msg);
    for (size_t i = 0; i + 1 < kv.size(); i += 2)
      if (kv[i].AsText() && *kv[i].AsText() == "reason" && kv[i + 1].AsText()) reasons_.push_back(*kv[i + 1].AsText());
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
  mutable std::vector<std::string> reasons_;
};

// The tests' clients never answer the node's own queries; with the usual 15 s a node
// blacklists such a client (by address) while a slow run is still talking to it, and answers
// it no more. Tests of that rule set their own short time-out.
Config TestConfig(int mode = StandardMode) {
  Config c = testutil::LoopbackDhtConfig(mode);
  c.QueryTimeout = std::chrono::minutes(10);
  return c;
}

std::unique_ptr<DHT> Start(Config c) {
  auto d = DHT::New(std::move(c));
  EXPECT_TRUE(d) << d.error().Text();
  auto r = (*d)->Run();
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*d);
}

std::string NodeAddr(const DHT& d) { return "127.0.0.1:" + std::to_string(d.LocalAddr().port()); }

// A plain UDP socket on 127.0.0.1 speaking KRPC by hand.
class Client {
 public:
  explicit Client(const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    UdpAddr at(ip::make_address(host), 0);
    EXPECT_EQ(::bind(fd_, at.data(), socklen_t(at.size())), 0);
    socklen_t l = sizeof(sockaddr_storage);
    ::getsockname(fd_, addr_.data(), &l);
    addr_.resize(l);
  }
  ~Client() { ::close(fd_); }
  int Port() const { return addr_.port(); }
  void SendRaw(const DHT& to, const std::string& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.LocalAddr().data(), socklen_t(to.LocalAddr().size()));
  }
  void Send(const DHT& to, const Dict& msg) { SendRaw(to, Encode(Value(msg))); }
  void Query(const DHT& to, const std::string& q, Dict a, const std::string& t = "aa") {
    Send(to, Dict{{"t", Value(t)}, {"y", Value("q")}, {"q", Value(q)}, {"a", Value(std::move(a))}});
  }
  // The next datagram decoded, or none within `wait`.
  std::optional<Dict> Recv(std::chrono::milliseconds wait = 30000ms, UdpAddr* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::string buf(8192, '\0');
    UdpAddr src;
    socklen_t l = sizeof(sockaddr_storage);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, src.data(), &l);
    if (n < 0) return std::nullopt;
    src.resize(l);
    if (from) *from = src;
    auto v = Decode(buf.substr(0, size_t(n)));
    if (!v || !v->AsDict()) return std::nullopt;
    return *v->AsDict();
  }
  void SendTo(const UdpAddr& to, const Dict& msg) {
    std::string b = Encode(Value(msg));
    ::sendto(fd_, b.data(), b.size(), 0, to.data(), socklen_t(to.size()));
  }

 private:
  int fd_ = -1;
  UdpAddr addr_;
};

const Dict& R(const std::optional<Dict>& m) { return *m->at("r").AsDict(); }
std::string ErrText(const std::optional<Dict>& m) {
  const List& e = *m->at("e").AsList();
  EXPECT_EQ(*e.at(0).Int(), 203);
  return *e.at(1).Str();
}

TEST(KrpcTest, ParseKeysTable) {
  Dict d{{"s", Value("x")}, {"i", Value(1)}, {"l", Value(List{})}, {"m", Value(Dict{})}};
  EXPECT_TRUE(ParseKeys(d, {{"s", "string"}, {"i", "int"}, {"l", "list"}, {"m", "map"}}));
  EXPECT_EQ(ParseKey(d, "zz", "string").error().Text(), "lack of key");
  EXPECT_EQ(ParseKeys(d, {{"s", "string"}, {"i", "map"}, {"zz", "int"}}).error().Text(), "invalid key type");
  EXPECT_THROW((void)ParseKey(d, "s", "float"), platform::Panic);
  EXPECT_EQ(parseMessage(Value(List{})).error().Text(), "response is not dict");
  EXPECT_EQ(parseMessage(Value(Dict{{"t", Value(1)}, {"y", Value("q")}})).error().Text(), "invalid key type");
  auto bad = DHT::New(TestConfig());
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->GetPeers(Id(1)).error().Text(), "dht is not ready");
  Config c = TestConfig();
  c.MaxTransactionCursor = 0;
  EXPECT_FALSE(DHT::New(c));
}

TEST(KrpcTest, StandardModeAnswersAndRefuses) {
  auto log = std::make_shared<CaptureLogger>();
  Config c = TestConfig();
  c.ID = Id(0xA0);
  c.Logger = log;
  std::vector<std::string> asked;
  std::mutex mu;
  c.OnGetPeers = [&](const std::string& h, const std::string& ipt, int) {
    std::lock_guard l(mu);
    asked.push_back(h + "@" + ipt);
  };
  auto d = Start(c);
  Client cl;

  cl.Query(*d, "ping", Dict{{"id", Value(Id(1))}}, "p1");
  auto pong = cl.Recv();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->at("t").Str(), "p1");
  EXPECT_EQ(*pong->at("y").Str(), "r");
  EXPECT_EQ(*R(pong).at("id").Str(), Id(0xA0));
  EXPECT_EQ(pong->size(), 3u);  // t, y, r and no "v"
  ASSERT_TRUE(Eventually([&] { return d->RoutingTable().Len() == 1; }));

  struct Case {
    std::string name, q;
    Dict a;
    std::string want;  // error text; empty: no answer at all
  };
  std::vector<Case> cases = {
      {"short id", "ping", {{"id", Value(std::string(19, 'x'))}}, "invalid id"},
      {"missing id", "ping", {}, "lack of key"},
      {"id of wrong kind", "ping", {{"id", Value(5)}}, "invalid key type"},
      {"long info_hash", "get_peers", {{"id", Value(Id(1))}, {"info_hash", Value(std::string(21, 'h'))}}, "invalid info_hash"},
      {"short target", "find_node", {{"id", Value(Id(1))}, {"target", Value(std::string(10, 't'))}}, "invalid target"},
      {"missing target", "find_node", {{"id", Value(Id(1))}}, "lack of key"},
      {"announce without token", "announce_peer", {{"id", Value(Id(1))}, {"info_hash", Value(Id(9))}, {"port", Value(1)}}, "lack of key"},
      {"own id", "ping", {{"id", Value(Id(0xA0))}}, ""},
      {"unknown query", "vote", {{"id", Value(Id(1))}}, ""},
      {"bad token", "announce_peer", {{"id", Value(Id(1))}, {"info_hash", Value(Id(9))}, {"port", Value(1)}, {"token", Value("zzzzz")}}, ""},
  };
  for (const auto& k : cases) {
    cl.Query(*d, k.q, k.a, "c");
    // A ping after each case; packets are handled in parallel, so answers come in any order.
    cl.Query(*d, "ping", Dict{{"id", Value(Id(1))}}, "after");
    std::map<std::string, Dict> got;
    while (!got.count("after") || (!k.want.empty() && !got.count("c"))) {
      auto m = cl.Recv();
      ASSERT_TRUE(m) << k.name;
      got[*m->at("t").Str()] = *m;
    }
    if (k.want.empty()) {
      EXPECT_FALSE(got.count("c") || cl.Recv(200ms)) << k.name;
      continue;
    }
    std::optional<Dict> e = got.at("c");
    EXPECT_EQ(*e->at("y").Str(), "e") << k.name;
    EXPECT_EQ(ErrText(e), k.want) << k.name;
  }
  // A query missing "a" is answered with the key error; the same address under another id is
  // refused and blacklisted.
  cl.Send(*d, Dict{{"t", Value("m")}, {"y", Value("q")}, {"q", Value("ping")}});
  EXPECT_EQ(ErrText(cl.Recv()), "lack of key");
  cl.Query(*d, "ping", Dict{{"id", Value(Id(2))}}, "x");
  EXPECT_EQ(ErrText(cl.Recv()), "invalid id");
  EXPECT_TRUE(d->BlackList().in("127.0.0.1", cl.Port()));
  EXPECT_EQ(d->RoutingTable().Len(), 0u);

  // Garbage from another socket: dropped, no answer, one log line each.
  Client other;
  for (std::string junk : {std::string("x"), std::string("le"), std::string("d1:t1:ae"),
                           std::string("d1:t1:a1:y1:ze"), std::string(9000, 'l')})
    other.SendRaw(*d, junk);
  ASSERT_TRUE(Eventually([&] { return log->Count("dht dropped a datagram") >= 5; }));
  EXPECT_FALSE(other.Recv(300ms));
  other.Query(*d, "ping", Dict{{"id", Value(Id(3))}});
  EXPECT_TRUE(other.Recv());  // the node still serves
  EXPECT_EQ(d->Failure(), std::nullopt);
}

// Four senders on four loopback addresses each send a burst that mixes queries with garbage,
// all before reading any answer, so the node reads them in batches. Every query is answered
// once, from the node's address, to its own sender with its own transaction id; no garbage
// datagram is answered, and each one is logged as dropped.
TEST(KrpcTest, BurstsMixingQueriesAndGarbageAreAnsweredToTheirSenders) {
  auto log = std::make_shared<CaptureLogger>();
  Config c = TestConfig();
  c.Logger = log;
  c.PacketWorkerLimit = 64;  // more than all bursts together: none is dropped for want of a worker
  auto d = Start(c);
  const std::vector<std::string> junk = {
      // An empty datagram too: the workers read it like any other, it ends nothing.
      "", "x", "le", "i5e", "d1:t1:ae", "d1:t1:a1:y1:ze", "d1:ti1e1:y1:qe", std::string(9000, 'l'),
      // An answer to a transaction the node never opened.
      Encode(Value(Dict{{"t", Value("zz")}, {"y", Value("r")}, {"r", Value(Dict{{"id", Value(Id(9))}})}})),
  };
  constexpr int kSenders = 4, kQueries = 8;
  std::vector<std::unique_ptr<Client>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::make_unique<Client>(("127.0.0." + std::to_string(i + 1)).c_str()));
  for (int k = 0; k < kQueries; ++k) {
    for (int i = 0; i < kSenders; ++i) {
      senders[size_t(i)]->Query(*d, "ping", Dict{{"id", Value(Id(uint8_t(0x30 + i)))}},
                                "s" + std::to_string(i) + "q" + std::to_string(k));
      senders[size_t(i)]->SendRaw(*d, junk[size_t(k + i) % junk.size()]);
    }
  }
  for (int i = 0; i < kSenders; ++i) {
    std::set<std::string> want, got;
    for (int k = 0; k < kQueries; ++k) want.insert("s" + std::to_string(i) + "q" + std::to_string(k));
    while (got.size() < want.size()) {
      UdpAddr from;
      auto m = senders[size_t(i)]->Recv(30000ms, &from);
      ASSERT_TRUE(m) << "sender " << i << " got " << got.size() << " answers";
      EXPECT_EQ(from, d->LocalAddr());
      EXPECT_EQ(*m->at("y").Str(), "r");
      EXPECT_EQ(*R(m).at("id").Str(), d->ID());
      const std::string t = *m->at("t").Str();
      EXPECT_TRUE(want.count(t)) << "sender " << i << " got the answer " << t;
      EXPECT_TRUE(got.insert(t).second) << "answered twice: " << t;
    }
  }
  ASSERT_TRUE(Eventually([&] { return log->Count("dht dropped a datagram") >= size_t(kSenders * kQueries); }));
  for (auto& s : senders) EXPECT_FALSE(s->Recv(200ms));
  EXPECT_EQ(log->Count("dht dropped a datagram"), size_t(kSenders * kQueries));
  EXPECT_EQ(log->CountReason("all workers busy"), 0u);
  EXPECT_TRUE(Eventually([&] { return d->RoutingTable().Len() == size_t(kSenders); }));
}

// With every worker held inside a callback, the packets that follow are dropped at once with
// a log line, not queued until a worker is free: none of them is ever answered, and the node
// answers again once its workers are back.
TEST(KrpcTest, PacketsFindingNoFreeWorkerAreDroppedNotQueued) {
  auto log = std::make_shared<CaptureLogger>();
  Config c = TestConfig();
  c.Logger = log;
  c.PacketWorkerLimit = 2;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  c.OnGetPeers = [&](const std::string&, const std::string&, int) {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  auto d = Start(c);
  auto releaseWorkers = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  // Whatever fails below, the held workers are let go before the node is stopped.
  std::shared_ptr<void> guard(nullptr, [&](void*) { releaseWorkers(); });
  Client cl;
  for (const char* t : {"g1", "g2"})
    cl.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(Id(5))}}, t);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return inside == 2;
  }));
  // Both get_peers were answered before their callbacks ran.
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto m = cl.Recv();
    ASSERT_TRUE(m);
    answered.insert(*m->at("t").Str());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"g1", "g2"}));
  constexpr int kPings = 10;
  for (int i = 0; i < kPings; ++i) cl.Query(*d, "ping", Dict{{"id", Value(Id(1))}}, "p" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return log->CountReason("all workers busy") == size_t(kPings); }));
  releaseWorkers();
  // The workers finish their packets some time after the release, and a ping that comes
  // before is dropped too; so ping until one is answered. No dropped ping may ever be answered.
  bool served = false;
  for (int i = 0; i < 600 && !served; ++i) {
    cl.Query(*d, "ping", Dict{{"id", Value(Id(1))}}, "after");
    while (auto m = cl.Recv(100ms)) {
      EXPECT_EQ(*m->at("t").Str(), "after");  // never one of the dropped pings, late
      served = true;
    }
  }
  EXPECT_TRUE(served);
}

TEST(KrpcTest, TokensAnnouncesAndPeers) {
  Config c = TestConfig();
  std::vector<std::string> announced;
  std::mutex mu;
  c.OnAnnouncePeer = [&](const std::string& h, const std::string& ipt, int port) {
    std::lock_guard l(mu);
    announced.push_back(h + "@" + ipt + ":" + std::to_string(port));
  };
  auto d = Start(c);
  Client a, b;
  const std::string hash = Id(0x55);
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}});
  auto first = a.Recv();
  ASSERT_TRUE(first);
  std::string tok = *R(first).at("token").Str();
  EXPECT_EQ(tok.size(), 5u);
  EXPECT_TRUE(R(first).at("nodes").Str());  // nobody announced yet: nodes
  b.Query(*d, "get_peers", Dict{{"id", Value(Id(2))}, {"info_hash", Value(hash)}});
  EXPECT_EQ(*R(b.Recv()).at("token").Str(), tok);  // same IP, other port: same token

  // implied_port 0 keeps "port".
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(7000)},
                                    {"token", Value(tok)}, {"implied_port", Value(0)}});
  auto ok = a.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*R(ok).at("id").Str(), d->ID());
  // The token was used up: the same announce again gets no answer and stores nothing.
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(7001)},
                                    {"token", Value(tok)}});
  a.Query(*d, "ping", Dict{{"id", Value(Id(1))}}, "after");
  EXPECT_EQ(*a.Recv()->at("t").Str(), "after");
  // A fresh token with implied_port 1 stores the sender's own port.
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}});
  auto withValues = a.Recv();
  ASSERT_TRUE(withValues);
  const List& vals = *R(withValues).at("values").AsList();
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(*vals[0].Str(), std::string("\x7f\x00\x00\x01\x1b\x58", 6));  // 127.0.0.1:7000
  std::string tok2 = *R(withValues).at("token").Str();
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(9)},
                                    {"token", Value(tok2)}, {"implied_port", Value(1)}});
  ASSERT_TRUE(a.Recv());
  auto peers = d->Peers().GetPeers(hash, 10);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].Port, a.Port());
  // A port without a compact form is refused.
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}});
  std::string tok3 = *R(a.Recv()).at("token").Str();
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(70000)},
                                    {"token", Value(tok3)}});
  EXPECT_EQ(ErrText(a.Recv()), "invalid port");
  // The hook runs after the answer is sent, on the worker that handled the announce; the workers
  // run side by side, so a worker may still be on its way to the hook when later answers came.
  auto count = [&] {
    std::lock_guard l(mu);
    return announced.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 2; }));
  std::lock_guard l(mu);
  // In either order, for the same reason.
  std::vector<std::string> got = announced;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{hash + "@127.0.0.1:7000", hash + "@127.0.0.1:" + std::to_string(a.Port())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Announces with a wrong token, sent from the same address between a get_peers and the real
// announce (another host behind one NAT, or a late datagram), must not use up the token: the
// real announce is still answered and stored.
TEST(KrpcTest, WrongTokensLeaveTheTokenInPlace) {
  auto d = Start(TestConfig());
  Client a, b;  // one address, two ports
  const std::string hash = Id(0x66);
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}});
  auto got = a.Recv();
  ASSERT_TRUE(got);
  const std::string tok = *R(got).at("token").Str();
  for (const std::string& wrong : {std::string("xxxxx"), std::string(), tok + "x"}) {
    b.Query(*d, "announce_peer", Dict{{"id", Value(Id(2))}, {"info_hash", Value(hash)}, {"port", Value(7100)},
                                      {"token", Value(wrong)}});
  }
  b.Query(*d, "ping", Dict{{"id", Value(Id(2))}}, "after");
  auto pong = b.Recv();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->at("t").Str(), "after");  // wrong tokens get no answer
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(7000)},
                                    {"token", Value(tok)}});
  ASSERT_TRUE(a.Recv(5000ms));
  auto peers = d->Peers().GetPeers(hash, 10);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Port, 7000);
}

TEST(KrpcTest, TokensAreBounded) {
  Config c = TestConfig();
  c.MaxTokens = 1;
  auto d = Start(c);
  // Two loopback addresses: the first takes the one slot; the second still gets a token, but
  // it is not kept, so its announce fails its check and nothing is stored.
  Client a("127.0.0.1"), b("127.0.0.2");
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(Id(5))}});
  std::string tokA = *R(a.Recv()).at("token").Str();
  b.Query(*d, "get_peers", Dict{{"id", Value(Id(2))}, {"info_hash", Value(Id(5))}});
  std::string tokB = *R(b.Recv()).at("token").Str();
  EXPECT_EQ(tokB.size(), 5u);
  b.Query(*d, "announce_peer", Dict{{"id", Value(Id(2))}, {"info_hash", Value(Id(5))}, {"port", Value(6)},
                                    {"token", Value(tokB)}});
  EXPECT_FALSE(b.Recv(500ms));
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(Id(5))}, {"port", Value(5)},
                                    {"token", Value(tokA)}});
  EXPECT_TRUE(a.Recv());
  auto peers = d->Peers().GetPeers(Id(5), 10);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Port, 5);
}

TEST(KrpcTest, CrawlModeHidesAndReports) {
  Config c = TestConfig(CrawlMode);
  std::mutex mu;
  std::vector<std::string> lookups, announces;
  c.OnGetPeers = [&](const std::string& h, const std::string&, int) {
    std::lock_guard l(mu);
    lookups.push_back(h);
  };
  c.OnAnnouncePeer = [&](const std::string& h, const std::string&, int) {
    std::lock_guard l(mu);
    announces.push_back(h);
  };
  auto d = Start(c);
  Client a;
  const std::string hash = Id(0x77, 0x99);
  a.Query(*d, "get_peers", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}});
  auto got = a.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*R(got).at("id").Str(), hash.substr(0, 15) + d->ID().substr(15));
  EXPECT_EQ(*R(got).at("nodes").Str(), "");
  std::string tok = *R(got).at("token").Str();
  EXPECT_EQ(tok.size(), 5u);
  EXPECT_FALSE(R(got).count("values"));
  // find_node and announce_peer: no answer, but the asker is taken into the table.
  Client b;
  b.Query(*d, "find_node", Dict{{"id", Value(Id(2))}, {"target", Value(Id(3))}});
  a.Query(*d, "announce_peer", Dict{{"id", Value(Id(1))}, {"info_hash", Value(hash)}, {"port", Value(1)},
                                    {"token", Value(tok)}});
  EXPECT_FALSE(b.Recv(300ms));
  EXPECT_FALSE(a.Recv(300ms));
  ASSERT_TRUE(Eventually([&] { return d->RoutingTable().Len() == 2; }));
  EXPECT_TRUE(d->Peers().GetPeers(hash, 10).empty());
  std::lock_guard l(mu);
  EXPECT_EQ(lookups, std::vector<std::string>{hash});
  EXPECT_EQ(announces, std::vector<std::string>{hash});
}

// A hand-driven remote node: answers what the test tells it to.
struct FakeNode {
  Client sock;
  std::string id = Id(0x42);
  NodePtr Node() const {
    return *newNode(id, "udp4", "127.0.0.1:" + std::to_string(sock.Port()));
  }
};

TEST(KrpcTest, TransactionsEndWhenAnsweredAndBlacklistSilentNodes) {
  Config c = TestConfig();
  c.Try = 2;
  c.QueryTimeout = 2s;
  c.OnGetPeersResponse = [](const std::string&, const Peer&) {};
  auto d = Start(c);
  FakeNode f;
  // The node learns the fake one from a query it sends.
  f.sock.Query(*d, "ping", Dict{{"id", Value(f.id)}});
  ASSERT_TRUE(f.sock.Recv());
  ASSERT_TRUE(Eventually([&] { return d->RoutingTable().Len() == 1; }));

  // Answered at once: the query is not sent a second time.
  ASSERT_TRUE(d->GetPeers(Id(0x99)));
  UdpAddr from;
  auto q = f.sock.Recv(30000ms, &from);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->at("q").Str(), "get_peers");
  EXPECT_EQ(*q->at("t").Str(), std::string(1, '\x01'));  // the first id is the single byte 1
  f.sock.SendTo(from, Dict{{"t", q->at("t")}, {"y", Value("r")},
                           {"r", Value(Dict{{"id", Value(f.id)}, {"token", Value("tk")}, {"values", Value(List{})}})}});
  ASSERT_TRUE(Eventually([&] { return d->TransactionCount() == 0; }));
  EXPECT_FALSE(f.sock.Recv(3000ms));  // past one time-out: no re-send
  EXPECT_FALSE(d->BlackList().in("127.0.0.1", f.sock.Port()));

  // An error answer with two items counts as an answer.
  ASSERT_TRUE(d->GetPeers(Id(0x98)));
  q = f.sock.Recv();
  ASSERT_TRUE(q);
  f.sock.SendTo(from, Dict{{"t", q->at("t")}, {"y", Value("e")}, {"e", Value(List{Value(201), Value("no")})}});
  ASSERT_TRUE(Eventually([&] { return d->TransactionCount() == 0; }));
  EXPECT_EQ(d->RoutingTable().Len(), 1u);

  // Answers that do not count: from another port, a three-item error, nodes of 27 bytes. The
  // query is sent twice and the silent node is then blacklisted and dropped.
  ASSERT_TRUE(d->GetPeers(Id(0x97)));
  q = f.sock.Recv();
  ASSERT_TRUE(q);
  Client stranger;
  stranger.SendTo(from, Dict{{"t", q->at("t")}, {"y", Value("r")},
                             {"r", Value(Dict{{"id", Value(f.id)}, {"token", Value("tk")}, {"values", Value(List{})}})}});
  f.sock.SendTo(from, Dict{{"t", q->at("t")}, {"y", Value("e")}, {"e", Value(List{Value(1), Value(2), Value(3)})}});
  f.sock.SendTo(from, Dict{{"t", q->at("t")}, {"y", Value("r")},
                           {"r", Value(Dict{{"id", Value(f.id)}, {"token", Value("tk")}, {"nodes", Value(std::string(27, 'n'))}})}});
  auto again = f.sock.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("t"), q->at("t"));
  ASSERT_TRUE(Eventually([&] { return d->TransactionCount() == 0; }));
  EXPECT_TRUE(d->BlackList().in("127.0.0.1", f.sock.Port()));
  EXPECT_EQ(d->RoutingTable().Len(), 0u);
}

TEST(KrpcTest, TransactionIdsWrapAtTheCursorLimit) {
  Config c = TestConfig();
  c.MaxTransactionCursor = 256;
  auto d = DHT::New(c);
  ASSERT_TRUE(d);
  for (int i = 1; i <= 255; ++i) ASSERT_EQ((*d)->genTransID(), std::string(1, char(i))) << i;
  EXPECT_EQ((*d)->genTransID(), std::string(1, '\0'));
  EXPECT_EQ((*d)->genTransID(), std::string(1, '\x01'));
  c.MaxTransactionCursor = 1000;
  auto wide = DHT::New(c);
  for (int i = 1; i <= 255; ++i) (void)(*wide)->genTransID();
  EXPECT_EQ((*wide)->genTransID(), std::string("\x01\x00", 2));
}

TEST(KrpcTest, AReadFailureEndsTheNodeNotTheProcess) {
  auto d = Start(TestConfig());
  int fd = d->socketHandle();
  ASSERT_GE(fd, 0);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_GE(::dup2(null, fd), 0);  // the descriptor is no socket any more: reads fail
  ::close(null);
  ASSERT_TRUE(Eventually([&] { return d->Failure().has_value(); }));
  EXPECT_NE(d->Failure()->Text().find("dht read"), std::string::npos);
  d->Stop();  // joins every thread
  EXPECT_FALSE(d->Ready());
}

// Twenty standard nodes and one crawler on loopback, all bootstrapping from the first. On a busy
// machine a node drops datagrams while its workers are all busy; the lost queries are sent again
// after a short query time-out, so the tables fill however slow the run is.
TEST(KrpcNetworkTest, NodesFindEachOtherAndPeersAreFound) {
  constexpr int kNodes = 20;
  std::mutex mu;
  std::set<std::string> crawled;
  std::map<int, std::set<int>> found;  // node index -> peer ports learnt
  std::vector<std::unique_ptr<DHT>> nodes;
  auto base = [] {
    Config c = TestConfig();
    c.PacketWorkerLimit = 16;
    c.CheckKBucketPeriod = 200ms;  // an empty table joins again on the tick
    // A search that lost its answers on a busy machine ends early; the refresh of buckets that
    // stayed unchanged for a second asks again, so the tables fill however slow the run is.
    c.KBucketExpiredAfter = 1s;
    // A node too slow to answer on a loaded machine is blacklisted; it comes back soon.
    c.BlackListExpiredAfter = 2s;
    // Nodes here answer each other, so a query that got no answer was lost (a datagram dropped
    // while every worker was busy): it is sent again soon, not after the unit tests' ten minutes,
    // and a few times before the silent node is dropped from the asker's table.
    c.QueryTimeout = 2s;
    c.Try = 5;
    return c;
  };
  std::string prime;
  for (int i = 0; i < kNodes; ++i) {
    Config c = base();
    if (i > 0) c.PrimeNodes = {prime};
    c.OnGetPeersResponse = [&, i](const std::string&, const Peer& p) {
      std::lock_guard l(mu);
      found[i].insert(p.Port);
    };
    nodes.push_back(Start(c));
    if (i == 0) prime = NodeAddr(*nodes[0]);
  }
  Config cc = TestConfig(CrawlMode);
  cc.PrimeNodes = {prime};
  cc.CheckKBucketPeriod = 0s;  // a crawler's refresh would show each node another id
  cc.OnGetPeers = [&](const std::string& h, const std::string&, int) {
    std::lock_guard l(mu);
    crawled.insert(h);
  };
  auto crawler = Start(cc);

  // find_node spreads the nodes: every node comes to know most of the others.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : nodes)
      if (n->RoutingTable().Len() < kNodes / 2) return false;
    return true;
  }, 120s)) << "routing tables did not fill";
  // (A blacklist entry is no fault here: on a loaded machine an answer can come too late.)
  for (const auto& n : nodes) EXPECT_EQ(n->Failure(), std::nullopt);

  // A peer announces itself to the node whose id is closest to the hash, as announcing peers
  // do; node 17's get_peers walks toward the hash and finds it. (Once the tables are half full a
  // node far from the hash may be unknown to node 17, and nothing would lead its search there.)
  const std::string hash = Id(0xC3, 0x3C);
  auto distance = [&](const std::string& id) {
    std::string d(20, '\0');
    for (size_t b = 0; b < 20; ++b) d[b] = char(uint8_t(id[b]) ^ uint8_t(hash[b]));
    return d;
  };
  size_t closest = 0;
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (i != 17 && (closest == 17 || distance(nodes[i]->ID()) < distance(nodes[closest]->ID()))) closest = i;
  }
  Client peer;
  peer.Query(*nodes[closest], "get_peers", Dict{{"id", Value(Id(0x01, 0x01))}, {"info_hash", Value(hash)}});
  auto answer = peer.Recv();
  ASSERT_TRUE(answer);
  peer.Query(*nodes[closest], "announce_peer", Dict{{"id", Value(Id(0x01, 0x01))}, {"info_hash", Value(hash)},
                                                    {"port", Value(6881)}, {"token", R(answer).at("token")}});
  ASSERT_TRUE(peer.Recv());
  // Asked again every half second: a search ends when its answers bring nothing new.
  auto nextAsk = Clock::now();
  auto askEvery = [&](DHT& n, const std::string& h) {
    if (Clock::now() < nextAsk) return;
    nextAsk = Clock::now() + 500ms;
    EXPECT_TRUE(n.GetPeers(h));
  };
  ASSERT_TRUE(Eventually([&] {
    askEvery(*nodes[17], platform::encoding::HexEncode(platform::AsBytes(hash)));
    std::lock_guard l(mu);
    return found[17].count(6881) != 0;
  }, 120s)) << "announced to node " << closest << ", which node 17 "
            << (nodes[17]->RoutingTable().GetNodeByAddress(NodeAddr(*nodes[closest])) ? "knows" : "does not know");

  // Every node that looks a hash up asks the crawler too, once it knows it.
  const std::string looked = Id(0xD4, 0x4D);
  nextAsk = Clock::now();
  ASSERT_TRUE(Eventually([&] {
    askEvery(*nodes[0], looked);
    std::lock_guard l(mu);
    return crawled.count(looked) != 0;
  }, 120s));
  std::lock_guard l(mu);
  for (const auto& h : crawled) EXPECT_TRUE(h == looked || h == hash) << platform::encoding::HexEncode(platform::AsBytes(h));
}

}  // namespace
}  // namespace chain::db::dht
