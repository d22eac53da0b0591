#include "p2p/core/sec/insecure/insecure.h"

#include "p2p/core/crypto/key.h"
#include "p2p/core/network/network.h"
#include "p2p/core/transport/cancel_guard.h"
#include "p2p/core/sec/insecure/pb.h"
#include "platform/concurrency/awaitable.h"
#include "platform/encoding/varint.h"
#include "platform/proto/message.h"

namespace p2p::core::sec::insecure {

namespace pb {
ZULN_PROTO_RECORD_DEFINE(Exchange)
}  // namespace pb

namespace cc = platform::concurrency;
using platform::Bytes;
using platform::Result;

namespace {

class Conn final : public SecureConn {
 public:
  Conn(transport::RawConnPtr raw, peer::ID local, crypto::PrivKeyPtr key, peer::ID remote,
       crypto::PubKeyPtr remoteKey)
      : raw_(std::move(raw)),
        local_(std::move(local)),
        key_(std::move(key)),
        remote_(std::move(remote)),
        remoteKey_(std::move(remoteKey)) {}

  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override { return raw_->AsyncRead(out); }
  Task<Result<size_t>> AsyncWrite(platform::ByteView data) override { return raw_->AsyncWrite(data); }
  Result<void> Close() override { return raw_->Close(); }
  bool IsClosed() const override { return raw_->IsClosed(); }
  Result<void> SetDeadline(transport::Deadline t) override { return raw_->SetDeadline(t); }
  Result<void> SetReadDeadline(transport::Deadline t) override { return raw_->SetReadDeadline(t); }
  transport::Deadline ReadDeadline() const override { return raw_->ReadDeadline(); }
  Result<void> SetWriteDeadline(transport::Deadline t) override { return raw_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return raw_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return raw_->RemoteMultiaddr(); }

  peer::ID LocalPeer() const override { return local_; }
  crypto::PrivKeyPtr LocalPrivateKey() const override { return key_; }
  peer::ID RemotePeer() const override { return remote_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remoteKey_; }

 private:
  transport::RawConnPtr raw_;
  peer::ID local_;
  crypto::PrivKeyPtr key_;
  peer::ID remote_;
  crypto::PubKeyPtr remoteKey_;
};

Result<Bytes> makeExchangeMessage(const crypto::PubKey& pub) {
  auto rec = crypto::MarshalPublicKey(pub);
  if (!rec) return std::unexpected(rec.error());
  auto id = peer::IDFromPublicKey(pub);
  if (!id) return std::unexpected(id.error());
  pb::Exchange m;
  m.Id = Bytes(id->Bytes().begin(), id->Bytes().end());
  m.Pubkey = std::move(*rec);
  auto body = m.Marshal();
  if (!body) return std::unexpected(body.error());
  Bytes out;
  platform::encoding::PutUvarint(out, body->size());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// Reads exactly `out.size()` bytes.
Task<Result<void>> readFull(transport::RawConn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto op = c.AsyncRead(out.subspan(got));
    auto n = co_await std::move(op);
    if (!n) {
      if (got > 0 && n.error().Is(network::ErrEOF())) co_return platform::Err("unexpected EOF");
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// One varint-delimited message of at most kMaxMessageSize bytes; the prefix is read a byte at
// a time so that nothing behind the message leaves the connection.
Task<Result<pb::Exchange>> readMsg(transport::RawConn& c) {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    uint8_t b = 0;
    auto op = readFull(c, std::span(&b, 1));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    if (i == 9 && b > 1) co_return platform::Err("varint: value overflows a 64-bit integer");
    len |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (len > kMaxMessageSize) co_return platform::Err("message too large");
  Bytes body(len);
  auto op = readFull(c, body);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  pb::Exchange m;
  if (auto u = m.Unmarshal(body); !u) co_return std::unexpected(u.error());
  co_return m;
}

Task<void> writeMsg(transport::RawConnPtr c, Bytes msg, cc::Chan<std::optional<platform::Error>> done) {
  auto op = c->AsyncWrite(msg);
  auto r = co_await std::move(op);
  done.TrySend(r ? std::nullopt : std::optional<platform::Error>(r.error()));
}

// Both sides write before they read, so neither waits for the other to finish reading. The
// writer is awaited whatever the read gave, so it never outlives the handshake.
Task<Result<pb::Exchange>> readWriteMsg(transport::RawConnPtr c, Bytes out) {
  auto done = cc::Chan<std::optional<platform::Error>>::Make(1);
  cc::Spawn(co_await cc::CurrentExecutor(), writeMsg(c, std::move(out), done));
  auto rop = readMsg(*c);
  auto in = co_await std::move(rop);
  auto w = co_await cc::AsyncRecv(done);
  if (!in) co_return std::unexpected(in.error());
  if (w.value) co_return std::unexpected(*w.value);
  co_return std::move(*in);
}

Task<Result<SecureConnPtr>> runHandshake(cc::Context ctx, transport::RawConnPtr raw, peer::ID local,
                                         crypto::PrivKeyPtr key, std::optional<peer::ID> expected) {
  // A peer that never sends its message must not hold the handshake past the caller's context.
  transport::CancelGuard closer(ctx, [raw] { (void)raw->Close(); });
  auto fail = [&](platform::Error e) -> Result<SecureConnPtr> {
    (void)raw->Close();
    return std::unexpected(std::move(e));
  };
  auto msg = makeExchangeMessage(*key->GetPublic());
  if (!msg) co_return fail(msg.error());
  auto op = readWriteMsg(raw, std::move(*msg));
  auto in = co_await std::move(op);
  if (!in) co_return fail(in.error());
  auto remoteKey = crypto::UnmarshalPublicKey(in->Pubkey);
  if (!remoteKey) co_return fail(remoteKey.error());
  auto calculated = peer::IDFromPublicKey(**remoteKey);
  if (!calculated) co_return fail(calculated.error());
  const peer::ID received = peer::ID::FromRaw(std::string(in->Id.begin(), in->Id.end()));
  if (received.raw() != calculated->raw()) {
    co_return fail(platform::Error("remote peer id does not match public key. id=" +
                                   received.String() + " calculated_id=" + calculated->String()));
  }
  if (expected && *expected != *calculated) {
    co_return fail(platform::Error("remote peer sent unexpected peer ID. expected=" +
                                   expected->String() + " received=" + calculated->String()));
  }
  co_return std::make_shared<Conn>(raw, std::move(local), std::move(key), *calculated, *remoteKey);
}

}  // namespace

Transport::Transport(peer::ID id, crypto::PrivKeyPtr key) : id_(std::move(id)), key_(std::move(key)) {}

Task<Result<SecureConnPtr>> Transport::AsyncSecureInbound(cc::Context ctx, transport::RawConnPtr insecure) {
  return runHandshake(std::move(ctx), std::move(insecure), id_, key_, std::nullopt);
}

Task<Result<SecureConnPtr>> Transport::AsyncSecureOutbound(cc::Context ctx, transport::RawConnPtr insecure,
                                                           peer::ID p) {
  return runHandshake(std::move(ctx), std::move(insecure), id_, key_, std::move(p));
}

}  // namespace p2p::core::sec::insecure
