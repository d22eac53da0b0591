#include "p2p/autonat/client.h"

#include <fmt/format.h>

#include "platform/net/message.h"

namespace p2p::autonat {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using platform::Err;
using platform::Result;
using cc::Task;

namespace {

constexpr char kCodespace[] = "autonat";

network::Deadline SystemIn(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Close our side, then wait a while for the peer's end of data; anything else resets the
// stream so it is never left half-open.
Task<void> FullClose(network::StreamPtr s, std::chrono::steady_clock::duration timeout) {
  if (!s->Close()) {
    (void)s->Reset();
    co_return;
  }
  (void)s->SetReadDeadline(SystemIn(timeout));
  uint8_t b = 0;
  auto op = s->AsyncRead(std::span<uint8_t>(&b, 1));
  Result<size_t> r = co_await std::move(op);
  if (!r && r.error().Is(network::ErrEOF())) co_return;
  (void)s->Reset();
}

class client final : public AutoNATClient {
 public:
  client(core::host::Host& h, GetAddrs getAddrs, std::chrono::steady_clock::duration eofTimeout)
      : h_(h), getAddrs_(std::move(getAddrs)), eofTimeout_(eofTimeout) {}

  Task<Result<Multiaddr>> DialBack(cc::Context ctx, core::peer::ID p) override {
    auto open = h_.NewStream(ctx, p, {AutoNATProto});
    Result<network::StreamPtr> st = co_await std::move(open);
    if (!st) co_return std::unexpected(st.error());
    network::StreamPtr s = *st;
    network::Deadline deadline{};
    if (auto d = ctx.Deadline()) deadline = SystemIn(*d - std::chrono::steady_clock::now());
    (void)s->SetDeadline(deadline);

    pb::Message req = newDialMessage({h_.ID(), getAddrs_ ? getAddrs_() : h_.Addrs()});
    auto w = WriteMessage(*s, req);
    Result<void> wrote = co_await std::move(w);
    if (!wrote) {
      (void)s->Reset();
      auto fc = FullClose(s, eofTimeout_);
      co_await std::move(fc);
      co_return std::unexpected(wrote.error());
    }
    pb::Message res;
    auto rd = ReadMessage(*s, res, deadline);
    Result<void> got = co_await std::move(rd);
    if (!got) {
      (void)s->Reset();
      auto fc = FullClose(s, eofTimeout_);
      co_await std::move(fc);
      co_return std::unexpected(got.error());
    }
    Result<Multiaddr> out = Interpret(res);
    auto fc = FullClose(s, eofTimeout_);
    co_await std::move(fc);
    co_return out;
  }

 private:
  static Result<Multiaddr> Interpret(const pb::Message& res) {
    if (res.GetType() != pb::Message_DIAL_RESPONSE)
      return Err(fmt::format("Unexpected response: {}", pb::MessageTypeString(res.GetType())));
    const pb::Message_DialResponse* r = res.GetDialResponse();
    const int32_t status = r ? r->GetStatus() : pb::Message_OK;
    if (status != pb::Message_OK) return std::unexpected(AutoNATError{status, r->GetStatusText()}.ToError());
    platform::ByteView addr = r ? r->GetAddr() : platform::ByteView();
    return multiaddr::NewMultiaddrBytes(platform::Bytes(addr.begin(), addr.end()));
  }

  core::host::Host& h_;
  const GetAddrs getAddrs_;
  const std::chrono::steady_clock::duration eofTimeout_;
};

}  // namespace

const platform::Error& ErrShortBuffer() {
  static const auto* e = new platform::Error("short buffer");
  return *e;
}

std::string AutoNATError::Error() const {
  return fmt::format("AutoNAT error: {} ({})", Text, pb::ResponseStatusString(Status));
}

platform::Error AutoNATError::ToError() const {
  return platform::Error(kCodespace, static_cast<uint32_t>(Status), Error());
}

std::optional<AutoNATError> AutoNATError::From(const platform::Error& e) {
  if (e.Codespace() != kCodespace) return std::nullopt;
  AutoNATError out;
  out.Status = static_cast<int32_t>(e.Code());
  const std::string prefix = "AutoNAT error: ";
  const std::string suffix = " (" + pb::ResponseStatusString(out.Status) + ")";
  const std::string& m = e.Message();
  if (m.size() >= prefix.size() + suffix.size()) out.Text = m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
  return out;
}

bool IsDialError(const platform::Error& e) {
  auto a = AutoNATError::From(e);
  return a && a->IsDialError();
}

std::shared_ptr<AutoNATClient> NewAutoNATClient(core::host::Host& h, GetAddrs addrs,
                                                std::chrono::steady_clock::duration eofTimeout) {
  return std::make_shared<client>(h, std::move(addrs), eofTimeout);
}

pb::Message newDialMessage(const core::peer::AddrInfo& pi) {
  pb::Message m;
  m.type = pb::Message_DIAL;
  pb::Message_PeerInfo peer;
  peer.id = platform::Bytes(pi.ID.raw().begin(), pi.ID.raw().end());
  for (const auto& a : pi.Addrs) peer.addrs.push_back(a.MarshalBinary());
  m.dial.emplace();
  m.dial->peer = std::move(peer);
  return m;
}

Task<Result<void>> WriteMessage(network::NetStream& s, const pb::Message& m) {
  platform::Bytes body = m.Marshal();
  platform::Bytes frame;
  for (uint64_t v = body.size();; v >>= 7) {
    if (v < 0x80) {
      frame.push_back(uint8_t(v));
      break;
    }
    frame.push_back(uint8_t(v | 0x80));
  }
  frame.insert(frame.end(), body.begin(), body.end());
  auto op = s.AsyncWrite(frame);
  Result<size_t> n = co_await std::move(op);
  if (!n) co_return std::unexpected(n.error());
  co_return Result<void>{};
}

Task<Result<void>> ReadMessage(network::NetStream& s, pb::Message& m, network::Deadline deadline) {
  auto op = platform::net::ReadVarintMessage(s, maxMsgSize, deadline);
  Result<platform::Bytes> frame = co_await std::move(op);
  if (!frame) {
    if (frame.error().Is(platform::net::ErrMessageTooLarge())) co_return std::unexpected(ErrShortBuffer());
    co_return std::unexpected(frame.error());
  }
  co_return m.Unmarshal(*frame);
}

}  // namespace p2p::autonat
