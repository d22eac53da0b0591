#include "p2p/transport/websocket/websocket.h"

#include <algorithm>
#include <optional>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/cancel_guard.h"
#include "p2p/transport/tcp/conn.h"
#include "p2p/transport/tcp/dial.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/crypto/random.h"
#include "platform/encoding/base64.h"
#include "platform/net/tcp.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/websocket.h"

namespace p2p::transport::websocket {

namespace cc = platform::concurrency;
namespace frame = platform::websocket::frame;
using core::transport::Deadline;
using core::transport::RawConnPtr;
using platform::Bytes;
using platform::ByteView;
using platform::Result;
using platform::concurrency::Task;

namespace {

// Bytes asked of the socket per read while a header is wanted.
constexpr size_t kReadChunk = 16 * 1024;
// A write is sent as messages of at most this much, so it never needs a copy of its whole
// size.
constexpr size_t kMaxWriteMessage = 64 * 1024;
// The longest handshake answer read.
constexpr size_t kMaxHandshake = 64 * 1024;

multiaddr::Multiaddr WithWs(const multiaddr::Multiaddr& a) { return a.Encapsulate(multiaddr::StringCast("/ws")); }

class WsConn final : public core::transport::RawConn {
 public:
  WsConn(RawConnPtr inner, bool client, Bytes buffered)
      : inner_(std::move(inner)), client_(client), in_(std::move(buffered)), writeLock_(1) {}
  ~WsConn() override { (void)inner_->Close(); }

  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    if (failure_) co_return platform::Err(*failure_);
    if (eof_) co_return platform::Err(core::network::ErrEOF());
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (payloadLeft_ > 0) {
        const size_t want = size_t(std::min<uint64_t>(out.size(), payloadLeft_));
        size_t n;
        if (Buffered() > 0) {
          n = std::min(want, Buffered());
          std::copy_n(in_.begin() + long(at_), n, out.begin());
          at_ += n;
        } else {
          auto read = inner_->AsyncRead(out.first(want));
          auto r = co_await std::move(read);
          if (!r) co_return Failed(ReadError(r.error()));
          n = *r;
        }
        if (masked_) frame::ApplyMask(out.data(), n, key_, offset_);
        offset_ += n;
        payloadLeft_ -= n;
        co_return n;
      }
      auto next = NextFrame();
      if (auto r = co_await std::move(next); !r) co_return std::unexpected(r.error());
      if (eof_) co_return platform::Err(core::network::ErrEOF());
    }
  }

