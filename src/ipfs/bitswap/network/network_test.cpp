// The adapter on real hosts over loopback TCP (ports chosen at run time): encodings by
// protocol, the wallet stamped at write time, bounded frames, bad input, the inbound stream
// cap, provider searches; then two exchanges fetching over real hosts, and a scripted peer on
// "/ipfs/bitswap/1.1.0" that reads the node's want message and answers with a block.
#include "ipfs/bitswap/network/network.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "multiaddr/net/classes.h"
#include "multiaddr/net/interface.h"
#include "p2p/core/routing/routing.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"
#include "platform/multiformats/varint.h"
#include "platform/net/message_budget.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::bitswap::network {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::ipld::Block;
namespace pnet = p2p::core::network;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

Block MakeBlock(size_t size, uint32_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 17 + i * 3);
  data[0] = static_cast<uint8_t>(seed);
  return Block(std::move(data));
}

struct WalletGuard {
  std::string old = ipfs::cmd::wallet::Wallet();
  explicit WalletGuard(std::string w) { ipfs::cmd::wallet::SetWallet(std::move(w)); }
  ~WalletGuard() { ipfs::cmd::wallet::SetWallet(old); }
};

// Content routing that remembers announcements and answers searches with a fixed list.
struct StubRouting final : p2p::core::routing::ContentRouting {
  cc::Mutex mu;
  std::vector<p2p::core::peer::AddrInfo> answer GUARDED_BY(mu);
  std::vector<Cid> provided GUARDED_BY(mu);
  cc::Chan<p2p::core::peer::AddrInfo> FindProvidersAsync(const cc::Context&, const Cid&, int count) override {
    cc::ScopedLock l(mu);
    auto ch = cc::Chan<p2p::core::peer::AddrInfo>::Make(answer.size());
    int n = 0;
    for (const auto& a : answer) {
      if (n++ < count) ch.TrySend(a);
    }
    ch.Close();
    return ch;
  }
  platform::Result<void> Provide(const cc::Context&, const Cid& c, bool) override {
    cc::ScopedLock l(mu);
    provided.push_back(c);
    return {};
  }
};

