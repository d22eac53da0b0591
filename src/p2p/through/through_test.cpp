// The through service over real basic hosts on loopback TCP: every request type and status code
// through raw streams, the refusal of DISPOSE from strangers, and a whole through dial between
// a source, a service peer and a target.
#include "p2p/through/through.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <thread>

#include "p2p/core/crypto/key.h"
#include "platform/concurrency/chan.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/testing/log_capture.h"

namespace p2p::through {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::ID;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

Settings Short() {
  Settings s;
  s.HopConnectTimeout = 5s;
  s.StopHandshakeTimeout = 5s;
  s.RequestTimeout = 5s;
  s.DialBackWriteTimeout = 5s;
  return s;
}

// A basic host over its own swarm on loopback TCP, with the through service.
struct TestHost {
  explicit TestHost(Settings settings = Short()) : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    t = Through::NewThrough(n.sw->Context(), *h, nullptr, settings, log.Logger());
  }
  ~TestHost() {
    t.reset();
    (void)h->Close();
  }
  ID id() const { return n.id; }
  std::vector<Multiaddr> addrs() const { return n.sw->ListenAddresses(); }
  core::peer::AddrInfo info() const { return {n.id, addrs()}; }

  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
  platform::testing::LogCapture log;
  std::shared_ptr<Through> t;
};

ID OtherID() {
  auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  return *core::peer::IDFromPrivateKey(*key);
}

// Polls `cond` for up to 20 s (the machine may be loaded).
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

struct Answer {
  pb::Through msg;
  bool closedAfter = false;  // the answering side closed its end after the answer
};

cc::Task<platform::Result<Answer>> Exchange(core::host::Host& from, ID to, pb::Through req) {
  auto open = from.NewStream(cc::Background(), to, {ProtoID});
  platform::Result<network::StreamPtr> st = co_await std::move(open);
  if (!st) co_return std::unexpected(st.error());
  network::StreamPtr s = *st;
  (void)s->SetDeadline(std::chrono::system_clock::now() + 20s);
  auto w = WriteMsg(*s, req);
  platform::Result<void> wrote = co_await std::move(w);
  if (!wrote) co_return std::unexpected(wrote.error());
  delimitedReader r(*s);
  Answer a;
  auto rd = r.ReadMsg(a.msg);
  platform::Result<void> got = co_await std::move(rd);
  if (!got) co_return std::unexpected(got.error());
  uint8_t b = 0;
  auto more = co_await s->AsyncRead(std::span<uint8_t>(&b, 1));
  a.closedAfter = !more && more.error().Is(network::ErrEOF());
  (void)s->Close();
  co_return a;
}

pb::Through Msg(std::optional<int32_t> type, std::optional<pb::Through_Peer> src = std::nullopt,
                std::optional<pb::Through_Peer> dst = std::nullopt) {
  pb::Through m;
  m.type = type;
  m.srcPeer = std::move(src);
  m.dstPeer = std::move(dst);
  return m;
}

std::vector<Multiaddr> ManyAddrs(size_t n) {
  std::vector<Multiaddr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(multiaddr::StringCast("/ip4/10.0.0." + std::to_string(i + 1) + "/tcp/4001"));
  return out;
}