  Task<Result<size_t>> AsyncWrite(ByteView data) override {
    size_t done = 0;
    do {
      const size_t n = std::min(data.size() - done, kMaxWriteMessage);
      auto send = Send(frame::kOpBinary, data.subspan(done, n));
      if (auto r = co_await std::move(send); !r) co_return std::unexpected(r.error());
      done += n;
    } while (done < data.size());
    co_return data.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Deadline ReadDeadline() const override { return inner_->ReadDeadline(); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return WithWs(inner_->LocalMultiaddr()); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return WithWs(inner_->RemoteMultiaddr()); }

 private:
  size_t Buffered() const { return in_.size() - at_; }

  static platform::Error ReadError(const platform::Error& e) {
    // The socket ending without a close frame is an abnormal closure.
    if (e.Is(core::network::ErrEOF())) {
      return platform::Error(platform::websocket::CloseErrorText(platform::websocket::kCloseAbnormalClosure,
                                                                 "unexpected EOF"));
    }
    return e;
  }

  std::unexpected<platform::Error> Failed(platform::Error e) {
    failure_ = e;
    return std::unexpected(std::move(e));
  }

  // Reads more of the socket onto the end of the buffer.
  Task<Result<void>> Fill() {
    if (at_ == in_.size()) {
      in_.clear();
      at_ = 0;
    } else if (at_ > kReadChunk) {
      in_.erase(in_.begin(), in_.begin() + long(at_));
      at_ = 0;
    }
    const size_t old = in_.size();
    in_.resize(old + kReadChunk);
    auto read = inner_->AsyncRead(std::span(in_.data() + old, kReadChunk));
    auto r = co_await std::move(read);
    in_.resize(old + (r ? *r : 0));
    if (!r) co_return std::unexpected(ReadError(r.error()));
    co_return Result<void>{};
  }

  // Sends a close frame for a frame the format forbids and fails the connection.
  Task<Result<void>> Refuse(int code, std::string text) {
    Bytes payload{uint8_t(code >> 8), uint8_t(code & 0xff)};
    auto send = Send(frame::kOpClose, payload);
    (void)co_await std::move(send);
    co_return Failed(platform::Error(std::move(text)));
  }

  // Reads frames until a data frame's payload is next (or the peer's close).
  Task<Result<void>> NextFrame() {
    frame::Header h;
    for (;;) {
      auto parsed = frame::ParseHeader(ByteView(in_.data() + at_, Buffered()), client_, 0);
      if (auto* e = std::get_if<frame::HeaderError>(&parsed)) {
        auto refuse = Refuse(e->code, e->text);
        co_return co_await std::move(refuse);
      }
      if (auto* ok = std::get_if<frame::Header>(&parsed)) {
        h = *ok;
        break;
      }
      auto fill = Fill();
      if (auto r = co_await std::move(fill); !r) co_return Failed(r.error());
    }
    at_ += h.size;
    if (!h.Control()) {
      if (h.op == frame::kOpCont && !fragmented_) {
        auto refuse = Refuse(platform::websocket::kCloseProtocolError,
                             "websocket: continuation after final message frame");
        co_return co_await std::move(refuse);
      }
      if (h.op != frame::kOpCont && fragmented_) {
        auto refuse = Refuse(platform::websocket::kCloseProtocolError,
                             "websocket: data frame inside a fragmented message");
        co_return co_await std::move(refuse);
      }
      fragmented_ = !h.fin;
      payloadLeft_ = h.length;
      masked_ = h.masked;
      std::copy_n(h.key, 4, key_);
      offset_ = 0;
      co_return Result<void>{};
    }
    // A control frame is at most 125 bytes: read it whole.
    while (Buffered() < h.length) {
      auto fill = Fill();
      if (auto r = co_await std::move(fill); !r) co_return Failed(r.error());
    }
    Bytes payload(in_.begin() + long(at_), in_.begin() + long(at_ + h.length));
    at_ += h.length;
    if (h.masked) frame::ApplyMask(payload.data(), payload.size(), h.key, 0);
    if (h.op == frame::kOpPing) {
      auto pong = Send(frame::kOpPong, payload);
      if (auto r = co_await std::move(pong); !r) co_return Failed(r.error());
      co_return Result<void>{};
    }
    if (h.op == frame::kOpPong) co_return Result<void>{};
    int code = platform::websocket::kCloseNoStatusReceived;
    std::string reason;
    if (payload.size() == 1) {
      auto refuse = Refuse(platform::websocket::kCloseProtocolError, "websocket: invalid close frame");
      co_return co_await std::move(refuse);
    }
    if (payload.size() >= 2) {
      code = payload[0] << 8 | payload[1];
      reason.assign(payload.begin() + 2, payload.end());
      if (!frame::ValidReceivedCloseCode(code)) {
        auto refuse = Refuse(platform::websocket::kCloseProtocolError, "websocket: invalid close code");
        co_return co_await std::move(refuse);
      }
    }
    // Answer the close; its code is echoed.
    Bytes echo;
    if (code != platform::websocket::kCloseNoStatusReceived) echo.assign(payload.begin(), payload.begin() + 2);
    auto answer = Send(frame::kOpClose, echo);
    (void)co_await std::move(answer);
    if (code == platform::websocket::kCloseNormalClosure || code == platform::websocket::kCloseNoStatusReceived) {
      eof_ = true;
      co_return Result<void>{};
    }
    co_return Failed(platform::Error(platform::websocket::CloseErrorText(code, reason)));
  }

  // Sends one final frame; writes of the reader (pongs, closes) and of the writer take turns.
  Task<Result<void>> Send(uint8_t op, ByteView payload) {
    co_await writeLock_.Acquire();
    struct Release {
      cc::AsyncSemaphore& s;
      ~Release() { s.Release(); }
    } release{writeLock_};
    if (closeSent_) co_return platform::Err("websocket: close sent");
    if (op == frame::kOpClose) closeSent_ = true;
    auto& pool = cc::BufferPool::Shared();
    Bytes buf = pool.Get(frame::kMaxHeaderSize + payload.size());
    uint8_t key[4];
    if (client_) platform::crypto::RandomFill(std::span<uint8_t>(key, 4));
    size_t hl = frame::EncodeHeader(buf.data(), op, payload.size(), client_ ? key : nullptr);
    std::copy(payload.begin(), payload.end(), buf.begin() + long(hl));
    if (client_) frame::ApplyMask(buf.data() + hl, payload.size(), key, 0);
    auto write = inner_->AsyncWrite(ByteView(buf.data(), hl + payload.size()));
    auto w = co_await std::move(write);
    pool.Put(std::move(buf));
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
  }

  RawConnPtr inner_;
  const bool client_;
  // Read side (the one reader).
  Bytes in_;
  size_t at_ = 0;
  uint64_t payloadLeft_ = 0;
  bool masked_ = false;
  uint8_t key_[4] = {};
  uint64_t offset_ = 0;
  bool fragmented_ = false;
  bool eof_ = false;
  std::optional<platform::Error> failure_;
  // Write side, under writeLock_.
  cc::AsyncSemaphore writeLock_;
  bool closeSent_ = false;
};

// The TCP address under a "/ws" address, when it is one.
std::optional<multiaddr::Multiaddr> TcpPart(const multiaddr::Multiaddr& a) {
  auto [base, last] = multiaddr::SplitLast(a);
  if (!base || !last || last->Protocol().Code != multiaddr::P_WS) return std::nullopt;
  if (!tcp::ToEndpoint(*base)) return std::nullopt;
  return base;
}

}  // namespace

