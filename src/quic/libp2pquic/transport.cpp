#include "quic/libp2pquic/transport.h"

#include <boost/asio/post.hpp>

#include "multiaddr/net/convert.h"
#include "p2p/core/mux/mux.h"
#include "p2p/core/network/network.h"
#include "platform/concurrency/executor.h"
#include "platform/crypto/hmac.h"

#include <openssl/rand.h>
#include "quic/client.h"

namespace quic::libp2pquic {

using multiaddr::Multiaddr;
using p2p::core::peer::ID;
using platform::concurrency::BlockOn;
using platform::concurrency::ExecutorPool;
namespace crypto = p2p::core::crypto;

namespace {

platform::Error toPlatform(const Error& e) { return platform::Error(e.Text()); }

// A wall-clock deadline as the steady clock of the QUIC streams; the zero time stays zero.
Time toSteady(tpt::Deadline t) {
  if (t == tpt::Deadline{}) return Time{};
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - std::chrono::system_clock::now());
}

// Runs a wait for a session's loop where it may block: never on a network thread.
void offPool(std::function<void()> f) {
  if (ExecutorPool::Network().InPool()) {
    boost::asio::post(ExecutorPool::Blocking().Executor(), std::move(f));
  } else {
    f();
  }
}

class stream final : public tpt::MuxedStream {
 public:
  explicit stream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  platform::Result<size_t> Read(std::span<uint8_t> out) override { return result(s_->Read(out)); }
  Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    auto r = co_await s_->AsyncRead(out);
    co_return result(r);
  }
  platform::Result<size_t> Write(platform::ByteView data) override { return result(s_->Write(data)); }
  Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    auto r = co_await s_->AsyncWrite(data);
    co_return result(r);
  }
  platform::Result<void> Close() override {
    if (auto r = s_->Close(); !r) return std::unexpected(toPlatform(r.error()));
    return {};
  }
  platform::Result<void> Reset() override {
    s_->CancelRead(0);
    s_->CancelWrite(0);
    return {};
  }
  platform::Result<void> SetDeadline(tpt::Deadline t) override {
    readDeadline_ = t;
    s_->SetDeadline(toSteady(t));
    return {};
  }
  platform::Result<void> SetReadDeadline(tpt::Deadline t) override {
    readDeadline_ = t;
    s_->SetReadDeadline(toSteady(t));
    return {};
  }
  tpt::Deadline ReadDeadline() const override { return readDeadline_; }
  platform::Result<void> SetWriteDeadline(tpt::Deadline t) override {
    s_->SetWriteDeadline(toSteady(t));
    return {};
  }

 private:
  // Bytes count first; the error that ended the call comes with the next one.
  static platform::Result<size_t> result(const IOResult& r) {
    if (r.n > 0 || !r.err) return r.n;
    if (*r.err == ErrEOF()) return std::unexpected(p2p::core::network::ErrEOF());
    if (r.err->Canceled()) return std::unexpected(p2p::core::mux::ErrReset());
    return std::unexpected(toPlatform(*r.err));
  }

  std::shared_ptr<Stream> s_;
  tpt::Deadline readDeadline_{};
};

class conn final : public tpt::CapableConn {
 public:
  conn(std::shared_ptr<Session> sess, std::shared_ptr<transport> t, crypto::PrivKeyPtr key, ID local,
       Multiaddr localMA, ID remote, crypto::PubKeyPtr remoteKey, Multiaddr remoteMA)
      : sess_(std::move(sess)), transport_(std::move(t)), privKey_(std::move(key)), localPeer_(std::move(local)),
        localMultiaddr_(std::move(localMA)), remotePeerID_(std::move(remote)), remotePubKey_(std::move(remoteKey)),
        remoteMultiaddr_(std::move(remoteMA)) {}