struct HostNode {
  HostNode() : n(p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Plaintext)) {
    h = *p2p::host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~HostNode() { (void)h->Close(); }
  p2p::core::peer::AddrInfo Info() const { return {n.id, n.sw->ListenAddresses()}; }
  void ConnectTo(const HostNode& other) {
    auto r = cc::BlockOn(h->Connect(cc::Background(), other.Info()));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  p2p::swarm::testing::Node n;
  std::shared_ptr<p2p::host::basic::BasicHost> h;
};

// Sends `to` one message holding one block, over a sender of `from`'s.
void SendOneBlock(BitSwapNetwork& from, const HostNode& to, uint32_t seed) {
  auto sender = cc::BlockOn(from.NewMessageSender(cc::Background(), to.n.id));
  ASSERT_TRUE(sender.has_value()) << sender.error().Text();
  auto m = message::New(false);
  m->AddBlock(MakeBlock(10, seed));
  ASSERT_TRUE(cc::BlockOn((*sender)->SendMsg(cc::Background(), m)).has_value());
}

// Records what the adapter hands its receiver.
struct Recorder final : Receiver {
  cc::Mutex mu;
  std::vector<message::MessagePtr> msgs GUARDED_BY(mu);
  std::vector<std::string> errors GUARDED_BY(mu);
  std::vector<ID> connected GUARDED_BY(mu);
  void PeerConnected(const ID& p) override {
    cc::ScopedLock l(mu);
    connected.push_back(p);
  }
  std::vector<ID> disconnected GUARDED_BY(mu);
  std::vector<bool> closedHere GUARDED_BY(mu);
  void PeerDisconnected(const ID& p, bool here) override {
    cc::ScopedLock l(mu);
    disconnected.push_back(p);
    closedHere.push_back(here);
  }
  std::pair<std::vector<ID>, std::vector<ID>> Peers() {
    cc::ScopedLock l(mu);
    return {connected, disconnected};
  }
  void ReceiveError(const platform::Error& e) override {
    cc::ScopedLock l(mu);
    errors.push_back(e.Text());
  }
  std::vector<std::pair<ID, uint64_t>> arriving GUARDED_BY(mu);
  void MessageArriving(const ID& p, uint64_t bytes) override {
    cc::ScopedLock l(mu);
    arriving.emplace_back(p, bytes);
  }
  // Whether a message's blocks are taken as wanted.
  std::atomic<bool> wants{true};
  // While set, a message is held in handling (handling counts it as seen at once).
  std::atomic<bool> hold{false};
  std::atomic<int> handling{0};
  cc::Task<bool> ReceiveMessage(cc::Context, ID, message::MessagePtr m) override {
    ++handling;
    while (hold) co_await cc::AsyncSleep(cc::Background(), std::chrono::milliseconds(1));
    cc::ScopedLock l(mu);
    const bool wanted = wants && m->HasBlocks();
    msgs.push_back(std::move(m));
    co_return wanted;
  }
  size_t Msgs() {
    cc::ScopedLock l(mu);
    return msgs.size();
  }
  size_t Errors() {
    cc::ScopedLock l(mu);
    return errors.size();
  }
};

// The top-level fields of a record: number → bytes of each length-delimited field.
std::multimap<int, std::string> TopFields(platform::ByteView rec) {
  std::multimap<int, std::string> out;
  size_t pos = 0;
  while (pos < rec.size()) {
    auto tag = platform::multiformats::ReadUvarint(rec, pos);
    if (!tag) break;
    if ((*tag & 7) != 2) break;
    auto len = platform::multiformats::ReadUvarint(rec, pos);
    if (!len || pos + *len > rec.size()) break;
    out.emplace(static_cast<int>(*tag >> 3), std::string(reinterpret_cast<const char*>(rec.data() + pos), *len));
    pos += *len;
  }
  return out;
}

// Serves one protocol by handing every record it reads to `records`.
pnet::StreamHandler Collect(cc::Chan<Bytes> records) {
  return [records](pnet::StreamPtr s) -> cc::Task<void> {
    Bytes buf;
    uint8_t chunk[65536];
    for (;;) {
      auto op = s->AsyncRead(chunk);
      auto n = co_await std::move(op);
      if (!n) break;
      buf.insert(buf.end(), chunk, chunk + *n);
      for (;;) {
        size_t pos = 0;
        auto len = platform::multiformats::ReadUvarint(buf, pos);
        if (!len || buf.size() < pos + *len) break;
        records.TrySend(Bytes(buf.begin() + pos, buf.begin() + pos + *len));
        buf.erase(buf.begin(), buf.begin() + pos + *len);
      }
    }
    (void)s->Close();
  };
}

Result<void> WriteAll(pnet::NetStream& s, platform::ByteView b) {
  return cc::BlockOn([](pnet::NetStream* s, platform::ByteView b) -> cc::Task<Result<void>> {
    size_t done = 0;
    while (done < b.size()) {
      auto op = s->AsyncWrite(b.subspan(done));
      auto n = co_await std::move(op);
      if (!n) co_return std::unexpected(n.error());
      done += *n;
    }
    co_return Result<void>{};
  }(&s, b));
}

// The next record `Collect` handed over, or none within the limit.
std::optional<Bytes> NextRecord(const cc::Chan<Bytes>& records, std::chrono::seconds limit = 30s) {
  std::optional<Bytes> out;
  cc::Select()
      .Recv(records,
            [&](Bytes b, bool ok) {
              if (ok) out = std::move(b);
            })
      .Timeout(limit)
      .Run();
  return out;
}

TEST(BitswapNetwork, EncodingFollowsTheNegotiatedProtocolAndTheWalletIsStampedAtWrite) {
  struct Case {
    std::string proto;
    bool v1;
  };
  for (const Case& c : {Case{ProtocolBitswap, true}, Case{ProtocolBitswapOne, false}, Case{ProtocolBitswapNoVers, false}}) {
    SCOPED_TRACE(c.proto);
    HostNode a, b;
    auto records = cc::Chan<Bytes>::Make(16);
    b.h->SetStreamHandler(c.proto, Collect(records));
    a.ConnectTo(b);
    auto net = NewFromIpfsHost(*a.h, nullptr, nullptr);
    const Block blk = MakeBlock(300, 1);
    message::MessagePtr m;
    {
      WalletGuard w("old-wallet");
      m = message::New(false);
    }
    m->AddBlock(blk);
    WalletGuard w("new-wallet");
    auto r = cc::BlockOn(net->SendMessage(cc::Background(), b.n.id, m));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto [rec, ok] = records.Recv();
    ASSERT_TRUE(ok);
    auto fields = TopFields(rec);
    EXPECT_EQ(fields.count(c.v1 ? 3 : 2), 1u);
    EXPECT_EQ(fields.count(c.v1 ? 2 : 3), 0u);
    EXPECT_EQ(fields.find(4)->second, "new-wallet");
    EXPECT_EQ(fields.find(5)->second, "old-walletsign");
    EXPECT_EQ(net->Stats().MessagesSent, 1u);
  }
}

// A stream whose Close reports a failure after closing for real.
struct FailingCloseStream final : pnet::NetStream {
  explicit FailingCloseStream(pnet::StreamPtr s, std::atomic<int>& closes) : s(std::move(s)), closes(closes) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return s->Read(out); }
  Result<size_t> Write(platform::ByteView data) override { return s->Write(data); }
  Result<void> Close() override {
    (void)s->Close();
    closes++;
    return platform::Err("close failed");
  }
  Result<void> Reset() override { return s->Reset(); }
  Result<void> SetDeadline(pnet::Deadline t) override { return s->SetDeadline(t); }
  cc::Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override { return s->AsyncRead(out); }
  cc::Task<Result<size_t>> AsyncWrite(platform::ByteView data) override { return s->AsyncWrite(data); }
  Result<void> SetReadDeadline(pnet::Deadline t) override { return s->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(pnet::Deadline t) override { return s->SetWriteDeadline(t); }
  pnet::Deadline ReadDeadline() const override { return s->ReadDeadline(); }
  std::string Protocol() const override { return s->Protocol(); }
  void SetProtocol(const std::string& id) override { s->SetProtocol(id); }
  pnet::Stat Stat() const override { return s->Stat(); }
  pnet::Conn& Conn() const override { return s->Conn(); }
  pnet::StreamPtr s;
  std::atomic<int>& closes;
};

// A real host whose outbound streams fail to close.
// A host that hands every call to another; the tests' hosts override what they change.
struct ForwardingHost : p2p::core::host::Host {
  explicit ForwardingHost(p2p::core::host::Host& h) : h(h) {}
  p2p::core::peer::ID ID() const override { return h.ID(); }
  std::vector<multiaddr::Multiaddr> Addrs() const override { return h.Addrs(); }
  p2p::core::peerstore::Peerstore& Peerstore() override { return h.Peerstore(); }
  pnet::Network& Network() override { return h.Network(); }
  p2p::core::host::ProtocolMux& Mux() override { return h.Mux(); }
  p2p::core::event::Bus& EventBus() override { return h.EventBus(); }
  void SetStreamHandler(const p2p::core::protocol::ID& pid, pnet::StreamHandler handler) override {
    h.SetStreamHandler(pid, std::move(handler));
  }
  void SetStreamHandlerMatch(const p2p::core::protocol::ID& pid, std::function<bool(const std::string&)> match,
                             pnet::StreamHandler handler) override {
    h.SetStreamHandlerMatch(pid, std::move(match), std::move(handler));
  }
  void RemoveStreamHandler(const p2p::core::protocol::ID& pid) override { h.RemoveStreamHandler(pid); }
  cc::Task<Result<pnet::StreamPtr>> NewStream(cc::Context ctx, p2p::core::peer::ID p,
                                              std::vector<p2p::core::protocol::ID> pids) override {
    return h.NewStream(std::move(ctx), std::move(p), std::move(pids));
  }
  cc::Task<Result<void>> Connect(cc::Context ctx, p2p::core::peer::AddrInfo pi) override {
    return h.Connect(std::move(ctx), std::move(pi));
  }
  Result<void> Close() override { return h.Close(); }
  p2p::core::host::Host& h;
};

struct FailingCloseHost final : ForwardingHost {
  using ForwardingHost::ForwardingHost;
  cc::Task<Result<pnet::StreamPtr>> NewStream(cc::Context ctx, p2p::core::peer::ID p,
                                              std::vector<p2p::core::protocol::ID> pids) override {
    auto op = h.NewStream(std::move(ctx), std::move(p), std::move(pids));
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<FailingCloseStream>(*s, closes);
  }
  std::atomic<int> closes{0};
};

// The message is written and counted before the stream is closed: a failing close does not
// turn the send into a failure.
// A peer that connected while the node was still starting, before the exchange registered,
// is the exchange's partner all the same: reported once, and gone once when it leaves. A peer
// that connects later is reported as before.
TEST(BitswapNetwork, PeersConnectedBeforeTheReceiverRegisteredAreReportedOnce) {
  HostNode a, early, late;
  a.ConnectTo(early);
  auto net = NewFromIpfsHost(*a.h, nullptr, nullptr);
  Recorder rec;
  net->SetDelegate(&rec);
  EXPECT_EQ(rec.Peers().first, std::vector<ID>{early.n.id});
  late.ConnectTo(a);
  ASSERT_TRUE(Eventually([&] { return rec.Peers().first.size() == 2; }));
  EXPECT_EQ(rec.Peers().first, (std::vector<ID>{early.n.id, late.n.id}));
  ASSERT_TRUE(a.h->Network().ClosePeer(early.n.id).has_value());
  ASSERT_TRUE(Eventually([&] { return !rec.Peers().second.empty(); }));
  EXPECT_EQ(rec.Peers().second, std::vector<ID>{early.n.id});
  EXPECT_EQ(rec.Peers().first.size(), 2u);
  net->RemoveDelegate();
}

// A peer whose last connection ended: what it spoke there is forgotten, so the next stream
// waits for its answer (a restarted peer may not serve the exchange yet); and it is dialled
// again at the address that connection had even when the peer store lost every address of the
// peer (a store at its bound lets other addresses of the peer take their places).
TEST(BitswapNetwork, APeerWhoseConnectionEndedIsDialledAgainAtItsLastAddress) {
  HostNode a, b;
  auto netA = NewFromIpfsHost(*a.h, nullptr, nullptr);
  auto netB = NewFromIpfsHost(*b.h, nullptr, nullptr);
  Recorder recA, recB;
  netA->SetDelegate(&recA);
  netB->SetDelegate(&recB);
  a.ConnectTo(b);
  auto& ps = a.h->Peerstore();
  auto speaks = [&] {
    auto r = ps.SupportsProtocols(b.n.id, {ProtocolBitswap});
    return r && !r->empty();
  };
  ASSERT_TRUE(Eventually(speaks)) << "identify never told the exchange's protocols";
  // Only a peer that sent blocks is remembered: B sends A one.
  ASSERT_NO_FATAL_FAILURE(SendOneBlock(*netB, a, 2));
  ASSERT_TRUE(Eventually([&] { return recA.Msgs() == 1; }));

  ASSERT_TRUE(a.h->Network().ClosePeer(b.n.id).has_value());
  ASSERT_TRUE(Eventually([&] { return !recA.Peers().second.empty(); }));
  ASSERT_TRUE(Eventually([&] { return !recB.Peers().second.empty(); }));
  EXPECT_FALSE(speaks()) << "the ended connection's protocols are still taken as the peer's";
  {
    // A closed it; B saw it end.
    cc::ScopedLock la(recA.mu);
    EXPECT_EQ(recA.closedHere, std::vector<bool>{true});
    cc::ScopedLock lb(recB.mu);
    EXPECT_EQ(recB.closedHere, std::vector<bool>{false});
  }

  ps.ClearAddrs(b.n.id);
  ASSERT_TRUE(ps.Addrs(b.n.id).empty());
  auto again = cc::BlockOn(netA->Reconnect(cc::Background(), b.n.id));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(a.h->Network().Connectedness(b.n.id), pnet::Connected);

  // The exchange works over the new connection.
  auto sender = cc::BlockOn(netA->NewMessageSender(cc::Background(), b.n.id));
  ASSERT_TRUE(sender.has_value()) << sender.error().Text();
  auto m = message::New(false);
  m->AddEntry(MakeBlock(10, 1).Cid(), 1);
  ASSERT_TRUE(cc::BlockOn((*sender)->SendMsg(cc::Background(), m)).has_value());
  EXPECT_TRUE(Eventually([&] { return recB.Msgs() == 1; }));
  netA->RemoveDelegate();
  netB->RemoveDelegate();
}

// Peer IDs cost nothing: a peer that sent no block, or only blocks nobody here wanted, is not
// remembered, so a crowd of them coming and going cannot push out a holder's address.
TEST(BitswapNetwork, APeerThatSentNoWantedBlockLeavesNoAddressBehind) {
  struct Case {
    const char* name;
    bool sendsBlock;
  };
  for (const Case& k : {Case{"no block", false}, Case{"a block nobody wanted", true}}) {
    SCOPED_TRACE(k.name);
    HostNode a, c;
    auto netA = NewFromIpfsHost(*a.h, nullptr, nullptr);
    auto netC = NewFromIpfsHost(*c.h, nullptr, nullptr);
    Recorder recA, recC;
    recA.wants = false;
    netA->SetDelegate(&recA);
    netC->SetDelegate(&recC);
    a.ConnectTo(c);
    ASSERT_TRUE(Eventually([&] { return !recA.Peers().first.empty(); }));
    if (k.sendsBlock) {
      ASSERT_NO_FATAL_FAILURE(SendOneBlock(*netC, a, 3));
      ASSERT_TRUE(Eventually([&] { return recA.Msgs() == 1; }));
    }
    ASSERT_TRUE(a.h->Network().ClosePeer(c.n.id).has_value());
    ASSERT_TRUE(Eventually([&] { return !recA.Peers().second.empty(); }));
    a.h->Peerstore().ClearAddrs(c.n.id);
    auto again = cc::BlockOn(netA->Reconnect(cc::Background(), c.n.id));
    EXPECT_FALSE(again.has_value());
    netA->RemoveDelegate();
    netC->RemoveDelegate();
  }
}

// The host's peer store, with a hook run as a peer's protocols are removed (which a connection's
// departure does on its way, before it tells the receiver).
struct HookedPeerstore final : p2p::core::peerstore::Peerstore {
  using Duration = std::chrono::nanoseconds;
  using PID = p2p::core::peer::ID;
  explicit HookedPeerstore(p2p::core::peerstore::Peerstore& ps) : ps(ps) {}
  void AddAddr(const PID& p, const multiaddr::Multiaddr& a, Duration t) override { ps.AddAddr(p, a, t); }
  void AddAddrs(const PID& p, const std::vector<multiaddr::Multiaddr>& a, Duration t) override { ps.AddAddrs(p, a, t); }
  void SetAddr(const PID& p, const multiaddr::Multiaddr& a, Duration t) override { ps.SetAddr(p, a, t); }
  void SetAddrs(const PID& p, const std::vector<multiaddr::Multiaddr>& a, Duration t) override { ps.SetAddrs(p, a, t); }
  void UpdateAddrs(const PID& p, Duration o, Duration n) override { ps.UpdateAddrs(p, o, n); }
  std::vector<multiaddr::Multiaddr> Addrs(const PID& p) override { return ps.Addrs(p); }
  void ClearAddrs(const PID& p) override { ps.ClearAddrs(p); }
  p2p::core::peer::IDSlice PeersWithAddrs() override { return ps.PeersWithAddrs(); }
  p2p::core::crypto::PubKeyPtr PubKey(const PID& p) override { return ps.PubKey(p); }
  Result<void> AddPubKey(const PID& p, const p2p::core::crypto::PubKeyPtr& k) override { return ps.AddPubKey(p, k); }
  p2p::core::crypto::PrivKeyPtr PrivKey(const PID& p) override { return ps.PrivKey(p); }
  Result<void> AddPrivKey(const PID& p, const p2p::core::crypto::PrivKeyPtr& k) override { return ps.AddPrivKey(p, k); }
  p2p::core::peer::IDSlice PeersWithKeys() override { return ps.PeersWithKeys(); }
  Result<std::any> Get(const PID& p, const std::string& k) override { return ps.Get(p, k); }
  Result<void> Put(const PID& p, const std::string& k, std::any v) override { return ps.Put(p, k, std::move(v)); }
  void RecordLatency(const PID& p, Duration d) override { ps.RecordLatency(p, d); }
  Duration LatencyEWMA(const PID& p) override { return ps.LatencyEWMA(p); }
  Result<std::vector<std::string>> GetProtocols(const PID& p) override { return ps.GetProtocols(p); }
  Result<void> AddProtocols(const PID& p, const std::vector<std::string>& v) override { return ps.AddProtocols(p, v); }
  Result<void> SetProtocols(const PID& p, const std::vector<std::string>& v) override { return ps.SetProtocols(p, v); }
  Result<void> RemoveProtocols(const PID& p, const std::vector<std::string>& v) override {
    if (onRemoveProtocols) onRemoveProtocols();
    return ps.RemoveProtocols(p, v);
  }
  Result<std::vector<std::string>> SupportsProtocols(const PID& p, const std::vector<std::string>& v) override {
    return ps.SupportsProtocols(p, v);
  }
  Result<std::string> FirstSupportedProtocol(const PID& p, const std::vector<std::string>& v) override {
    return ps.FirstSupportedProtocol(p, v);
  }
  Result<void> Close() override { return ps.Close(); }
  p2p::core::peer::AddrInfo PeerInfo(const PID& p) override { return ps.PeerInfo(p); }
  p2p::core::peer::IDSlice Peers() override { return ps.Peers(); }
  p2p::core::peerstore::Peerstore& ps;
  std::function<void()> onRemoveProtocols;
};

// The host, with its peer store hooked.
struct HookedHost final : ForwardingHost {
  explicit HookedHost(p2p::core::host::Host& h) : ForwardingHost(h), ps(h.Peerstore()) {}
  p2p::core::peerstore::Peerstore& Peerstore() override { return ps; }
  HookedPeerstore ps;
};

// A holder whose connection ends while its wanted block is still being handled (it restarted
// right after sending) is remembered all the same once the handling ends, and dialled back at
// its last address: whether the handling ends after the departure, or in the middle of it, when
// the departure has looked for the holder's mark already.
TEST(BitswapNetwork, AHolderWhoseConnectionEndsWhileItsBlockIsHandledIsDialledAgain) {
  struct Case {
    const char* name;
    bool endsMidDeparture;
  };
  for (const Case& c : {Case{"the handling ends after the departure", false},
                        Case{"the handling ends in the middle of the departure", true}}) {
    SCOPED_TRACE(c.name);
    HostNode a, b;
    HookedHost hooked(*a.h);
    auto netA = NewFromIpfsHost(hooked, nullptr, nullptr);
    auto netB = NewFromIpfsHost(*b.h, nullptr, nullptr);
    Recorder recA, recB;
    netA->SetDelegate(&recA);
    netB->SetDelegate(&recB);
    a.ConnectTo(b);
    ASSERT_TRUE(Eventually([&] { return !recA.Peers().first.empty(); }));
    recA.hold = true;
    ASSERT_NO_FATAL_FAILURE(SendOneBlock(*netB, a, 4));
    ASSERT_TRUE(Eventually([&] { return recA.handling.load() == 1; }));
    std::atomic<bool> hookRan{false};
    if (c.endsMidDeparture) {
      hooked.ps.onRemoveProtocols = [&] {
        if (hookRan.exchange(true)) return;
        recA.hold = false;
        (void)Eventually([&] { return netA->Stats().MessagesRecvd == 1; }, 10s);
      };
    }
    ASSERT_TRUE(a.h->Network().ClosePeer(b.n.id).has_value());
    ASSERT_TRUE(Eventually([&] { return !recA.Peers().second.empty(); }));
    EXPECT_EQ(hookRan.load(), c.endsMidDeparture);
    recA.hold = false;
    ASSERT_TRUE(Eventually([&] { return recA.Msgs() == 1; }));
    auto& ps = a.h->Peerstore();
    ps.ClearAddrs(b.n.id);
    // The mark comes just after the handling: a redial may need a moment to find it, as the
    // exchange's own redials (several tries) do.
    Result<void> again;
    ASSERT_TRUE(Eventually([&] {
      again = cc::BlockOn(netA->Reconnect(cc::Background(), b.n.id));
      return again.has_value();
    })) << again.error().Text();
    EXPECT_EQ(a.h->Network().Connectedness(b.n.id), pnet::Connected);
    netA->RemoveDelegate();
    netB->RemoveDelegate();
  }
}

TEST(BitswapNetwork, AFailingCloseAfterAWrittenMessageIsNoSendFailure) {
  HostNode a, b;
  auto records = cc::Chan<Bytes>::Make(16);
  b.h->SetStreamHandler(ProtocolBitswap, Collect(records));
  a.ConnectTo(b);
  FailingCloseHost host(*a.h);
  auto net = NewFromIpfsHost(host, nullptr, nullptr);
  auto m = message::New(false);
  m->AddBlock(MakeBlock(200, 61));
  auto r = cc::BlockOn(net->SendMessage(cc::Background(), b.n.id, m));
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(host.closes.load(), 1);
  EXPECT_EQ(net->Stats().MessagesSent, 1u);
}

// Messages on one stream reach the receiver in order, each told as arriving once its length
// is in; bad frames end their stream.
TEST(BitswapNetwork, IncomingStreamsDeliverInOrderAndBadFramesEndTheStream) {
  HostNode a, b;
  a.ConnectTo(b);
  auto net = NewFromIpfsHost(*b.h, nullptr, nullptr);
  Recorder rec;
  net->SetDelegate(&rec);

  // Three messages on one stream reach the receiver in order, each counted.
  auto s = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {ProtocolBitswap}));
  ASSERT_TRUE(s.has_value());
  for (int i = 0; i < 3; ++i) {
    auto m = message::New(false);
    m->AddEntry(MakeBlock(10, 50 + i).Cid(), i + 1);
    auto frame = EncodeFor(ProtocolBitswap, *m);
    ASSERT_TRUE(WriteAll(**s, *frame).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return net->Stats().MessagesRecvd == 3; }));
  {
    cc::ScopedLock l(rec.mu);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rec.msgs[i]->Wantlist().at(0).Priority, i + 1);
  }

  // A message's start is told as soon as its length has come, while its body is still on its
  // way: the sessions read it as the sender serving this node.
  {
    auto m = message::New(false);
    m->AddBlock(MakeBlock(200 * 1024, 7));
    auto frame = EncodeFor(ProtocolBitswap, *m);
    ASSERT_TRUE(frame.has_value());
    const size_t half = frame->size() / 2;
    ASSERT_TRUE(WriteAll(**s, Bytes(frame->begin(), frame->begin() + half)).has_value());
    auto arrived = [&] {
      cc::ScopedLock l(rec.mu);
      return rec.arriving;
    };
    ASSERT_TRUE(Eventually([&] { return arrived().size() == 4; }));
    {
      cc::ScopedLock l(rec.mu);
      EXPECT_EQ(rec.msgs.size(), 3u) << "told only once the whole message was in";
      EXPECT_EQ(rec.arriving.back().first, a.n.id);
      size_t lenBytes = 1;
      while ((*frame)[lenBytes - 1] & 0x80) ++lenBytes;
      EXPECT_EQ(rec.arriving.back().second, frame->size() - lenBytes);
    }
    ASSERT_TRUE(WriteAll(**s, Bytes(frame->begin() + half, frame->end())).has_value());
    ASSERT_TRUE(Eventually([&] { return net->Stats().MessagesRecvd == 4; }));
    EXPECT_EQ(arrived().size(), 4u);
  }

  // Bad input: each ends its stream with a reset and reaches ReceiveError.
  const Bytes tooLong = [] {
    Bytes b;
    platform::multiformats::AppendUvarint(b, message::kMaxMessageSize + 1);
    b.resize(b.size() + 1000, 0);
    return b;
  }();
  const Bytes garbage = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
  const Bytes hugeVarint = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  size_t errors = 0;
  for (const Bytes* bad : {&tooLong, &garbage, &hugeVarint}) {
    auto bs = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {ProtocolBitswap}));
    ASSERT_TRUE(bs.has_value());
    (void)WriteAll(**bs, *bad);
    ++errors;
    ASSERT_TRUE(Eventually([&] { return rec.Errors() == errors; }));
    uint8_t byte;
    (void)(*bs)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    auto rd = (*bs)->Read(std::span<uint8_t>(&byte, 1));
    EXPECT_FALSE(rd.has_value());
  }
  {
    cc::ScopedLock l(rec.mu);
    EXPECT_EQ(rec.errors.at(0), "message too large");
  }
  EXPECT_EQ(net->Stats().MessagesRecvd, 4u);
  net->RemoveDelegate();
}

