#include "quic/libp2ptls/transport.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <optional>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/cancel_guard.h"
#include "platform/concurrency/mutex.h"

namespace quic::libp2ptls {

namespace cc = platform::concurrency;
namespace sec = p2p::core::sec;
using p2p::core::transport::Deadline;
using p2p::core::transport::RawConnPtr;
using platform::concurrency::Task;

namespace {

// Bytes asked of the raw connection per read: a TLS record and its overhead.
constexpr size_t kReadChunk = 16 * 1024 + 512;

std::unexpected<platform::Error> Fail(const std::string& text) { return platform::Err("tls: " + text); }

// One TLS session and the buffers between it and the raw connection.
class Session {
 public:
  ~Session() {
    if (s_) gnutls_deinit(s_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Result<void> Init(const Identity& id, bool server, p2p::core::peer::ID expected) {
    server_ = server;
    expected_ = std::move(expected);
    if (gnutls_init(&s_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0) {
      s_ = nullptr;
      return Fail("cannot create a session");
    }
    gnutls_session_set_ptr(s_, this);
    if (gnutls_priority_set_direct(s_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) < 0) {
      return Fail("invalid priority settings");
    }
    if (gnutls_certificate_allocate_credentials(&cred_) < 0) {
      cred_ = nullptr;
      return Fail("cannot allocate credentials");
    }
    gnutls_datum_t c{const_cast<uint8_t*>(id.certificateDER.data()), unsigned(id.certificateDER.size())};
    gnutls_datum_t k{const_cast<uint8_t*>(id.privateKeyDER.data()), unsigned(id.privateKeyDER.size())};
    if (gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0) < 0) {
      return Fail("cannot load the certificate");
    }
    if (gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_) < 0) return Fail("cannot set the credentials");
    // Both sides prove their identity.
    if (server) gnutls_certificate_server_set_request(s_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s_, &Session::Verify);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN.data())), unsigned(kALPN.size())};
    if (gnutls_alpn_set_protocols(s_, &alpn, 1, 0) < 0) return Fail("cannot set the application protocol");
    // Secrets never leave the process.
    gnutls_session_set_keylog_function(s_, [](gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; });
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_pull_function(s_, &Session::Pull);
    gnutls_transport_set_push_function(s_, &Session::Push);
    return {};
  }

  gnutls_session_t get() const { return s_; }

  // Bytes read from the peer, for the library's next pull. Only the reading side calls.
  void Feed(platform::ByteView b) {
    if (inAt_ == in_.size()) {
      in_.clear();
      inAt_ = 0;
    }
    platform::Append(in_, b);
  }
  bool HasOutput() {
    cc::ScopedLock lock(outMu_);
    return !out_.empty();
  }
  // Takes what the library has written so far.
  platform::Bytes TakeOutput() {
    cc::ScopedLock lock(outMu_);
    platform::Bytes b;
    b.swap(out_);
    return b;
  }

  const std::optional<platform::Error>& VerifyError() const { return verifyError_; }
  const p2p::core::crypto::PubKeyPtr& PeerKey() const { return peerKey_; }