TEST(ThroughService, EveryRequestTypeAndStatusCode) {
  TestHost p, c;
  swarm::testing::Introduce(c.n, p.n);
  const ID other = OtherID();
  const auto self = peerInfoToPeer(c.id(), c.addrs());
  const auto stranger = peerInfoToPeer(other, {});

  struct Case {
    const char* name;
    bool serving;
    std::function<void()> setup;
    pb::Through req;
    int32_t code;
    std::function<void()> after;
  };
  const auto none = [] {};
  const Case cases[] = {
      {"REGISTER while not serving", false, none, Msg(pb::Through_REGISTER, self), pb::Through_SERVICE_CANT_SPEAK_THROUGH,
       [&] { EXPECT_FALSE(p.t->HasClient(c.id())); }},
      {"REGISTER without srcPeer", true, none, Msg(pb::Through_REGISTER), pb::Through_SERVICE_SRC_MULTIADDR_INVALID, none},
      {"REGISTER naming another peer", true, none, Msg(pb::Through_REGISTER, stranger),
       pb::Through_SERVICE_SRC_MULTIADDR_INVALID, [&] { EXPECT_EQ(p.t->ClientCount(), 0u); }},
      {"PING from a peer that never registered", true, none, Msg(pb::Through_PING, self), pb::Through_PING_UNREGISTER,
       none},
      {"no type reads as REGISTER", true, none, Msg(std::nullopt, self), pb::Through_SUCCESS,
       [&] { EXPECT_TRUE(p.t->HasClient(c.id())); }},
      {"REGISTER again keeps one entry", true, none, Msg(pb::Through_REGISTER, self), pb::Through_SUCCESS,
       [&] { EXPECT_EQ(p.t->ClientCount(), 1u); }},
      {"PING of a registered peer", true, none, Msg(pb::Through_PING, self), pb::Through_SUCCESS, none},
      {"PING while not serving", false, none, Msg(pb::Through_PING, self), pb::Through_SERVICE_CANT_SPEAK_THROUGH, none},
      {"PING naming another peer", true, none, Msg(pb::Through_PING, stranger), pb::Through_SERVICE_SRC_MULTIADDR_INVALID,
       none},
      {"FIND", true, none, Msg(pb::Through_FIND, self), pb::Through_MALFORMED_MESSAGE, none},
      {"STATUS as a request", true, none, Msg(pb::Through_STATUS), pb::Through_MALFORMED_MESSAGE, none},
      {"type outside the table", true, none, Msg(99), pb::Through_MALFORMED_MESSAGE, none},
      {"CAN_SERVICE while serving", true, none, Msg(pb::Through_CAN_SERVICE), pb::Through_SUCCESS, none},
      {"CAN_SERVICE while not serving", false, none, Msg(pb::Through_CAN_SERVICE),
       pb::Through_SERVICE_CANT_SPEAK_THROUGH, none},
      {"SERVICE while not serving", false, none, Msg(pb::Through_SERVICE, self, stranger),
       pb::Through_SERVICE_CANT_SPEAK_THROUGH, none},
      {"SERVICE without srcPeer", true, none, Msg(pb::Through_SERVICE, std::nullopt, stranger),
       pb::Through_SERVICE_SRC_MULTIADDR_INVALID, none},
      {"SERVICE with too many source addresses", true, none,
       Msg(pb::Through_SERVICE, peerInfoToPeer(c.id(), ManyAddrs(17)), stranger), pb::Through_SERVICE_SRC_ADDR_TOO_LONG,
       none},
      {"SERVICE naming another source", true, none, Msg(pb::Through_SERVICE, stranger, stranger),
       pb::Through_SERVICE_SRC_MULTIADDR_INVALID, none},
      {"SERVICE without dstPeer", true, none, Msg(pb::Through_SERVICE, self), pb::Through_SERVICE_DST_MULTIADDR_INVALID,
       none},
      {"SERVICE with too many target addresses", true, none,
       Msg(pb::Through_SERVICE, self, peerInfoToPeer(other, ManyAddrs(17))), pb::Through_SERVICE_DST_ADDR_TOO_LONG, none},
      {"SERVICE to the service peer itself", true, none, Msg(pb::Through_SERVICE, self, peerInfoToPeer(p.id(), {})),
       pb::Through_SERVICE_CANT_RELAY_TO_SELF, none},
      {"SERVICE to an unregistered target", true, none, Msg(pb::Through_SERVICE, self, stranger),
       pb::Through_SERVICE_TARGET_UNREGISTERED, none},
      {"DISPOSE from a peer not registered with", true, none,
       Msg(pb::Through_DISPOSE, stranger, peerInfoToPeer(p.id(), {})), pb::Through_DISPOSE_THROUGH_REFUSED, none},
      {"DISPOSE without srcPeer", true, [&] { p.t->AddServicePeer(c.id()); },
       Msg(pb::Through_DISPOSE, std::nullopt, peerInfoToPeer(p.id(), {})), pb::Through_DISPOSE_SRC_MULTIADDR_INVALID,
       none},
      {"DISPOSE with too many source addresses", true, none,
       Msg(pb::Through_DISPOSE, peerInfoToPeer(other, ManyAddrs(18)), peerInfoToPeer(p.id(), {})),
       pb::Through_DISPOSE_SRC_ADDR_TOO_LONG, none},
      {"DISPOSE for another node", true, none, Msg(pb::Through_DISPOSE, stranger, stranger),
       pb::Through_DISPOSE_DST_MULTIADDR_INVALID, [&] { p.t->RemoveServicePeer(c.id()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    p.t->SetServiceStatus(k.serving);
    k.setup();
    auto op = Exchange(*c.h, p.id(), k.req);
    auto a = cc::BlockOn(std::move(op));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->msg.GetType(), pb::Through_STATUS);
    EXPECT_EQ(a->msg.GetCode(), k.code);
    EXPECT_TRUE(a->closedAfter);
    k.after();
  }
  EXPECT_TRUE(p.log.Has("unexpected relay handshake: 3"));
  EXPECT_TRUE(p.log.Has("unexpected relay handshake: 99"));
  EXPECT_TRUE(p.log.Has("status:(SERVICE_TARGET_UNREGISTERED)"));
}

TEST(ThroughService, GarbledRequestIsMalformed) {
  TestHost p, c;
  swarm::testing::Introduce(c.n, p.n);
  auto st = cc::BlockOn(c.h->NewStream(cc::Background(), p.id(), {ProtoID}));
  ASSERT_TRUE(st);
  network::StreamPtr s = *st;
  const uint8_t garbled[] = {0x02, 0x12, 0x00};  // a srcPeer without id
  ASSERT_TRUE(s->Write(platform::ByteView(garbled, sizeof garbled)));
  (void)s->SetDeadline(std::chrono::system_clock::now() + 20s);
  struct Read {
    static cc::Task<platform::Result<pb::Through>> One(network::StreamPtr s) {
      delimitedReader r(*s);
      pb::Through m;
      auto op = r.ReadMsg(m);
      platform::Result<void> ok = co_await std::move(op);
      if (!ok) co_return std::unexpected(ok.error());
      co_return m;
    }
  };
  auto a = cc::BlockOn(Read::One(s));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->GetCode(), pb::Through_MALFORMED_MESSAGE);
}

TEST(ThroughService, RequestsReadTheirAnswers) {
  TestHost p, c;
  swarm::testing::Introduce(c.n, p.n);
  auto can = cc::BlockOn(CanService(cc::Background(), *c.h, p.id(), c.info()));
  ASSERT_TRUE(can);
  EXPECT_FALSE(*can);
  p.t->SetServiceStatus(true);
  EXPECT_TRUE(*cc::BlockOn(c.t->CanService(cc::Background(), p.id())));
  EXPECT_FALSE(*cc::BlockOn(AlivePing(cc::Background(), *c.h, p.id(), c.info())));
  auto reg = cc::BlockOn(Register(cc::Background(), *c.h, p.id(), c.info()));
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->ok);
  EXPECT_EQ(reg->remote, p.addrs().at(0));
  EXPECT_TRUE(*cc::BlockOn(AlivePing(cc::Background(), *c.h, p.id(), c.info())));
  EXPECT_TRUE(c.log.Has("receive (STATUS) message from " + p.id().String()));

  // A peer that answers with something other than STATUS.
  c.h->SetStreamHandler(ProtoID, [](network::StreamPtr s) -> cc::Task<void> {
    pb::Through m;
    delimitedReader r(*s);
    auto rd = r.ReadMsg(m);
    (void)co_await std::move(rd);
    pb::Through wrong;
    wrong.type = pb::Through_CAN_SERVICE;
    auto w = WriteMsg(*s, wrong);
    (void)co_await std::move(w);
    (void)s->Close();
  });
  swarm::testing::Introduce(p.n, c.n);
  auto odd = cc::BlockOn(CanService(cc::Background(), *p.h, c.id(), p.info()));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "unexpected through response; not a status message (6)");
}