TEST(BitswapNetwork, APeerHoldsAtMost64InboundStreams) {
  HostNode a, b;
  a.ConnectTo(b);
  auto net = NewFromIpfsHost(*b.h, nullptr, nullptr);
  Recorder rec;
  net->SetDelegate(&rec);
  std::vector<pnet::StreamPtr> open;
  // Each stream speaks once, so the far side has surely started serving it.
  for (int i = 0; i < kMaxInboundStreamsPerPeer; ++i) {
    auto s = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {ProtocolBitswap}));
    ASSERT_TRUE(s.has_value());
    auto frame = EncodeFor(ProtocolBitswap, *message::New(false));
    ASSERT_TRUE(WriteAll(**s, *frame).has_value());
    open.push_back(*s);
  }
  ASSERT_TRUE(Eventually([&] { return rec.Msgs() == size_t(kMaxInboundStreamsPerPeer); }));
  auto extra = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {ProtocolBitswap}));
  ASSERT_TRUE(extra.has_value());
  auto frame = EncodeFor(ProtocolBitswap, *message::New(false));
  (void)WriteAll(**extra, *frame);
  uint8_t byte;
  (void)(*extra)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
  EXPECT_FALSE((*extra)->Read(std::span<uint8_t>(&byte, 1)).has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Msgs(), size_t(kMaxInboundStreamsPerPeer));
  // Once one closes, another is served.
  (void)open.back()->Close();
  open.pop_back();
  ASSERT_TRUE(Eventually([&] {
    auto s = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {ProtocolBitswap}));
    if (!s) return false;
    (void)WriteAll(**s, *frame);
    std::this_thread::sleep_for(20ms);
    open.push_back(*s);
    return rec.Msgs() > size_t(kMaxInboundStreamsPerPeer);
  }));
  for (auto& s : open) (void)s->Reset();
  net->RemoveDelegate();
}

