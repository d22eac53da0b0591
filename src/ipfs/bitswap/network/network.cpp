#include "ipfs/bitswap/network/network.h"

#include "platform/net/message_budget.h"

#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "ipfs/cmd/wallet/wallet.h"
#include "ipfs/log/eventlog.h"
#include "p2p/core/host/host.h"
#include "p2p/core/network/sender_group.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/core/routing/routing.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/net/message.h"

namespace ipfs::bitswap::network {

namespace pnet = p2p::core::network;
using platform::Bytes;
using platform::ByteView;

namespace {

const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap_network"));
  return *log;
}

// Collects the one frame an encoder writes.
struct BytesWriter final : message::Writer {
  Bytes out;
  Result<void> Write(ByteView frame) override {
    out.assign(frame.begin(), frame.end());
    return {};
  }
};

pnet::Deadline ToWall(std::chrono::steady_clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
}

// Writes `m` on `s` in the encoding of the stream's protocol, with `walletlist` stamped now.
cc::Task<Result<void>> msgToStream(cc::Context ctx, pnet::StreamPtr s, message::MessagePtr m) {
  m->SetWallet(ipfs::cmd::wallet::Wallet());
  const auto dl = ctx.Deadline();
  const pnet::Deadline deadline = dl ? ToWall(*dl) : std::chrono::system_clock::now() + sendMessageTimeout;
  if (auto r = s->SetWriteDeadline(deadline); !r) Log()->Warningf("error setting deadline: {}", r.error().Text());
  auto frame = EncodeFor(s->Protocol(), *m);
  if (!frame) co_return std::unexpected(frame.error());
  size_t done = 0;
  while (done < frame->size()) {
    auto op = s->AsyncWrite(ByteView(frame->data() + done, frame->size() - done));
    auto n = co_await std::move(op);
    if (!n) {
      Log()->Debugf("error: {}", n.error().Text());
      co_return std::unexpected(n.error());
    }
    done += *n;
  }
  if (auto r = s->SetWriteDeadline(pnet::Deadline{}); !r) {
    Log()->Warningf("error resetting deadline: {}", r.error().Text());
  }
  co_return Result<void>{};
}

// Waits (at most 60 s) for the peer to end its side; anything else resets the stream.
cc::Task<Result<void>> awaitEOF(pnet::StreamPtr s) {
  (void)s->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  uint8_t b = 0;
  auto op = s->AsyncRead(std::span<uint8_t>(&b, 1));
  auto r = co_await std::move(op);
  if (!r) {
    if (r.error().Is(pnet::ErrEOF())) co_return Result<void>{};
    (void)s->Reset();
    co_return std::unexpected(r.error());
  }
  (void)s->Reset();
  co_return platform::Err("read data when expecting EOF");
}

class impl;

class streamMessageSender final : public MessageSender {
 public:
  explicit streamMessageSender(pnet::StreamPtr s) : s_(std::move(s)) {}
  cc::Task<Result<void>> Close() override {
    if (auto r = s_->Close(); !r) {
      (void)s_->Reset();
      co_return std::unexpected(r.error());
    }
    auto op = awaitEOF(s_);
    co_return co_await std::move(op);
  }
  Result<void> Reset() override { return s_->Reset(); }
  cc::Task<Result<void>> SendMsg(cc::Context ctx, message::MessagePtr m) override {
    return msgToStream(std::move(ctx), s_, std::move(m));
  }

 private:
  pnet::StreamPtr s_;
};

class impl final : public BitSwapNetwork, public pnet::Notifiee, public std::enable_shared_from_this<impl> {
 public:
  impl(p2p::core::host::Host& host, p2p::core::routing::ContentRouting* routing,
       std::shared_ptr<decision::PeerTagger> tagger)
      : host_(host), routing_(routing), tagger_(std::move(tagger)) {}
  ~impl() override { RemoveDelegate(); }

  cc::Task<Result<void>> ConnectTo(cc::Context ctx, ID p) override {
    return host_.Connect(std::move(ctx), p2p::core::peer::AddrInfo{std::move(p), {}});
  }
  // The address of the peer's last connection needs no peer store entry: a store at its bound
  // per peer may have let other addresses of the peer take the place of that one.
  cc::Task<Result<void>> Reconnect(cc::Context ctx, ID p) override {
    p2p::core::peer::AddrInfo info{p, {}};
    {
      cc::ScopedLock l(mu_);
      if (auto it = lastAddrs_.find(p); it != lastAddrs_.end()) info.Addrs.push_back(it->second.first);
    }
    return host_.Connect(std::move(ctx), std::move(info));
  }
  std::shared_ptr<decision::PeerTagger> ConnectionManager() override { return tagger_; }

