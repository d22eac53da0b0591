#include "ipfs/bitswap/testnet/virtual.h"

#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::testnet {

namespace cc = platform::concurrency;
using network::ID;
using platform::Result;

class VirtualNetwork::Peer final : public network::BitSwapNetwork, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::shared_ptr<VirtualNetwork> net, ID self, std::shared_ptr<decision::PeerTagger> tagger)
      : net_(std::move(net)), self_(std::move(self)), tagger_(std::move(tagger)) {}

  cc::Task<Result<void>> ConnectTo(cc::Context, ID p) override {
    if (!net_->find(p)) co_return platform::Err("no such peer in the virtual network");
    net_->ConnectPeers(self_, p);
    co_return Result<void>{};
  }
  std::shared_ptr<decision::PeerTagger> ConnectionManager() override { return tagger_; }

  cc::Chan<ID> FindProvidersAsync(const cc::Context&, const network::Cid& c, int max) override {
    std::vector<ID> found;
    {
      cc::ScopedLock l(net_->mu_);
      auto it = net_->providers_.find(c);
      if (it != net_->providers_.end()) found = it->second;
    }
    auto out = cc::Chan<ID>::Make(static_cast<size_t>(std::max(max, 0)));
    int n = 0;
    for (const ID& p : found) {
      if (p == self_ || n >= max) continue;
      out.TrySend(p);
      ++n;
    }
    out.Close();
    return out;
  }

  class Sender final : public network::MessageSender {
   public:
    Sender(std::shared_ptr<Peer> from, ID to) : from_(std::move(from)), to_(std::move(to)) {}
    cc::Task<Result<void>> Close() override { co_return Result<void>{}; }
    Result<void> Reset() override { return {}; }
    cc::Task<Result<void>> SendMsg(cc::Context, message::MessagePtr m) override {
      return from_->SendOnStream(to_, std::move(m));
    }

   private:
    std::shared_ptr<Peer> from_;
    ID to_;
  };

  cc::Task<Result<network::MessageSenderPtr>> NewMessageSender(cc::Context, ID p) override {
    if (!net_->find(p)) co_return platform::Err("no such peer in the virtual network");
    co_return std::make_shared<Sender>(shared_from_this(), p);
  }

  cc::Task<Result<void>> Provide(cc::Context, network::Cid c) override {
    cc::ScopedLock l(net_->mu_);
    auto& v = net_->providers_[c];
    if (std::find(v.begin(), v.end(), self_) == v.end()) v.push_back(self_);
    co_return Result<void>{};
  }

  // A message on a stream of its own: written once the receiving side has room (at most
  // kWindow messages of all senders waiting there), then read and handled there in the
  // background, as a reader task of the receiver would: the sender only encodes.
  cc::Task<Result<void>> SendMessage(cc::Context ctx, ID p, message::MessagePtr m) override {
    auto to = net_->find(p);
    if (!to) co_return platform::Err("no such peer in the virtual network");
    platform::SharedBytes frame = encode(*m);
    m.reset();
    auto acquire = to->window_.Acquire(ctx);
    if (!co_await std::move(acquire)) co_return std::unexpected(ctx.Err().value_or(cc::Canceled()));
    sent_.fetch_add(1, std::memory_order_relaxed);
    // Read on a loop of its own, as the reader of a new inbound stream is placed on the next
    // loop in turn. Read on the sender's loop instead, the frame's decoding (its blocks'
    // hashes) held up the sender's next message on that loop.
    cc::Spawn(cc::ExecutorPool::Network().Executor(), deliverFrame(to, self_, std::move(frame)));
    co_return Result<void>{};
  }

  // A message on a long-lived stream: handled in order, the writer waiting for it.
  cc::Task<Result<void>> SendOnStream(ID p, message::MessagePtr m) {
    auto to = net_->find(p);
    if (!to) co_return platform::Err("no such peer in the virtual network");
    auto decoded = decode(encode(*m));
    if (!decoded) co_return std::unexpected(decoded.error());
    sent_.fetch_add(1, std::memory_order_relaxed);
    auto op = deliver(to, self_, std::move(*decoded), false);
    co_await std::move(op);
    co_return Result<void>{};
  }

  static constexpr size_t kWindow = 32;

  void SetDelegate(network::Receiver* r) override {
    cc::ScopedLock l(mu_);
    receiver_ = r;
  }
  void RemoveDelegate() override {
    cc::ScopedLock l(mu_);
    receiver_ = nullptr;
    idle_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return inflight_ == 0; });
  }
  network::Stats Stats() const override {
    return {sent_.load(std::memory_order_relaxed), recvd_.load(std::memory_order_relaxed)};
  }
  ID Self() const override { return self_; }

  network::Receiver* enter() {
    cc::ScopedLock l(mu_);
    if (!receiver_) return nullptr;
    ++inflight_;
    return receiver_;
  }
  void leave() {
    cc::ScopedLock l(mu_);
    if (--inflight_ == 0) idle_.NotifyAll();
  }

 private:
  static std::string ipfs_wallet();

  // What a peer would read: the newer wire form with the wallet stamped at write time, in a
  // buffer of its own (as a stream's reader reads each record into one).
  static platform::SharedBytes encode(message::BitSwapMessage& m) {
    m.SetWallet(ipfs_wallet());
    const message::pb::Message record = m.ToProtoV1();
    const size_t n = record.Size();
    platform::SharedBytes::Builder buf(n);
    record.MarshalToSizedBuffer(buf.Writable(), n);
    return std::move(buf).Finish(n);
  }
  // Decoded as a stream's reader decodes: large blocks stay in the record's buffer.
  static Result<message::MessagePtr> decode(platform::SharedBytes record) {
    return message::FromNetBuffer(std::move(record));
  }

  // The receiving side's reader: decodes the frame, then handles the message; a frame that
  // does not decode reaches the receiver's ReceiveError, as a bad frame on a stream would.
  static cc::Task<void> deliverFrame(std::shared_ptr<Peer> to, ID from, platform::SharedBytes frame) {
    auto decoded = decode(std::move(frame));
    if (!decoded) {
      if (network::Receiver* r = to->enter()) {
        r->ReceiveError(decoded.error());
        to->leave();
      }
      to->window_.Release();
      co_return;
    }
    auto op = deliver(std::move(to), std::move(from), std::move(*decoded), true);
    co_await std::move(op);
  }

  static cc::Task<void> deliver(std::shared_ptr<Peer> to, ID from, message::MessagePtr m, bool windowed) {
    if (network::Receiver* r = to->enter()) {
      auto op = r->ReceiveMessage(cc::Background(), from, std::move(m));
      co_await std::move(op);
      to->leave();
      to->recvd_.fetch_add(1, std::memory_order_relaxed);
    }
    if (windowed) to->window_.Release();
  }

  cc::AsyncSemaphore window_{kWindow};

  std::shared_ptr<VirtualNetwork> net_;
  const ID self_;
  std::shared_ptr<decision::PeerTagger> tagger_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> recvd_{0};
  cc::Mutex mu_;
  cc::CondVar idle_;
  network::Receiver* receiver_ GUARDED_BY(mu_) = nullptr;
  int inflight_ GUARDED_BY(mu_) = 0;
};

}  // namespace ipfs::bitswap::testnet