// `filler` fills its share of `to`'s decode budget with two messages near the largest size,
// held in handling; then `next` writes a third. Read whole, it would be written within moments;
// unread, its writer waits on the stream's window for as long as the first two are held. Once
// they are handled, the third is read and handled too.
void ExpectAThirdMessageToWaitUnread(HostNode& filler, HostNode& next, HostNode& to, const char* why) {
  auto net = NewFromIpfsHost(*to.h, nullptr, nullptr);
  Recorder rec;
  net->SetDelegate(&rec);
  rec.hold = true;
  auto large = [](uint32_t seed) {
    auto m = message::New(false);
    for (uint32_t i = 0; i < 15; ++i) m->AddBlock(MakeBlock(256 * 1024, seed + i));
    return *EncodeFor(ProtocolBitswap, *m);
  };
  std::vector<pnet::StreamPtr> held;
  for (uint32_t k = 0; k < 2; ++k) {
    auto s = cc::BlockOn(filler.h->NewStream(cc::Background(), to.n.id, {ProtocolBitswap}));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(WriteAll(**s, large(900 + 20 * k)).has_value());
    held.push_back(*s);
  }
  ASSERT_TRUE(Eventually([&] { return rec.handling.load() == 2; }));
  auto waiting = cc::BlockOn(next.h->NewStream(cc::Background(), to.n.id, {ProtocolBitswap}));
  ASSERT_TRUE(waiting.has_value());
  std::atomic<bool> written{false};
  Result<void> w;
  std::thread writer([&] {
    w = WriteAll(**waiting, large(960));
    written = true;
  });
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(written.load()) << why;
  EXPECT_EQ(rec.handling.load(), 2);
  rec.hold = false;
  EXPECT_TRUE(Eventually([&] { return rec.Msgs() == 3; }));
  writer.join();
  EXPECT_TRUE(w.has_value()) << w.error().Text();
  net->RemoveDelegate();
}