  platform::Result<std::shared_ptr<tpt::MuxedStream>> AcceptStream() override {
    return wrap(sess_->AcceptStream(platform::concurrency::Background()));
  }
  Task<platform::Result<std::shared_ptr<tpt::MuxedStream>>> AsyncAcceptStream() override {
    auto op = sess_->AsyncAcceptStream(platform::concurrency::Background());
    auto r = co_await std::move(op);
    co_return wrap(std::move(r));
  }
  platform::Result<std::shared_ptr<tpt::MuxedStream>> OpenStream() override {
    return wrap(sess_->OpenStreamSync(platform::concurrency::Background()));
  }
  Task<platform::Result<std::shared_ptr<tpt::MuxedStream>>> AsyncOpenStream() override {
    auto op = sess_->AsyncOpenStreamSync(platform::concurrency::Background());
    auto r = co_await std::move(op);
    co_return wrap(std::move(r));
  }
  platform::Result<void> Close() override {
    offPool([s = sess_] { (void)s->Close(); });
    return {};
  }
  bool IsClosed() const override { return sess_->Context().Err().has_value(); }
  Multiaddr LocalMultiaddr() const override { return localMultiaddr_; }
  ID LocalPeer() const override { return localPeer_; }
  crypto::PrivKeyPtr LocalPrivateKey() const override { return privKey_; }
  Multiaddr RemoteMultiaddr() const override { return remoteMultiaddr_; }
  ID RemotePeer() const override { return remotePeerID_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remotePubKey_; }
  tpt::Transport& Transport() const override { return *transport_; }

 private:
  static platform::Result<std::shared_ptr<tpt::MuxedStream>> wrap(Result<std::shared_ptr<Stream>> r) {
    if (!r) return std::unexpected(toPlatform(r.error()));
    return std::make_shared<stream>(std::move(*r));
  }

  std::shared_ptr<Session> sess_;
  std::shared_ptr<transport> transport_;
  crypto::PrivKeyPtr privKey_;
  ID localPeer_;
  Multiaddr localMultiaddr_;
  ID remotePeerID_;
  crypto::PubKeyPtr remotePubKey_;
  Multiaddr remoteMultiaddr_;
};

class listener final : public tpt::Listener {
 public:
  listener(std::shared_ptr<baseServer> server, std::shared_ptr<reuseConn> c, std::shared_ptr<transport> t,
           crypto::PrivKeyPtr key, ID local, ::multiaddr::Multiaddr localMA)
      : quicListener_(std::move(server)), conn_(std::move(c)), transport_(std::move(t)), privKey_(std::move(key)),
        localPeer_(std::move(local)), localMultiaddr_(std::move(localMA)) {}

  platform::Result<std::shared_ptr<tpt::CapableConn>> Accept() override { return BlockOn(AsyncAccept()); }
  Task<platform::Result<std::shared_ptr<tpt::CapableConn>>> AsyncAccept() override {
    for (;;) {
      auto op = quicListener_->AsyncAccept(platform::concurrency::Background());
      auto s = co_await std::move(op);
      if (!s) co_return std::unexpected(toPlatform(s.error()));
      auto c = setupConn(*s);
      if (c) co_return *c;
      // A peer whose certificate or address gives no libp2p identity is turned away.
      offPool([sess = *s, text = c.error().Text()] { (void)sess->CloseWithError(0, text); });
    }
  }
  std::string Addr() const override { return addrString(quicListener_->Addr_()); }
  platform::Result<void> Close() override {
    auto r = quicListener_->Close();
    if (!closed_.exchange(true)) conn_->DecreaseCount();
    if (!r) return std::unexpected(toPlatform(r.error()));
    return {};
  }
  ::multiaddr::Multiaddr Multiaddr() const override { return localMultiaddr_; }

 private:
  platform::Result<std::shared_ptr<tpt::CapableConn>> setupConn(const std::shared_ptr<Session>& s) {
    auto key = s->ConnectionState().PeerPublicKey;
    if (!key) return std::unexpected(platform::Error("no libp2p key in the peer's certificate"));
    auto id = p2p::core::peer::IDFromPublicKey(*key);
    if (!id) return std::unexpected(id.error());
    auto remoteMA = toQuicMultiaddr(s->RemoteAddr());
    if (!remoteMA) return std::unexpected(remoteMA.error());
    return std::make_shared<conn>(s, transport_, privKey_, localPeer_, localMultiaddr_, *id, key, *remoteMA);
  }