#include "ipfs/cmd/wallet/wallet.h"

namespace ipfs::bitswap::testnet {

std::string VirtualNetwork::Peer::ipfs_wallet() { return ipfs::cmd::wallet::Wallet(); }

std::shared_ptr<network::BitSwapNetwork> VirtualNetwork::Adapter(const ID& self,
                                                                 std::shared_ptr<decision::PeerTagger> tagger) {
  auto p = std::make_shared<Peer>(shared_from_this(), self, std::move(tagger));
  cc::ScopedLock l(mu_);
  peers_[self] = p;
  return p;
}

std::shared_ptr<VirtualNetwork::Peer> VirtualNetwork::find(const ID& p) {
  cc::ScopedLock l(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? nullptr : it->second.lock();
}

void VirtualNetwork::ConnectPeers(const ID& a, const ID& b) {
  {
    cc::ScopedLock l(mu_);
    auto key = std::minmax(a.raw(), b.raw());
    if (!links_.insert({key.first, key.second}).second) return;
  }
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    if (auto peer = find(x)) {
      if (auto* r = peer->enter()) {
        r->PeerConnected(y);
        peer->leave();
      }
    }
  }
}

void VirtualNetwork::DisconnectPeers(const ID& a, const ID& b) {
  {
    cc::ScopedLock l(mu_);
    auto key = std::minmax(a.raw(), b.raw());
    if (!links_.erase({key.first, key.second})) return;
  }
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    if (auto peer = find(x)) {
      if (auto* r = peer->enter()) {
        r->PeerDisconnected(y, false);
        peer->leave();
      }
    }
  }
}

}  // namespace ipfs::bitswap::testnet