// A large message that waits for room in its sender's share of the decode budget (the sender's
// earlier ones, still being handled, hold all of it) is not taken off its stream: its body stays
// in the stream's receive window and the sender cannot finish writing it.
TEST(BitswapNetwork, ALargeMessageWaitingForItsTurnStaysUnreadOnItsStream) {
  HostNode a, b;
  a.ConnectTo(b);
  ExpectAThirdMessageToWaitUnread(a, a, b, "the waiting message was read whole");
}

// Peer IDs are free to make, so the share is per remote host: a second peer on the host whose
// first peer holds the whole share waits as the first one's own message would. Needs an address
// of this machine other than loopback (where every local process counts as its own host).
TEST(BitswapNetwork, PeersOfOneRemoteHostHoldOneShareBetweenThem) {
  std::optional<multiaddr::Multiaddr> local;
  if (auto addrs = multiaddr::net::InterfaceMultiaddrs()) {
    for (const auto& m : *addrs) {
      if (m.ValueForProtocol(multiaddr::P_IP4) && !multiaddr::net::HostGroup(m, false).empty() &&
          !m.ValueForProtocol(multiaddr::P_IP4)->starts_with("169.254.")) {
        local = m;
        break;
      }
    }
  }
  if (!local) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  HostNode first, second, b;
  ASSERT_TRUE(b.n.sw->Listen({multiaddr::StringCast(local->String() + "/tcp/0")}).has_value());
  std::optional<multiaddr::Multiaddr> there;
  for (const auto& m : b.n.sw->ListenAddresses()) {
    auto ip = m.ValueForProtocol(multiaddr::P_IP4);
    if (ip && *ip == *local->ValueForProtocol(multiaddr::P_IP4)) there = m;
  }
  ASSERT_TRUE(there.has_value());
  for (HostNode* a : {&first, &second}) {
    auto r = cc::BlockOn(a->h->Connect(cc::Background(), {b.n.id, {*there}}));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  ExpectAThirdMessageToWaitUnread(first, second, b, "another peer ID of the same host got a share of its own");
}

// Hosts that write only the length of a message of the largest size, on several streams each,
// and no body, hold only their own shares of the decode budget: an honest peer's envelope is
// handled while they hold, and their own messages still are once their bodies come. Over
// loopback every peer counts as a host of its own, and the two fill the budget with their
// shares.
TEST(BitswapNetwork, LengthsWithoutBodiesHoldOnlyTheirHostsShare) {
  HostNode x, y, honest, to;
  auto net = NewFromIpfsHost(*to.h, nullptr, nullptr);
  Recorder rec;
  net->SetDelegate(&rec);
  for (HostNode* a : {&x, &y, &honest}) a->ConnectTo(to);
  // Messages just under the largest size, each the 64 units of a length of 4 MiB.
  auto large = [](uint32_t seed) {
    auto m = message::New(false);
    for (uint32_t i = 0; i < 16; ++i) m->AddBlock(MakeBlock(256 * 1024 - 256, seed + i));
    return *EncodeFor(ProtocolBitswap, *m);
  };
  struct Held {
    pnet::StreamPtr s;
    Bytes record;
    size_t bodyAt = 0;
  };
  std::vector<Held> held;
  uint32_t seed = 1000;
  for (HostNode* a : {&x, &y}) {
    for (int k = 0; k < 2; ++k) {
      Held h{nullptr, large(seed += 20)};
      ASSERT_TRUE(platform::multiformats::ReadUvarint(h.record, h.bodyAt).has_value());
      ASSERT_GT(h.record.size() - h.bodyAt, message::kMaxMessageSize - platform::net::MessageBudget::kUnit);
      ASSERT_LE(h.record.size() - h.bodyAt, message::kMaxMessageSize);
      auto s = cc::BlockOn(a->h->NewStream(cc::Background(), to.n.id, {ProtocolBitswap}));
      ASSERT_TRUE(s.has_value());
      h.s = *s;
      ASSERT_TRUE(WriteAll(*h.s, platform::ByteView(h.record).first(h.bodyAt)).has_value());
      held.push_back(std::move(h));
    }
  }
  // Time for the node to read the lengths (were they read later, the envelope would pass anyway).
  std::this_thread::sleep_for(1s);
  auto s = cc::BlockOn(honest.h->NewStream(cc::Background(), to.n.id, {ProtocolBitswap}));
  ASSERT_TRUE(s.has_value());
  auto m = message::New(false);
  m->AddBlock(MakeBlock(256 * 1024, 77));
  ASSERT_TRUE(WriteAll(**s, *EncodeFor(ProtocolBitswap, *m)).has_value());
  ASSERT_TRUE(Eventually([&] { return rec.Msgs() == 1; }, 90s));
  // The lengths still hold: none of their streams has been cut for a body that did not come.
  EXPECT_EQ(rec.Errors(), 0u);
  std::vector<std::thread> writers;
  std::vector<Result<void>> wrote(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    writers.emplace_back([&, i] { wrote[i] = WriteAll(*held[i].s, platform::ByteView(held[i].record).subspan(held[i].bodyAt)); });
  }
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(wrote[i].has_value()) << i << ": " << wrote[i].error().Text();
  EXPECT_TRUE(Eventually([&] { return rec.Msgs() == 1 + held.size(); }, 90s));
  EXPECT_EQ(rec.Errors(), 0u);
  for (auto& h : held) (void)h.s->Reset();
  net->RemoveDelegate();
}

// A peer that accepts a stream and never reads: the write ends at the caller's deadline
// (instead of the ten minutes), fails, and is not counted.
TEST(BitswapNetwork, APeerThatNeverReadsCostsTheWriterOnlyItsDeadline) {
  HostNode a, b;
  auto held = std::make_shared<std::vector<pnet::StreamPtr>>();
  auto mu = std::make_shared<cc::Mutex>();
  b.h->SetStreamHandler(ProtocolBitswap, [held, mu](pnet::StreamPtr s) -> cc::Task<void> {
    cc::ScopedLock l(*mu);
    held->push_back(std::move(s));
    co_return;
  });
  a.ConnectTo(b);
  auto net = NewFromIpfsHost(*a.h, nullptr, nullptr);
  auto m = message::New(false);
  for (uint32_t i = 0; i < 15; ++i) m->AddBlock(MakeBlock(256 * 1024, 700 + i));
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 1s);
  const auto start = std::chrono::steady_clock::now();
  auto r = cc::BlockOn(net->SendMessage(ctx, b.n.id, m));
  cancel();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(net->Stats().MessagesSent, 0u);
  cc::ScopedLock l(*mu);
  for (auto& s : *held) (void)s->Reset();
}