  std::shared_ptr<baseServer> quicListener_;
  std::shared_ptr<reuseConn> conn_;
  std::shared_ptr<transport> transport_;
  crypto::PrivKeyPtr privKey_;
  ID localPeer_;
  ::multiaddr::Multiaddr localMultiaddr_;
  std::atomic<bool> closed_{false};
};

Task<void> giveBackWhenDone(platform::concurrency::Context ctx, std::shared_ptr<reuseConn> c) {
  co_await platform::concurrency::AsyncDone(ctx);
  c->DecreaseCount();
}

platform::Result<platform::net::UdpEndpoint> endpointOf(const Addr& a) {
  if (a.ip.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return platform::net::UdpEndpoint(boost::asio::ip::address_v4(b), a.port);
  }
  if (a.ip.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return platform::net::UdpEndpoint(boost::asio::ip::address_v6(b), a.port);
  }
  return std::unexpected(platform::Error("not a UDP address"));
}

}  // namespace

const Config& quicConfig() {
  static const auto* c = new Config([] {
    Config c;
    c.AcceptToken = [](const Addr&, const std::optional<Token>&) { return true; };
    c.MaxReceiveStreamFlowControlWindow = 3 * (1 << 20);
    c.MaxReceiveConnectionFlowControlWindow = 4.5 * (1 << 20);
    c.MaxIncomingStreams = 1000;
    c.MaxIncomingUniStreams = -1;
    c.KeepAlive = true;
    return c;
  }());
  return *c;
}

const Multiaddr& quicMA() {
  static const auto* m = new Multiaddr([] {
    auto r = multiaddr::NewMultiaddr("/quic");
    if (!r) throw platform::Panic(r.error().Text());
    return *r;
  }());
  return *m;
}

bool IsQuicMultiaddr(const Multiaddr& m) {
  auto ps = m.Protocols();
  if (ps.size() != 3) return false;
  const int first = ps[0].Code;
  const bool ip = first == multiaddr::P_IP4 || first == multiaddr::P_IP6 || first == multiaddr::P_DNS ||
                  first == multiaddr::P_DNS4 || first == multiaddr::P_DNS6 || first == multiaddr::P_DNSADDR;
  return ip && ps[1].Code == multiaddr::P_UDP && ps[2].Code == multiaddr::P_QUIC;
}

platform::Result<Multiaddr> toQuicMultiaddr(const Addr& a) {
  multiaddr::net::NetAddr na;
  na.Network = a.ip.size() == 4 ? "udp4" : "udp6";
  na.IP = a.ip;
  na.Port = a.port;
  auto m = multiaddr::net::FromNetAddr(na);
  if (!m) return std::unexpected(m.error());
  return m->Encapsulate(quicMA());
}

platform::Result<Addr> fromQuicMultiaddr(const Multiaddr& m) {
  auto base = m.Decapsulate(quicMA());
  if (!base) return std::unexpected(platform::Error("not a QUIC multiaddress: " + m.String()));
  auto na = multiaddr::net::ToNetAddr(*base);
  if (!na) return std::unexpected(na.error());
  Addr a;
  a.ip = na->IP;
  a.port = na->Port;
  return a;
}

