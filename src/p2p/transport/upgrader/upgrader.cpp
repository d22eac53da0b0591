#include "p2p/transport/upgrader/upgrader.h"

#include <atomic>

#include "platform/concurrency/serial_queue.h"
#include "p2p/core/transport/cancel_guard.h"

namespace p2p::transport::upgrader {

namespace conc = platform::concurrency;
using core::transport::MuxedStream;

const platform::Error& ErrNilPeer() {
  static const auto* e = new platform::Error("nil peer");
  return *e;
}

namespace {

// A secured connection and the multiplexer over it, as one CapableConn.
class TransportConn final : public CapableConn {
 public:
  TransportConn(core::mux::MuxedConnPtr m, core::sec::SecureConnPtr s, core::transport::Transport& t)
      : m_(std::move(m)), s_(std::move(s)), t_(t) {}
  ~TransportConn() override { (void)m_->Close(); }

  Result<std::shared_ptr<MuxedStream>> AcceptStream() override { return m_->AcceptStream(); }
  Task<Result<std::shared_ptr<MuxedStream>>> AsyncAcceptStream() override {
    return m_->AsyncAcceptStream();
  }
  Result<std::shared_ptr<MuxedStream>> OpenStream() override { return m_->OpenStream(); }
  Task<Result<std::shared_ptr<MuxedStream>>> AsyncOpenStream() override {
    return m_->AsyncOpenStream();
  }
  Result<void> Close() override { return m_->Close(); }
  bool IsClosed() const override { return m_->IsClosed(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return s_->LocalMultiaddr(); }
  core::peer::ID LocalPeer() const override { return s_->LocalPeer(); }
  core::crypto::PrivKeyPtr LocalPrivateKey() const override { return s_->LocalPrivateKey(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return s_->RemoteMultiaddr(); }
  core::peer::ID RemotePeer() const override { return s_->RemotePeer(); }
  core::crypto::PubKeyPtr RemotePublicKey() const override { return s_->RemotePublicKey(); }
  core::transport::Transport& Transport() const override { return t_; }

 private:
  core::mux::MuxedConnPtr m_;
  core::sec::SecureConnPtr s_;
  core::transport::Transport& t_;
};

class UpgradedListener final : public core::transport::Listener {
 public:
  UpgradedListener(Upgrader& u, core::transport::Transport& t, std::shared_ptr<RawListener> raw)
      : u_(u), t_(t), raw_(std::move(raw)) {
    std::tie(ctx_, cancel_) = conc::WithCancel(conc::Background());
    queue_ = std::make_unique<conc::SerialQueue>(ctx_);
    queue_->TrySpawn(AcceptLoop());
  }
  ~UpgradedListener() override {
    (void)Close();
    queue_->Close();
  }

  Result<std::shared_ptr<CapableConn>> Accept() override { return conc::BlockOn(AsyncAccept()); }
  Task<Result<std::shared_ptr<CapableConn>>> AsyncAccept() override {
    std::shared_ptr<CapableConn> got;
    conc::Select sel;
    sel.Recv(incoming_, [&](std::shared_ptr<CapableConn> c) { got = std::move(c); }).Done(ctx_);
    co_await conc::AsyncRun(sel);
    if (got) co_return got;
    co_return std::unexpected(failure_.value_or(platform::Error("listener closed")));
  }
  std::string Addr() const override { return raw_->Addr(); }
  Result<void> Close() override {
    cancel_();
    return raw_->Close();
  }
  multiaddr::Multiaddr Multiaddr() const override { return raw_->Multiaddr(); }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      auto op = raw_->AsyncAccept();
      auto c = co_await std::move(op);
      if (!c) {
        if (!ctx_.Err()) {
          failure_ = c.error();
          cancel_();
        }
        co_return;
      }
      // Too many upgrades at once: this connection is refused rather than queued.
      if (!queue_->TrySpawn(UpgradeOne(*c))) (void)(*c)->Close();
    }
  }