TEST(BitswapNetwork, ProviderSearchesSkipSelfAndAnnouncementsReachRouting) {
  HostNode a, other;
  StubRouting routing;
  {
    cc::ScopedLock l(routing.mu);
    routing.answer = {a.Info(), other.Info()};
  }
  auto net = NewFromIpfsHost(*a.h, &routing, nullptr);
  const Cid k = MakeBlock(20, 4).Cid();
  auto ch = net->FindProvidersAsync(cc::Background(), k, 10);
  std::vector<ID> got;
  for (;;) {
    auto [p, ok] = ch.Recv();
    if (!ok) break;
    got.push_back(p);
  }
  EXPECT_EQ(got, std::vector<ID>{other.n.id});
  ASSERT_TRUE(cc::BlockOn(net->Provide(cc::Background(), k)).has_value());
  cc::ScopedLock l(routing.mu);
  EXPECT_EQ(routing.provided, std::vector<Cid>{k});
}

// ---- exchanges on real hosts ----

struct ExchangeNode : HostNode {
  explicit ExchangeNode(platform::testing::TempDir& dir, const std::string& name) {
    auto ds = platform::datastore::LevelDatastore::Open(dir.File(name), platform::datastore::Compression::kNone);
    bs = platform::blockstore::NewBlockstore(*ds);
    ex = Bitswap::New(cc::Background(), NewFromIpfsHost(*h, &routing, nullptr), bs);
  }
  ~ExchangeNode() { (void)ex->Close(); }
  StubRouting routing;
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  std::shared_ptr<Bitswap> ex;
};