const platform::Error& ErrNoListen() {
  static const auto* e = new platform::Error("websocket: listening is not supported");
  return *e;
}

RawConnPtr NewConn(RawConnPtr tcp, bool client, Bytes buffered) {
  return std::make_shared<WsConn>(std::move(tcp), client, std::move(buffered));
}

Task<Result<RawConnPtr>> ClientHandshake(RawConnPtr tcp, std::string host) {
  uint8_t nonce[16];
  platform::crypto::RandomFill(std::span<uint8_t>(nonce, 16));
  const std::string key = platform::encoding::Base64Encode(ByteView(nonce, 16));
  const std::string req = frame::ClientRequest("/", host, key);
  auto write = tcp->AsyncWrite(platform::AsBytes(req));
  if (auto w = co_await std::move(write); !w) co_return std::unexpected(w.error());
  std::string in;
  for (;;) {
    const size_t old = in.size();
    const size_t want = std::min<size_t>(4096, kMaxHandshake - old);
    if (want == 0) co_return platform::Err("websocket: bad handshake");
    in.resize(old + want);
    auto read = tcp->AsyncRead(std::span(reinterpret_cast<uint8_t*>(in.data()) + old, want));
    auto n = co_await std::move(read);
    in.resize(old + (n ? *n : 0));
    if (!n) co_return platform::Err("websocket: bad handshake: no answer");
    auto answer = platform::websocket::internal::ParseHandshakeAnswer(in, key);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer) {
      co_return NewConn(std::move(tcp), true, Bytes(in.begin() + long(**answer), in.end()));
    }
  }
}

bool WebsocketTransport::CanDial(const multiaddr::Multiaddr& addr) const { return TcpPart(addr).has_value(); }

Result<std::shared_ptr<core::transport::CapableConn>> WebsocketTransport::Dial(const cc::Context& ctx,
                                                                               const multiaddr::Multiaddr& addr,
                                                                               const core::peer::ID& p) {
  return cc::BlockOn(AsyncDial(ctx, addr, p));
}

Task<Result<std::shared_ptr<core::transport::CapableConn>>> WebsocketTransport::AsyncDial(cc::Context ctx,
                                                                                          multiaddr::Multiaddr addr,
                                                                                          core::peer::ID p) {
  auto base = TcpPart(addr);
  if (!base) co_return platform::Err("not a websocket address: " + addr.String());
  auto ep = *tcp::ToEndpoint(*base);
  cc::CancelFunc cancel = [] {};
  if (!ctx.Deadline()) std::tie(ctx, cancel) = cc::WithTimeout(ctx, core::transport::DialTimeout);
  struct Cancel {
    cc::CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto dial = tcp::DialRaw(ctx, ep);
  auto c = co_await std::move(dial);
  if (!c) co_return std::unexpected(c.error());
  auto raw = *c;
  const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                                 : ep.address().to_string() + ":" + std::to_string(ep.port());
  RawConnPtr ws;
  {
    // The handshake ends with the context: its end closes the socket.
    core::transport::CancelGuard guard(ctx, [raw] { (void)raw->Close(); });
    auto hs = ClientHandshake(raw, host);
    auto r = co_await std::move(hs);
    if (!r) {
      (void)raw->Close();
      co_return std::unexpected(ctx.Err() ? *ctx.Err() : r.error());
    }
    ws = std::move(*r);
  }
  auto up = upgrader_->UpgradeOutbound(ctx, *this, std::move(ws), p);
  co_return co_await std::move(up);
}

Result<std::shared_ptr<core::transport::Listener>> WebsocketTransport::Listen(const multiaddr::Multiaddr&) {
  return platform::Err(ErrNoListen());
}

}  // namespace p2p::transport::websocket