  cc::Chan<ID> FindProvidersAsync(const cc::Context& ctx, const Cid& c, int max) override {
    auto out = cc::Chan<ID>::Make(static_cast<size_t>(std::max(max, 0)));
    if (!routing_ || max <= 0) {
      out.Close();
      return out;
    }
    auto self = shared_from_this();
    cc::Spawn(cc::ExecutorPool::Network().Executor(), findProviders(self, ctx, c, max, out));
    return out;
  }

  cc::Task<Result<MessageSenderPtr>> NewMessageSender(cc::Context ctx, ID p) override {
    auto op = newStreamToPeer(std::move(ctx), std::move(p));
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<streamMessageSender>(*s);
  }

  cc::Task<Result<void>> Provide(cc::Context ctx, Cid c) override {
    if (!routing_) co_return platform::Err("routing: operation or key not supported");
    auto* r = routing_;
    auto op = cc::RunBlocking([r, ctx, c] { return r->Provide(ctx, c, true); });
    co_return co_await std::move(op);
  }

  cc::Task<Result<void>> SendMessage(cc::Context ctx, ID p, message::MessagePtr m) override {
    auto op = newStreamToPeer(ctx, std::move(p));
    auto s = co_await std::move(op);
    if (!s) co_return std::unexpected(s.error());
    auto w = msgToStream(ctx, *s, std::move(m));
    if (auto r = co_await std::move(w); !r) {
      (void)(*s)->Reset();
      co_return std::unexpected(r.error());
    }
    stats_.sent.fetch_add(1, std::memory_order_relaxed);
    // The message is written and counted: a failing close no longer makes the send fail.
    if (auto r = (*s)->Close(); !r) {
      Log()->Debugf("error closing stream after send: {}", r.error().Text());
      (void)(*s)->Reset();
      co_return Result<void>{};
    }
    // Releases the stream once the peer has ended its side, in the background.
    cc::Spawn(cc::ExecutorPool::Network().Executor(), [](pnet::StreamPtr s) -> cc::Task<void> {
      auto op = awaitEOF(s);
      (void)co_await std::move(op);
    }(*s));
    co_return Result<void>{};
  }

  void SetDelegate(Receiver* r) override {
    {
      cc::ScopedLock l(mu_);
      receiver_ = r;
      registered_ = true;
    }
    std::weak_ptr<impl> weak = shared_from_this();
    for (const auto& proto : {ProtocolBitswap, ProtocolBitswapOne, ProtocolBitswapNoVers}) {
      host_.SetStreamHandler(proto, [weak](pnet::StreamPtr s) { return serve(weak, std::move(s)); });
    }
    host_.Network().Notify(this);
    // Connections made before the receiver registered (a peer that dialled in, or local
    // discovery, while the node was still starting) get no notification of their own: they are
    // reported here, each once, whether this sweep or the notification sees it first.
    for (const auto& c : host_.Network().Conns()) Connected(host_.Network(), *c);
  }