TEST(ThroughService, RegistrationEndsWithItsConnectionOrSilence) {
  Settings s = Short();
  s.ClientIdle = 1s;
  s.MaxClients = 1;
  TestHost p(s), c, d;
  p.t->SetServiceStatus(true);
  swarm::testing::Introduce(c.n, p.n);
  swarm::testing::Introduce(d.n, p.n);
  ASSERT_TRUE(cc::BlockOn(Register(cc::Background(), *c.h, p.id(), c.info()))->ok);
  // Full: a second peer is turned away.
  auto full = cc::BlockOn(Register(cc::Background(), *d.h, p.id(), d.info()));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->ok);
  // No PING for longer than the idle limit.
  EXPECT_TRUE(Eventually([&] { return !p.t->HasClient(c.id()); }));
  ASSERT_TRUE(cc::BlockOn(Register(cc::Background(), *d.h, p.id(), d.info()))->ok);
  // The connection it registered on goes.
  (void)d.n.sw->ClosePeer(p.id());
  EXPECT_TRUE(Eventually([&] { return !p.t->HasClient(d.id()); }));
}

TEST(ThroughService, DisposeFromAStrangerDialsNothing) {
  TestHost t, stranger, victim;
  swarm::testing::Introduce(stranger.n, t.n);
  pb::Through dispose = Msg(pb::Through_DISPOSE, peerInfoToPeer(victim.id(), victim.addrs()),
                            peerInfoToPeer(t.id(), {}));
  auto a = cc::BlockOn(Exchange(*stranger.h, t.id(), dispose));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->msg.GetCode(), pb::Through_DISPOSE_THROUGH_REFUSED);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.n.sw->Connectedness(victim.id()), network::NotConnected);
  EXPECT_TRUE(t.h->Peerstore().Addrs(victim.id()).empty());
}