platform::Bytes statelessResetKey(const crypto::PrivKey& key) {
  // A keyed hash under the host key's bytes: stable for the host, and one-way, so the tokens
  // it yields (which travel in clear) reveal nothing of the host key.
  auto raw = key.Bytes();
  if (!raw) {
    // No bytes to derive from: a random key still answers forgotten connections of this run.
    // Without one either, no key at all: resets stay off rather than come from a guessable key.
    platform::Bytes k(32);
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return {};
    return k;
  }
  static constexpr std::string_view label = "libp2p quic stateless reset key";
  const platform::ByteView data(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  auto mac = platform::crypto::HmacSha256(*raw, data);
  return platform::Bytes(mac.begin(), mac.end());
}

platform::Result<std::shared_ptr<transport>> NewTransport(crypto::PrivKeyPtr key) {
  auto id = p2p::core::peer::IDFromPrivateKey(*key);
  if (!id) return std::unexpected(id.error());
  auto identity = libp2ptls::NewIdentity(key);
  if (!identity) return std::unexpected(platform::Error(identity.error().Text()));
  auto t = std::shared_ptr<transport>(new transport());
  t->privKey_ = std::move(key);
  t->localPeer_ = *id;
  t->identity_ = std::move(*identity);
  t->config_ = quicConfig();
  // One bound for what received data holds on all of the transport's connections, dialled and
  // accepted alike.
  t->config_.ReceiveMemory =
      std::make_shared<quic::flowcontrol::receiveMemory>(quic::flowcontrol::receiveMemory::kDefaultBound);
  if (auto k = statelessResetKey(*t->privKey_); !k.empty()) {
    t->config_.StatelessResetKey = std::make_shared<const platform::Bytes>(std::move(k));
  }
  return t;
}

platform::Result<void> transport::Close() {
  connManager_.Close();
  return {};
}

platform::Result<std::shared_ptr<tpt::CapableConn>> transport::Dial(const platform::concurrency::Context& ctx,
                                                                    const Multiaddr& addr, const ID& p) {
  return BlockOn(AsyncDial(ctx, addr, p));
}

Task<platform::Result<std::shared_ptr<tpt::CapableConn>>> transport::AsyncDial(platform::concurrency::Context ctx,
                                                                               Multiaddr addr, ID p) {
  auto args = multiaddr::net::DialArgs(addr);
  if (!args) co_return std::unexpected(args.error());
  auto& [network, host] = *args;
  // Only IP addresses are dialled here; names are resolved by the host before it dials.
  auto raddr = fromQuicMultiaddr(addr);
  if (!raddr) co_return std::unexpected(raddr.error());
  auto ep = endpointOf(*raddr);
  if (!ep) co_return std::unexpected(ep.error());
  handshake::TLSConfig tls;
  tls.identity = identity_;
  tls.expectedPeer = p;
  auto c = connManager_.Dial(network, *ep);
  if (!c) co_return std::unexpected(toPlatform(c.error()));
  auto op = AsyncDialContext(ctx, *c, *raddr, host, tls, config_);
  auto sess = co_await std::move(op);
  if (!sess) {
    (*c)->DecreaseCount();
    co_return std::unexpected(toPlatform(sess.error()));
  }
  auto key = (*sess)->ConnectionState().PeerPublicKey;
  if (!key) {
    (*c)->DecreaseCount();
    co_return std::unexpected(platform::Error("libp2pquic BUG: expected remote pub key to be set"));
  }
  platform::concurrency::Spawn(ExecutorPool::Network().Executor(), giveBackWhenDone((*sess)->Context(), *c));
  auto localMA = toQuicMultiaddr((*c)->LocalAddr());
  if (!localMA) co_return std::unexpected(localMA.error());
  co_return std::make_shared<conn>(*sess, shared_from_this(), privKey_, localPeer_, *localMA, p, key, addr);
}

platform::Result<std::shared_ptr<tpt::Listener>> transport::Listen(const Multiaddr& addr) {
  auto args = multiaddr::net::DialArgs(addr);
  if (!args) return std::unexpected(args.error());
  auto laddr = fromQuicMultiaddr(addr);
  if (!laddr) return std::unexpected(laddr.error());
  auto ep = endpointOf(*laddr);
  if (!ep) return std::unexpected(ep.error());
  auto c = connManager_.Listen(args->first, *ep);
  if (!c) return std::unexpected(toPlatform(c.error()));
  // From here on a failure gives the socket use back, so the collector can close the socket.
  handshake::TLSConfig tls;
  tls.identity = identity_;
  auto server = quic::Listen(*c, &tls, &config_);
  if (!server) {
    (*c)->DecreaseCount();
    return std::unexpected(toPlatform(server.error()));
  }
  auto localMA = toQuicMultiaddr((*server)->Addr_());
  if (!localMA) {
    (void)(*server)->Close();
    (*c)->DecreaseCount();
    return std::unexpected(localMA.error());
  }
  return std::make_shared<listener>(*server, *c, shared_from_this(), privKey_, localPeer_, *localMA);
}

}  // namespace quic::libp2pquic