TEST(BitswapOverHosts, TwoExchangesFetchOverLoopback) {
  platform::testing::TempDir dir;
  ExchangeNode server(dir, "server"), fetcher(dir, "fetcher");
  std::vector<Block> blocks;
  std::vector<Cid> keys;
  for (uint32_t i = 0; i < 12; ++i) {
    blocks.push_back(MakeBlock(1000 + i * 20000, 200 + i));
    keys.push_back(blocks.back().Cid());
    ASSERT_TRUE(server.ex->HasBlock(blocks.back()).has_value());
  }
  fetcher.ConnectTo(server);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
  auto got = fetcher.ex->GetBlocks(ctx, keys);
  cancel();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), blocks.size());
  ASSERT_TRUE(Eventually([&] { return fetcher.ex->Stat()->Wantlist.empty(); }));
  auto st = *fetcher.ex->Stat();
  EXPECT_EQ(st.BlocksReceived, blocks.size());
  EXPECT_EQ(st.DupBlksReceived, 0u);
  EXPECT_GT(server.ex->LedgerForPeer(fetcher.n.id).Sent, 0u);
}

TEST(BitswapOverHosts, AScriptedPeerReadsTheWalletAndSuppliesABlock) {
  struct Case {
    std::string wallet;
  };
  for (const Case& c : {Case{"0xabc-wallet"}, Case{""}}) {
    SCOPED_TRACE("wallet '" + c.wallet + "'");
    WalletGuard w(c.wallet);
    platform::testing::TempDir dir;
    ExchangeNode node(dir, "node");
    HostNode scripted;
    auto records = cc::Chan<Bytes>::Make(64);
    scripted.h->SetStreamHandler(ProtocolBitswap, Collect(records));
    node.ConnectTo(scripted);

    const Block want = MakeBlock(777, c.wallet.empty() ? 91 : 90);
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
    auto ch = cc::BlockOn(node.ex->AsyncGetBlocks(ctx, {want.Cid()}));
    ASSERT_TRUE(ch.has_value());

    // The node's want message.
    std::multimap<int, std::string> fields;
    for (;;) {
      std::optional<Bytes> next = NextRecord(records);
      ASSERT_TRUE(next.has_value()) << "no want message came";
      const Bytes rec = std::move(*next);
      auto m = message::FromNet(rec);
      ASSERT_TRUE(m.has_value());
      auto entries = (*m)->Wantlist();
      if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.Cid == want.Cid() && !e.Cancel; })) {
        fields = TopFields(rec);
        break;
      }
    }
    if (c.wallet.empty()) {
      EXPECT_EQ(fields.count(4), 0u);
    } else {
      ASSERT_EQ(fields.count(4), 1u);
      EXPECT_EQ(fields.find(4)->second, c.wallet);
    }
    ASSERT_EQ(fields.count(5), 1u);
    EXPECT_EQ(fields.find(5)->second, c.wallet + "sign");

    // The scripted peer answers with the block, naming its own supplier account.
    auto s = cc::BlockOn(scripted.h->NewStream(cc::Background(), node.n.id, {ProtocolBitswap}));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto reply = message::NewMsgWithWallet(false, "X-supplier");
    reply->AddBlock(want);
    auto frame = EncodeFor(ProtocolBitswap, *reply);
    ASSERT_TRUE(WriteAll(**s, *frame).has_value());
    auto [b, ok] = ch->Recv();
    cancel();
    ASSERT_TRUE(ok);
    EXPECT_EQ(b.Cid(), want.Cid());
    EXPECT_EQ(decision::AccountContribute().Load(want.Cid().String()).value_or(""), "X-supplier");
    (void)(*s)->Close();
  }
}

