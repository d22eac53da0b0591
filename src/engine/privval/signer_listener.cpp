#include "engine/privval/signer_listener.h"

#include "engine/p2p/conn/secret_connection.h"
#include "platform/encoding/hex.h"

namespace engine::privval {

using p2p::conn::NetConnPtr;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

// The mark carried by socket failures: their text stays as it was, and Error::Is still finds
// the connection's own error values (ErrTimeout, ErrClosed) by that text.
constexpr const char* kNetCodespace = "privval-net";
constexpr uint32_t kNetCode = 1;

Error MarkNet(const Error& e) {
  if (e.Is(p2p::conn::ErrEOF()) || e.Is(p2p::conn::ErrUnexpectedEOF())) return e;
  return Error(kNetCodespace, kNetCode, e.Text());
}

}  // namespace

bool IsNetError(const Error& e) {
  static const auto* mark = new Error(kNetCodespace, kNetCode, "");
  return e.Is(*mark);
}

Result<size_t> timeoutConn::Read(uint8_t* buf, size_t n) {
  if (auto d = conn_->SetReadDeadline(Clock::now() + timeout_); !d) return std::unexpected(MarkNet(d.error()));
  auto r = conn_->Read(buf, n);
  if (!r) return std::unexpected(MarkNet(r.error()));
  return r;
}

Result<void> timeoutConn::Write(platform::ByteView data) {
  if (auto d = conn_->SetWriteDeadline(Clock::now() + timeout_); !d) return std::unexpected(MarkNet(d.error()));
  auto r = conn_->Write(data);
  if (!r) return std::unexpected(MarkNet(r.error()));
  return r;
}

TCPListener::TCPListener(std::unique_ptr<p2p::conn::TcpListener> ln, crypto::ed25519::PrivKeyEd25519 secretConnKey,
                         crypto::PubKeyPtr expectedPubKey, ListenerTimeouts timeouts)
    : ln_(std::move(ln)),
      secretConnKey_(std::move(secretConnKey)),
      expectedPubKey_(std::move(expectedPubKey)),
      timeouts_(timeouts) {}

Result<NetConnPtr> TCPListener::Accept() {
  ln_->SetDeadline(Clock::now() + timeouts_.accept);
  auto tc = ln_->Accept();
  if (!tc) return std::unexpected(MarkNet(tc.error()));
  auto conn = std::make_shared<timeoutConn>(*tc, timeouts_.readWrite);
  auto sc = p2p::conn::SecretConnection::Make(conn, secretConnKey_);
  if (!sc) return std::unexpected(sc.error());
  const auto& remote = (*sc)->RemotePubKey();
  if (!expectedPubKey_ || !remote || !remote->Equals(*expectedPubKey_)) {
    (void)(*sc)->Close();
    return Err("signer connection refused: remote key " +
               (remote ? platform::encoding::HexEncodeUpper(remote->Bytes()) : std::string("<nil>")) +
               " is not the expected signer key");
  }
  return NetConnPtr(*sc);
}

UnixListener::UnixListener(std::unique_ptr<p2p::conn::TcpListener> ln, ListenerTimeouts timeouts)
    : ln_(std::move(ln)), timeouts_(timeouts) {}

Result<NetConnPtr> UnixListener::Accept() {
  ln_->SetDeadline(Clock::now() + timeouts_.accept);
  auto uc = ln_->Accept();
  if (!uc) return std::unexpected(MarkNet(uc.error()));
  return NetConnPtr(std::make_shared<timeoutConn>(*uc, timeouts_.readWrite));
}

}  // namespace engine::privval