TEST(ThroughService, SourceTargetAndServicePeer) {
  TestHost s, p, t;
  p.t->SetServiceStatus(true);
  swarm::testing::Introduce(t.n, p.n);
  auto reg = cc::BlockOn(Register(cc::Background(), *t.h, p.id(), t.info()));
  ASSERT_TRUE(reg && reg->ok);
  t.t->AddServicePeer(p.id());
  ASSERT_TRUE(p.t->HasClient(t.id()));

  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto dial = cc::BlockOn(s.t->DialPeer(ctx, {p.id(), p.addrs()}, {t.id(), {}}));
  cancel();
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(ErrDialedBack())) << dial.error().Text();
  // The target dialled back: the source holds a connection to it.
  EXPECT_TRUE(Eventually([&] { return s.n.sw->Connectedness(t.id()) == network::Connected; }));
  // And the address under which the service peer sees the target, for later dials.
  const auto seen = p.n.sw->ConnsToPeer(t.id()).at(0)->RemoteMultiaddr();
  const auto known = s.h->Peerstore().Addrs(t.id());
  EXPECT_NE(std::find(known.begin(), known.end(), seen), known.end());
  EXPECT_TRUE(Eventually([&] { return p.log.Has("throughing connection between " + s.id().String()); }));
  EXPECT_TRUE(Eventually([&] { return t.log.Has("success dispose target addr: " + s.id().String()); }));
  EXPECT_TRUE(s.log.Has("update peer: " + t.id().String()));

  // A target that is not registered gets its code back as a ThroughError.
  TestHost u;
  auto refused = cc::BlockOn(s.t->DialPeer(cc::Background(), {p.id(), {}}, {u.id(), {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ThroughErrorCode(refused.error()), pb::Through_SERVICE_TARGET_UNREGISTERED);
  EXPECT_EQ(refused.error().Text(), "error opening through: SERVICE_TARGET_UNREGISTERED (290)");
}

// A source on many interfaces announces more addresses than a service peer takes in one record;
// its dial must still go through: it sends the most a record may hold, public ones first.
TEST(ThroughService, ASourceWithMoreAddressesThanARecordHoldsStillDials) {
  TestHost s, p, t;
  p.t->SetServiceStatus(true);
  swarm::testing::Introduce(t.n, p.n);
  auto reg = cc::BlockOn(Register(cc::Background(), *t.h, p.id(), t.info()));
  ASSERT_TRUE(reg && reg->ok);
  t.t->AddServicePeer(p.id());

  // The source's real listen addresses first, then loopback addresses where nothing listens
  // (a dial there is refused at once), 16 + 8 in all. (No public address: the target dials back
  // every address it is given, and a test sends nothing off this machine.)
  std::vector<Multiaddr> own = s.addrs();
  for (int i = 2; own.size() < Settings{}.MaxRecordAddrs + 8; ++i) {
    own.push_back(multiaddr::StringCast("/ip4/127.0.0." + std::to_string(i) + "/tcp/1"));
  }
  s.h->Peerstore().AddAddrs(s.id(), own, core::peerstore::PermanentAddrTTL);
  ASSERT_GT(s.h->Peerstore().Addrs(s.id()).size(), Settings{}.MaxRecordAddrs);

  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto dial = cc::BlockOn(s.t->DialPeer(ctx, {p.id(), p.addrs()}, {t.id(), {}}));
  cancel();
  ASSERT_FALSE(dial);
  EXPECT_EQ(ThroughErrorCode(dial.error()), std::nullopt) << dial.error().Text();
  EXPECT_TRUE(dial.error().Is(ErrDialedBack())) << dial.error().Text();
  EXPECT_TRUE(Eventually([&] { return s.n.sw->Connectedness(t.id()) == network::Connected; }));
  // The target learnt the source's real address, kept first.
  EXPECT_TRUE(Eventually([&] { return t.log.Has("dispose target addr: [" + own.front().String()); }));
}

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

cc::Task<void> RegisterAndPing(core::host::Host* h, ID service, std::atomic<int>* ok, cc::Chan<bool> done) {
  core::peer::AddrInfo self{h->ID(), {}};
  auto reg = Register(cc::Background(), *h, service, self);
  auto r = co_await std::move(reg);
  auto ping = AlivePing(cc::Background(), *h, service, self);
  auto p = co_await std::move(ping);
  if (r && r->ok && p && *p) ok->fetch_add(1);
  (void)done.TrySend(true);
}

TEST(ThroughService, HundredsOfRegistrationsTakeNoThreadEach) {
  TestHost p;
  p.t->SetServiceStatus(true);
  constexpr int kClients = 150;
  std::vector<swarm::testing::Node> nodes;
  std::vector<std::shared_ptr<host::basic::BasicHost>> hosts;
  for (int i = 0; i < kClients; ++i) {
    nodes.push_back(swarm::testing::MakeNode(swarm::testing::Security::Plaintext, false));
    hosts.push_back(*host::basic::BasicHost::NewHost(cc::Background(), nodes.back().sw, {}));
    ASSERT_TRUE(cc::BlockOn(hosts.back()->Connect(cc::Background(), p.info())));
  }
  std::atomic<int> ok{0};
  auto done = cc::Chan<bool>::Make(kClients);
  for (auto& h : hosts) cc::Spawn(cc::ExecutorPool::Network().Executor(), RegisterAndPing(h.get(), p.id(), &ok, done));
  for (int i = 0; i < kClients; ++i) (void)done.Recv();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(p.t->ClientCount(), size_t(kClients));
  EXPECT_LE(Threads(), 200u);
  for (auto& h : hosts) (void)h->Close();
}

}  // namespace
}  // namespace p2p::through