 private:
  static Session* Of(gnutls_session_t s) { return static_cast<Session*>(gnutls_session_get_ptr(s)); }

  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* self = static_cast<Session*>(p);
    size_t have = self->in_.size() - self->inAt_;
    if (have == 0) {
      gnutls_transport_set_errno(self->s_, EAGAIN);
      return -1;
    }
    size_t n = std::min(len, have);
    std::copy_n(self->in_.begin() + self->inAt_, n, static_cast<uint8_t*>(data));
    self->inAt_ += n;
    return ssize_t(n);
  }

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* self = static_cast<Session*>(p);
    cc::ScopedLock lock(self->outMu_);
    auto* b = static_cast<const uint8_t*>(data);
    self->out_.insert(self->out_.end(), b, b + len);
    return ssize_t(len);
  }

  static int Verify(gnutls_session_t s) {
    Session* self = Of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    std::vector<Bytes> chain;
    for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    auto pub = PubKeyFromCertChain(chain);
    if (!pub) {
      self->verifyError_ = pub.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (!self->expected_.empty() && !p2p::core::peer::MatchesPublicKey(self->expected_, **pub)) {
      auto got = p2p::core::peer::IDFromPublicKey(**pub);
      self->verifyError_ = platform::Error::Wrap(
          sec::ErrPeerIDMismatch(), "tls: expected " + self->expected_.String() + ", got " +
                                        (got ? got->String() : std::string("an unreadable key")));
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    self->peerKey_ = *pub;
    return 0;
  }

  gnutls_session_t s_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool server_ = false;
  p2p::core::peer::ID expected_;
  std::optional<platform::Error> verifyError_;
  p2p::core::crypto::PubKeyPtr peerKey_;
  // Read side: touched by the handshake, then by the one reader.
  platform::Bytes in_;
  size_t inAt_ = 0;
  // What the library wrote; the reader (alerts, key updates) and the writer both push.
  cc::Mutex outMu_;
  platform::Bytes out_ GUARDED_BY(outMu_);
};

class TlsConn final : public sec::SecureConn {
 public:
  TlsConn(RawConnPtr raw, std::unique_ptr<Session> session, p2p::core::crypto::PrivKeyPtr localKey,
          p2p::core::peer::ID localPeer, p2p::core::crypto::PubKeyPtr remoteKey, p2p::core::peer::ID remotePeer)
      : raw_(std::move(raw)),
        session_(std::move(session)),
        localKey_(std::move(localKey)),
        localPeer_(std::move(localPeer)),
        remoteKey_(std::move(remoteKey)),
        remotePeer_(std::move(remotePeer)),
        writeLock_(1) {}
  ~TlsConn() override { (void)raw_->Close(); }

  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      ssize_t r = gnutls_record_recv(session_->get(), out.data(), out.size());
      // The library may have answered something (a key update): it goes out in order with
      // the writer's records.
      if (session_->HasOutput()) {
        auto flush = FlushIfIdle();
        if (auto f = co_await std::move(flush); !f) co_return std::unexpected(f.error());
      }
      if (r > 0) co_return size_t(r);
      if (r == 0) co_return platform::Err(p2p::core::network::ErrEOF());
      if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) {
        if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return platform::Err(p2p::core::network::ErrEOF());
        if (gnutls_error_is_fatal(int(r))) co_return Fail(gnutls_strerror(int(r)));
        continue;
      }
      auto more = ReadMore();
      if (auto m = co_await std::move(more); !m) co_return std::unexpected(m.error());
    }
  }

  Task<Result<size_t>> AsyncWrite(platform::ByteView data) override {
    auto locked = WriteLocked(data);
    auto r = co_await std::move(locked);
    // What the reader made the library write while this write held the lock is sent now.
    auto flush = FlushIfIdle();
    if (auto f = co_await std::move(flush); !f && r) co_return std::unexpected(f.error());
    co_return r;
  }

  Result<void> Close() override { return raw_->Close(); }
  bool IsClosed() const override { return raw_->IsClosed(); }
  Result<void> SetDeadline(Deadline t) override { return raw_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return raw_->SetReadDeadline(t); }
  Deadline ReadDeadline() const override { return raw_->ReadDeadline(); }
  Result<void> SetWriteDeadline(Deadline t) override { return raw_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return raw_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return raw_->RemoteMultiaddr(); }

  p2p::core::peer::ID LocalPeer() const override { return localPeer_; }
  p2p::core::crypto::PrivKeyPtr LocalPrivateKey() const override { return localKey_; }
  p2p::core::peer::ID RemotePeer() const override { return remotePeer_; }
  p2p::core::crypto::PubKeyPtr RemotePublicKey() const override { return remoteKey_; }

 private:
  struct Release {
    cc::AsyncSemaphore& s;
    ~Release() { s.Release(); }
  };

  Task<Result<size_t>> WriteLocked(platform::ByteView data) {
    co_await writeLock_.Acquire();
    Release release{writeLock_};
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = gnutls_record_send(session_->get(), data.data() + done, data.size() - done);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r < 0) co_return Fail(gnutls_strerror(int(r)));
      done += size_t(r);
      // Records go out as they are made, so a large write does not gather in memory.
      auto out = session_->TakeOutput();
      auto w = raw_->AsyncWrite(out);
      if (auto wr = co_await std::move(w); !wr) co_return std::unexpected(wr.error());
    }
    co_return data.size();
  }

  // Sends what the library wrote and nobody sent yet, only if no write holds the lock. A
  // reader must never queue behind a writer that waits for the peer to read, or two peers
  // writing at once would stall each other for good: the output it sees may even be the
  // writer's own record between its making and its sending. The holder runs this after it
  // lets go, so output left while it held the lock is still sent, in the library's order.
  Task<Result<void>> FlushIfIdle() {
    while (session_->HasOutput()) {
      if (!writeLock_.TryAcquire()) co_return Result<void>{};
      Release release{writeLock_};
      auto out = session_->TakeOutput();
      if (out.empty()) continue;
      auto w = raw_->AsyncWrite(out);
      if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
    }
    co_return Result<void>{};
  }

  Task<Result<void>> ReadMore() {
    platform::Bytes buf(kReadChunk);
    auto read = raw_->AsyncRead(buf);
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(n.error());
    session_->Feed(platform::ByteView(buf.data(), *n));
    co_return Result<void>{};
  }

  RawConnPtr raw_;
  std::unique_ptr<Session> session_;
  p2p::core::crypto::PrivKeyPtr localKey_;
  p2p::core::peer::ID localPeer_;
  p2p::core::crypto::PubKeyPtr remoteKey_;
  p2p::core::peer::ID remotePeer_;
  // One write to the raw connection at a time, in the order the library made the records.
  cc::AsyncSemaphore writeLock_;
};

}  // namespace