  void RemoveDelegate() override {
    {
      cc::ScopedLock l(mu_);
      if (!registered_) return;
      registered_ = false;
      receiver_ = nullptr;
      reported_.clear();
      // Calls already inside the receiver finish before the receiver may go.
      idle_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return inflight_ == 0; });
    }
    for (const auto& proto : {ProtocolBitswap, ProtocolBitswapOne, ProtocolBitswapNoVers}) {
      host_.RemoveStreamHandler(proto);
    }
    host_.Network().StopNotify(this);
  }

  network::Stats Stats() const override {
    return {stats_.sent.load(std::memory_order_relaxed), stats_.recvd.load(std::memory_order_relaxed)};
  }
  ID Self() const override { return host_.ID(); }

  // Notifiee.
  void Connected(pnet::Network&, pnet::Conn& c) override {
    if (Receiver* r = enterForConn(&c)) {
      r->PeerConnected(c.RemotePeer());
      leave();
    }
  }
  // Only a connection that was reported connected is reported gone, so the receiver's count of
  // a peer's connections never goes below the ones it was told of.
  void Disconnected(pnet::Network& n, pnet::Conn& c) override {
    // The mark is read and the entry removed at once: a handling that ends after this finds
    // no entry and keeps the address itself, one that ended before has set the mark read here.
    auto [r, sent] = enterForGoneConn(&c);
    rememberAddr(c, sent);
    // What the peer spoke on connections that ended is no promise for the next one: a peer
    // that restarted takes a moment to serve the exchange again, and a stream proposed lazily
    // on what the peer store remembers would lose its first message without a word. Until
    // identify tells again, the next stream waits for the peer's answer.
    if (n.Connectedness(c.RemotePeer()) != pnet::Connected) {
      (void)host_.Peerstore().RemoveProtocols(c.RemotePeer(), {ProtocolBitswap, ProtocolBitswapOne, ProtocolBitswapNoVers});
    }
    if (r) {
      r->PeerDisconnected(c.RemotePeer(), c.ClosedHere());
      leave();
    }
  }
  void OpenedStream(pnet::Network&, pnet::Stream&) override {}
  void ClosedStream(pnet::Network&, pnet::Stream&) override {}
  void Listen(pnet::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(pnet::Network&, const multiaddr::Multiaddr&) override {}

 private:
  // Keeps the remote address of a connection that ended, for Reconnect. Only peers that sent
  // blocks are worth dialling back, so only they (on this connection or an earlier one) are
  // kept: peer IDs cost nothing to make, and a crowd of them that connect and go must not push
  // out a holder's entry. A peer kept again moves to the newest place; at the bound the
  // longest unrefreshed goes first.
  void rememberAddr(pnet::Conn& c, bool sentBlocks) {
    auto addr = c.RemoteMultiaddr();
    if (addr.empty()) return;
    cc::ScopedLock l(mu_);
    const ID p = c.RemotePeer();
    if (auto it = lastAddrs_.find(p); it != lastAddrs_.end()) {
      it->second.first = std::move(addr);
      lastAddrOrder_.splice(lastAddrOrder_.end(), lastAddrOrder_, it->second.second);
      return;
    }
    if (!sentBlocks) return;
    if (lastAddrs_.size() >= kRememberedAddrs) {
      lastAddrs_.erase(lastAddrOrder_.front());
      lastAddrOrder_.pop_front();
    }
    lastAddrOrder_.push_back(p);
    lastAddrs_.emplace(p, std::make_pair(std::move(addr), std::prev(lastAddrOrder_.end())));
  }
  Receiver* enter() {
    cc::ScopedLock l(mu_);
    if (!receiver_) return nullptr;
    ++inflight_;
    return receiver_;
  }
  // As enter, for a connection's arrival (reported once).
  Receiver* enterForConn(const pnet::Conn* c) {
    cc::ScopedLock l(mu_);
    if (!receiver_) return nullptr;
    if (!reported_.emplace(c, false).second) return nullptr;
    ++inflight_;
    return receiver_;
  }
  // For a connection's departure: removes its entry and tells whether blocks the node wanted
  // came on it, under one lock with the mark's setting; and as enter, the receiver when the
  // arrival was reported (only then is the departure).
  std::pair<Receiver*, bool> enterForGoneConn(const pnet::Conn* c) {
    cc::ScopedLock l(mu_);
    auto it = reported_.find(c);
    if (it == reported_.end()) return {nullptr, false};
    const bool sent = it->second;
    reported_.erase(it);
    if (!receiver_) return {nullptr, sent};
    ++inflight_;
    return {receiver_, sent};
  }
  void leave() {
    cc::ScopedLock l(mu_);
    if (--inflight_ == 0) idle_.NotifyAll();
  }

  cc::Task<Result<pnet::StreamPtr>> newStreamToPeer(cc::Context ctx, ID p) {
    auto op = host_.NewStream(std::move(ctx), std::move(p), {ProtocolBitswap, ProtocolBitswapOne, ProtocolBitswapNoVers});
    co_return co_await std::move(op);
  }

  static cc::Task<void> findProviders(std::shared_ptr<impl> self, cc::Context ctx, Cid c, int max, cc::Chan<ID> out) {
    auto* routing = self->routing_;
    // The router's search is a blocking call that hands its records on a channel.
    auto op = cc::RunBlocking([routing, ctx, c, max] { return routing->FindProvidersAsync(ctx, c, max); });
    cc::Chan<p2p::core::peer::AddrInfo> found = co_await std::move(op);
    const ID me = self->host_.ID();
    bool stop = false;
    while (!stop) {
      std::optional<p2p::core::peer::AddrInfo> info;
      {
        cc::Select sel;
        sel.Recv(found, [&](p2p::core::peer::AddrInfo ai, bool ok) {
             if (ok) info = std::move(ai);
           })
            .Done(ctx);
        auto run = cc::AsyncRun(sel);
        if (co_await std::move(run) == 1) break;
      }
      if (!info) break;
      if (info->ID == me) continue;
      self->host_.Peerstore().AddAddrs(info->ID, info->Addrs, providerAddrTTL);
      cc::Select sel;
      sel.Send(out, info->ID).Done(ctx, [&stop] { stop = true; });
      auto run = cc::AsyncRun(sel);
      co_await std::move(run);
    }
    out.Close();
  }

  // Runs one inbound stream with the adapter held alive for it.
  static cc::Task<void> serve(std::weak_ptr<impl> weak, pnet::StreamPtr s) {
    auto self = weak.lock();
    if (!self) {
      (void)s->Reset();
      co_return;
    }
    auto op = self->handleNewStream(s);
    co_await std::move(op);
  }

  cc::Task<void> handleNewStream(pnet::StreamPtr s) {
    {
      cc::ScopedLock l(mu_);
      if (!receiver_) {
        (void)s->Reset();
        (void)s->Close();
        co_return;
      }
    }
    const ID peer = s->Conn().RemotePeer();
    {
      cc::ScopedLock l(mu_);
      int& n = inbound_[peer];
      if (n >= kMaxInboundStreamsPerPeer) {
        Log()->Warningf("peer {} holds {} inbound bitswap streams already; resetting another", peer.String(), n);
        (void)s->Reset();
        co_return;
      }
      ++n;
    }
    const std::string sender = pnet::SenderGroup(s->Conn());
    for (;;) {
      // An idle bitswap stream may wait for its next message as long as the connection lives.
      auto lenOp = platform::net::ReadVarintLength(*s, message::kMaxMessageSize, pnet::Deadline{});
      Result<uint64_t> length = co_await std::move(lenOp);
      // A large message takes its room in its sender's share before its bytes are taken off
      // the stream (while it waits, its body stays in the stream's receive window, which flow
      // control bounds, and the sender can send no more on the stream), and the same room in
      // the budget of all peers' messages in decoding once all of its bytes are in, held until
      // it has been handled. A sender whose body is slow or never comes holds only its own
      // share, never room other hosts' messages need.
      std::optional<platform::net::MessageBudget::Permit> permit;
      Result<Bytes> rec = std::unexpected(platform::Error("no message"));
      if (!length) {
        rec = std::unexpected(length.error());
      } else {
        auto [wctx, wcancel] = cc::WithTimeout(cc::Background(), kDecodeBudgetWait);
        auto enter = decodeBudget_.EnterShare(*length, sender, wctx);
        permit = co_await std::move(enter);
        wcancel();
        if (!permit) {
          Log()->Debugf("bitswap net: a message of {} bytes from {} found no room in its sender's share",
                        *length, peer.String());
          (void)s->Reset();
          break;
        }
        // A large body takes a while on a shared link: that it is coming is news to the
        // wants waiting on this peer.
        if (Receiver* r = this->enter()) {
          r->MessageArriving(peer, *length);
          leave();
        }
        // The body may take as long as a sender gives itself to write a message: a slow body
        // holds only its own sender's share, and a holder's envelopes over a slow uplink must
        // not be cut while they arrive.
        auto bodyOp = platform::net::ReadVarintBody(*s, *length, std::chrono::system_clock::now() + sendMessageTimeout);
        rec = co_await std::move(bodyOp);
        if (rec) {
          auto [bctx, bcancel] = cc::WithTimeout(cc::Background(), kDecodeBudgetWait);
          auto budget = permit->EnterBudget(bctx);
          const bool in = co_await std::move(budget);
          bcancel();
          if (!in) {
            Log()->Debugf("bitswap net: a message of {} bytes from {} found no room among those in decoding",
                          *length, peer.String());
            (void)s->Reset();
            break;
          }
        }
      }
      // The record's buffer is its own: the message's large blocks keep it instead of a copy.
      Result<message::MessagePtr> m = rec ? message::FromNetBuffer(std::move(*rec)) : std::unexpected(rec.error());
      if (!m) {
        if (!m.error().Is(pnet::ErrEOF())) {
          (void)s->Reset();
          if (Receiver* r = enter()) {
            r->ReceiveError(m.error());
            leave();
          }
          Log()->Debugf("bitswap net handleNewStream from {} error: {}", peer.String(), m.error().Text());
        }
        break;
      }
      // Once per message: the peer's text is made only when debug lines are written.
      if (Log()->Leveled().Enabled(ipfs::log::LevelDebug)) Log()->Debugf("bitswap net handleNewStream from {}", peer.String());
      Receiver* r = enter();
      if (!r) break;
      auto recv = r->ReceiveMessage(cc::Background(), peer, std::move(*m));
      // Only a block this node wanted makes the peer a sender worth dialling back: blocks
      // nobody asked for cost a stranger nothing to send.
      const bool wanted = co_await std::move(recv);
      leave();
      if (wanted) {
        bool departed = false;
        {
          cc::ScopedLock l(mu_);
          auto it = reported_.find(&s->Conn());
          if (it != reported_.end()) it->second = true;
          departed = it == reported_.end();
        }
        // The connection ended while the message was handled (a holder that restarts right
        // after sending): its departure found no mark, so the address is kept now, for the
        // redials that follow it.
        if (departed) rememberAddr(s->Conn(), true);
      }
      stats_.recvd.fetch_add(1, std::memory_order_relaxed);
    }
    (void)s->Close();
    cc::ScopedLock l(mu_);
    if (auto it = inbound_.find(peer); it != inbound_.end() && --it->second <= 0) inbound_.erase(it);
  }

  p2p::core::host::Host& host_;
  p2p::core::routing::ContentRouting* routing_;
  std::shared_ptr<decision::PeerTagger> tagger_;
  struct {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> recvd{0};
  } stats_;
  cc::Mutex mu_;
  cc::CondVar idle_;
  Receiver* receiver_ GUARDED_BY(mu_) = nullptr;
  bool registered_ GUARDED_BY(mu_) = false;
  int inflight_ GUARDED_BY(mu_) = 0;
  std::unordered_map<ID, int, p2p::core::peer::IDHash> inbound_ GUARDED_BY(mu_);
  // What the messages of all peers being read, decoded and handled may take: 16 MiB is four
  // messages of the largest size, or some thirty envelopes of blocks as a serving peer sends
  // them; one remote host may hold half of it, room for the envelopes a serving peer's workers
  // send at once. A message that finds no room in its sender's share within kDecodeBudgetWait,
  // or none in the budget within it once its bytes are in, ends its stream; its body may take
  // sendMessageTimeout to arrive, holding only its sender's share meanwhile.
  static constexpr auto kDecodeBudgetWait = std::chrono::seconds(30);
  platform::net::MessageBudget decodeBudget_{16 << 20, 8 << 20};
  // The connections reported connected and not yet gone, with whether blocks came on each.
  std::unordered_map<const pnet::Conn*, bool> reported_ GUARDED_BY(mu_);
  // The remote address of each sender's last ended connection, the longest unrefreshed first
  // in the order.
  static constexpr size_t kRememberedAddrs = 4096;
  std::list<ID> lastAddrOrder_ GUARDED_BY(mu_);
  std::unordered_map<ID, std::pair<multiaddr::Multiaddr, std::list<ID>::iterator>, p2p::core::peer::IDHash> lastAddrs_
      GUARDED_BY(mu_);
};

}  // namespace

Result<Bytes> EncodeFor(const std::string& protocol, const message::BitSwapMessage& m) {
  BytesWriter w;
  Result<void> r;
  if (protocol == ProtocolBitswap) {
    r = m.ToNetV1(w);
  } else if (protocol == ProtocolBitswapOne || protocol == ProtocolBitswapNoVers) {
    r = m.ToNetV0(w);
  } else {
    return platform::Err("unrecognized protocol on remote: " + protocol);
  }
  if (!r) return std::unexpected(r.error());
  return std::move(w.out);
}

std::shared_ptr<BitSwapNetwork> NewFromIpfsHost(p2p::core::host::Host& host,
                                                p2p::core::routing::ContentRouting* routing,
                                                std::shared_ptr<decision::PeerTagger> tagger) {
  return std::make_shared<impl>(host, routing, std::move(tagger));
}

}  // namespace ipfs::bitswap::network