  Task<void> UpgradeOne(RawConnPtr c) {
    auto [ctx, cancel] = conc::WithTimeout(ctx_, AcceptTimeout);
    auto op = u_.UpgradeInbound(ctx, t_, c);
    auto r = co_await std::move(op);
    cancel();
    if (!r) co_return;
    conc::Select sel;
    bool taken = false;
    sel.Send(incoming_, *r, [&] { taken = true; }).Done(ctx_);
    co_await conc::AsyncRun(sel);
    if (!taken) (void)(*r)->Close();
  }

  Upgrader& u_;
  core::transport::Transport& t_;
  std::shared_ptr<RawListener> raw_;
  conc::Context ctx_;
  conc::CancelFunc cancel_;
  conc::Chan<std::shared_ptr<CapableConn>> incoming_ =
      conc::Chan<std::shared_ptr<CapableConn>>::Make(AcceptQueueLength);
  // Set by the accept loop before it cancels the context; read by Accept after it saw the end.
  std::optional<platform::Error> failure_;
  std::unique_ptr<conc::SerialQueue> queue_;
};

}  // namespace

Task<Result<std::shared_ptr<CapableConn>>> Upgrader::UpgradeOutbound(
    Context ctx, core::transport::Transport& t, RawConnPtr c, core::peer::ID p) {
  if (p.empty()) {
    (void)c->Close();
    co_return std::unexpected(ErrNilPeer());
  }
  co_return co_await Upgrade(ctx, t, c, p);
}

Task<Result<std::shared_ptr<CapableConn>>> Upgrader::UpgradeInbound(
    Context ctx, core::transport::Transport& t, RawConnPtr c) {
  co_return co_await Upgrade(ctx, t, c, std::nullopt);
}

Task<Result<std::shared_ptr<CapableConn>>> Upgrader::Upgrade(Context ctx,
                                                             core::transport::Transport& t,
                                                             RawConnPtr c,
                                                             std::optional<core::peer::ID> p) {
  auto fail = [&](platform::Error e) -> Result<std::shared_ptr<CapableConn>> {
    (void)c->Close();
    return std::unexpected(std::move(e));
  };
  const auto remote = c->RemoteMultiaddr();
  if (Filters && Filters(remote)) co_return fail(platform::Error("blocked connection from " + remote.String()));

  // Every step below reads from the connection; closing it is how the context ends them.
  core::transport::CancelGuard guard(ctx, [c] { (void)c->Close(); });
  auto ended = [&](const platform::Error& e) { return ctx.Err() ? *ctx.Err() : e; };

  RawConnPtr conn = c;
  if (Protector) {
    auto pc = Protector->Protect(conn);
    if (!pc) co_return fail(platform::Error::Wrap(pc.error(), "failed to setup private network protector"));
    conn = *pc;
  } else if (core::pnet::ForcePrivateNetwork()) {
    co_return fail(core::pnet::ErrNotInPrivateNetwork());
  }
  if (!Secure) co_return fail(platform::Error("failed to negotiate security protocol: no security transport"));
  core::sec::SecureConnPtr sconn;
  {
    auto op = p ? Secure->AsyncSecureOutbound(ctx, conn, *p) : Secure->AsyncSecureInbound(ctx, conn);
    auto r = co_await std::move(op);
    if (!r) co_return fail(platform::Error::Wrap(ended(r.error()), "failed to negotiate security protocol"));
    sconn = *r;
  }
  if (!Muxer) co_return fail(platform::Error("failed to negotiate stream multiplexer: no multiplexer"));
  auto op = Muxer->NewConn(sconn, !p.has_value());
  auto m = co_await std::move(op);
  if (!m) {
    (void)sconn->Close();
    co_return fail(platform::Error::Wrap(ended(m.error()), "failed to negotiate stream multiplexer"));
  }
  if (ctx.Err()) {
    (void)(*m)->Close();
    co_return fail(*ctx.Err());
  }
  co_return std::make_shared<TransportConn>(*m, sconn, t);
}

std::shared_ptr<core::transport::Listener> Upgrader::UpgradeListener(
    core::transport::Transport& t, std::shared_ptr<RawListener> l) {
  return std::make_shared<UpgradedListener>(*this, t, std::move(l));
}

}  // namespace p2p::transport::upgrader