Result<std::shared_ptr<Transport>> Transport::New(const p2p::core::crypto::PrivKeyPtr& key) {
  if (!key) return Fail("no host key");
  auto id = p2p::core::peer::IDFromPrivateKey(*key);
  if (!id) return std::unexpected(id.error());
  auto identity = NewIdentity(key);
  if (!identity) return std::unexpected(identity.error());
  return std::shared_ptr<Transport>(new Transport(std::move(*identity), std::move(*id)));
}

Task<Result<sec::SecureConnPtr>> Transport::AsyncSecureInbound(cc::Context ctx, RawConnPtr insecure) {
  return Handshake(std::move(ctx), std::move(insecure), true, {});
}

Task<Result<sec::SecureConnPtr>> Transport::AsyncSecureOutbound(cc::Context ctx, RawConnPtr insecure,
                                                                p2p::core::peer::ID p) {
  return Handshake(std::move(ctx), std::move(insecure), false, std::move(p));
}

Task<Result<sec::SecureConnPtr>> Transport::Handshake(cc::Context ctx, RawConnPtr insecure, bool server,
                                                      p2p::core::peer::ID expected) {
  // A context that ends closes the connection, which ends the handshake's reads.
  p2p::core::transport::CancelGuard guard(ctx, [insecure] { (void)insecure->Close(); });
  auto fail = [&](platform::Error e) -> std::unexpected<platform::Error> {
    (void)insecure->Close();
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return std::unexpected(std::move(e));
  };

  auto session = std::make_unique<Session>();
  if (auto r = session->Init(identity_, server, expected); !r) co_return fail(r.error());
  platform::Bytes buf(kReadChunk);
  for (;;) {
    int r = gnutls_handshake(session->get());
    // Send what the step produced (alerts included) before looking at its result.
    if (auto out = session->TakeOutput(); !out.empty()) {
      auto w = insecure->AsyncWrite(out);
      auto wr = co_await std::move(w);
      if (!wr && r >= 0) co_return fail(platform::Error::Wrap(wr.error(), "tls: handshake"));
    }
    if (r == GNUTLS_E_SUCCESS) break;
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      auto read = insecure->AsyncRead(buf);
      auto n = co_await std::move(read);
      if (!n) co_return fail(platform::Error::Wrap(n.error(), "tls: handshake"));
      session->Feed(platform::ByteView(buf.data(), *n));
      continue;
    }
    if (session->VerifyError()) co_return fail(*session->VerifyError());
    if (gnutls_error_is_fatal(r)) {
      std::string text = gnutls_strerror(r);
      if (r == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        text += std::string(" (") + gnutls_alert_get_name(gnutls_alert_get(session->get())) + ")";
      }
      co_return fail(platform::Error("tls: handshake failed: " + text));
    }
  }
  // TLS 1.3 with the certificate checked; anything else never gets here.
  if (gnutls_protocol_get_version(session->get()) != GNUTLS_TLS1_3) {
    co_return fail(platform::Error("tls: the peer did not speak TLS 1.3"));
  }
  auto peerKey = session->PeerKey();
  if (!peerKey) co_return fail(platform::Error("tls: the peer presented no certificate"));
  auto remote = p2p::core::peer::IDFromPublicKey(*peerKey);
  if (!remote) co_return fail(remote.error());
  co_return std::make_shared<TlsConn>(std::move(insecure), std::move(session), identity_.hostKey, localPeer_,
                                      std::move(peerKey), std::move(*remote));
}

}  // namespace quic::libp2ptls