// A peer that sent blocks and whose connection this node closed itself (the user's
// disconnect) stays away; one whose connection ended from its side is dialled again.
TEST(BitswapOverHosts, AUsersDisconnectStaysWhileAPeersCloseIsDialledBack) {
  platform::testing::TempDir dir;
  ExchangeNode server(dir, "server"), fetcher(dir, "fetcher");
  const Block held = MakeBlock(4000, 31);
  ASSERT_TRUE(server.ex->HasBlock(held).has_value());
  fetcher.ConnectTo(server);
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
    auto got = fetcher.ex->GetBlocks(ctx, {held.Cid()});
    cancel();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
  }
  ASSERT_GT(fetcher.ex->LedgerForPeer(server.n.id).Recv, 0u);
  // A want stays live: the case the redial is for.
  auto [wctx, wcancel] = cc::WithCancel(cc::Background());
  auto ch = cc::BlockOn(fetcher.ex->AsyncGetBlocks(wctx, {MakeBlock(4000, 32).Cid(), MakeBlock(4000, 33).Cid()}));
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Eventually([&] { return !fetcher.ex->Stat()->Wantlist.empty(); }));

  // The user's disconnect: well past the first redial's wait, still apart.
  ASSERT_TRUE(fetcher.h->Network().ClosePeer(server.n.id).has_value());
  std::this_thread::sleep_for(2s);
  EXPECT_NE(fetcher.h->Network().Connectedness(server.n.id), pnet::Connected);

  // The server sends a block on the next connection and then ends it: the fetcher, still
  // wanting the other block, dials back by itself.
  fetcher.ConnectTo(server);
  ASSERT_TRUE(Eventually([&] { return server.h->Network().Connectedness(fetcher.n.id) == pnet::Connected; }));
  ASSERT_TRUE(server.ex->HasBlock(MakeBlock(4000, 32)).has_value());
  ASSERT_TRUE(Eventually([&] { return fetcher.ex->LedgerForPeer(server.n.id).Recv > 0; }));
  ASSERT_TRUE(server.h->Network().ClosePeer(fetcher.n.id).has_value());
  ASSERT_TRUE(Eventually([&] { return server.h->Network().Connectedness(fetcher.n.id) != pnet::Connected; }));
  EXPECT_TRUE(Eventually([&] { return fetcher.h->Network().Connectedness(server.n.id) == pnet::Connected; }, 60s))
      << "the fetcher never dialled the server again";
  wcancel();
}

// Many peers, each a real host over loopback, flood one exchange with want lists of blocks it
// lacks, as many as each peer's own bound takes: all of them together keep no more than the
// bound of all peers, and an honest peer's small list, sent in the middle of the flood, is
// filed whole and stays; the node still serves that peer a block it holds.
TEST(BitswapOverHosts, WantListFloodsOfManyPeersStayWithinTheBoundAndAnHonestListIsKept) {
  platform::testing::TempDir dir;
  ExchangeNode node(dir, "node");
  constexpr int kFlooders = 20;
  static_assert(kFlooders * decision::kMaxWantsPerPeer > decision::kMaxWantsAllPeers + decision::kMaxWantsPerPeer);
  std::vector<std::unique_ptr<HostNode>> flooders;
  // One message to the node on a stream of its own.
  auto send = [&](HostNode& h, const message::BitSwapMessage& m) {
    auto s = cc::BlockOn(h.h->NewStream(cc::Background(), node.n.id, {ProtocolBitswap}));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto frame = EncodeFor(ProtocolBitswap, m);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(WriteAll(**s, *frame).has_value());
    (void)(*s)->Close();
  };
  auto flood = [&](HostNode& h, const std::string& who, size_t n) {
    auto m = message::New(true);
    for (size_t i = 0; i < n; ++i) m->AddEntry(Block(platform::ToBytes(who + std::to_string(i))).Cid(), 1);
    send(h, *m);
  };
  HostNode honest;
  honest.ConnectTo(node);
  const Block held = MakeBlock(3000, 4242);
  ASSERT_TRUE(node.ex->HasBlock(held).has_value());
  for (int f = 0; f < kFlooders; ++f) {
    flooders.push_back(std::make_unique<HostNode>());
    flooders.back()->ConnectTo(node);
    ASSERT_NO_FATAL_FAILURE(flood(*flooders.back(), "flood" + std::to_string(f), decision::kMaxWantsPerPeer));
    // Past the bound already: sixteen full lists fill it.
    if (f == kFlooders - 3) {
      // The honest peer's list, of blocks the node lacks.
      auto m = message::New(false);
      for (uint32_t i = 0; i < 50; ++i) m->AddEntry(MakeBlock(60, 9000 + i).Cid(), 1);
      ASSERT_NO_FATAL_FAILURE(send(honest, *m));
    }
  }
  decision::Engine& engine = node.ex->Engine();
  // Every flooder's list was handled (each has a ledger with wants).
  ASSERT_TRUE(Eventually([&] {
    size_t with = 0;
    for (auto& f : flooders) with += engine.PeerWantsNothing(f->n.id) ? 0 : 1;
    return with == flooders.size();
  }, 60s));
  ASSERT_TRUE(Eventually([&] { return node.ex->WantlistForPeer(honest.n.id).size() == 50; }, 60s))
      << node.ex->WantlistForPeer(honest.n.id).size() << " of the honest peer's 50 wants filed";
  EXPECT_LE(engine.LackingWants(), decision::kMaxWantsAllPeers);
  size_t total = 0;
  for (auto& f : flooders) total += node.ex->WantlistForPeer(f->n.id).size();
  EXPECT_LE(total, decision::kMaxWantsAllPeers);
  // And the node still serves the honest peer.
  auto records = cc::Chan<Bytes>::Make(64);
  honest.h->SetStreamHandler(ProtocolBitswap, Collect(records));
  auto m = message::New(false);
  m->AddEntry(held.Cid(), 1);
  ASSERT_NO_FATAL_FAILURE(send(honest, *m));
  bool got = false;
  while (!got) {
    std::optional<Bytes> rec = NextRecord(records);
    ASSERT_TRUE(rec.has_value()) << "the held block never came";
    auto in = message::FromNet(*rec);
    ASSERT_TRUE(in.has_value());
    for (const auto& b : (*in)->Blocks()) got = got || b.Cid() == held.Cid();
  }
  EXPECT_EQ(node.ex->WantlistForPeer(honest.n.id).size(), 50u);
}

}  // namespace
}  // namespace ipfs::bitswap::network
