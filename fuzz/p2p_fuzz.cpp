// Feeds arbitrary bytes to the peer layer's decoders of outside bytes: the framed packets of
// the multiplexed connection, the handshake record (with its checks), the ephemeral key and the
// authentication record of the secret connection, and the secret connection's frame reader
// (the input sealed as the plain frame), and the peer-exchange messages. Whatever decodes must encode and decode again to an
// equal value; nothing may crash or allocate beyond the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mem_reader.h"
#include "engine/p2p/codec.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/p2p/node_info.h"
#include "engine/p2p/pex/pex_reactor.h"
#include "platform/amino/amino.h"
#include <sodium.h>

namespace {

using platform::Bytes;
using platform::ByteView;
using platform::Result;
using fuzz::MemReader;

// A stream over fixed bytes, for the frame reader.
class MemConn final : public engine::p2p::conn::NetConn {
 public:
  explicit MemConn(Bytes b) : b_(std::move(b)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (pos_ == b_.size()) return platform::Err(engine::p2p::conn::ErrEOF());
    size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<void> Write(ByteView) override { return {}; }
  Result<void> Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  Result<void> SetDeadline(engine::p2p::conn::Clock::time_point) override { return {}; }
  Result<void> SetReadDeadline(engine::p2p::conn::Clock::time_point) override { return {}; }
  Result<void> SetWriteDeadline(engine::p2p::conn::Clock::time_point) override { return {}; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

void Packets(ByteView in) {
  namespace c = engine::p2p::conn;
  MemReader r{in};
  for (int i = 0; i < 64; ++i) {
    auto body = c::ReadLengthPrefixed(r, 1047);
    if (!body) return;
    c::PacketPtr p;
    if (!c::Cdc().UnmarshalBinaryBare(*body, p)) return;
    if (const auto* m = dynamic_cast<const c::PacketMsg*>(p.get())) {
      (void)m->String();
      auto again = c::Cdc().MarshalBinaryBare(*m);
      if (!again) std::abort();
      c::PacketPtr back;
      if (!c::Cdc().UnmarshalBinaryBare(*again, back)) std::abort();
      const auto* bm = dynamic_cast<const c::PacketMsg*>(back.get());
      if (!bm || bm->Bytes != m->Bytes || bm->ChannelID != m->ChannelID || bm->EOF_ != m->EOF_) std::abort();
    }
  }
}

void NodeInfo(ByteView in) {
  namespace p = engine::p2p;
  MemReader r{in};
  auto body = engine::p2p::conn::ReadLengthPrefixed(r, p::maxNodeInfoSize);
  ByteView bz = body ? ByteView(*body) : in;
  p::DefaultNodeInfo ni;
  if (!ni.Unmarshal(bz)) return;
  auto again = ni.Marshal();
  if (!again) std::abort();
  p::DefaultNodeInfo back;
  if (!back.Unmarshal(*again) || !(back == ni)) std::abort();
  // The record's checks, without name look-ups (a host name would be resolved).
  auto hp = p::SplitHostPort(p::RemoveProtocolIfDefined(ni.ListenAddr));
  if (!p::ValidateID(ni.ID()) && ni.ListenAddr.find('@') == std::string::npos && hp && p::IP::Parse(hp->first)) {
    (void)ni.Validate();
  }
  (void)ni.CompatibleWith(back);
  (void)p::Cdc().MarshalJSON(ni);
}

void Handshake(ByteView in) {
  namespace c = engine::p2p::conn;
  std::array<uint8_t, 32> eph{};
  (void)c::Cdc().UnmarshalBinaryBare(in, eph);
  c::authSigMessage m;
  if (c::Cdc().UnmarshalBinaryBare(in, m) && m.Key) (void)m.Key->VerifyBytes(in, m.Sig);
}

void Frames(ByteView in) {
  namespace c = engine::p2p::conn;
  // Seal the input as plain frames under a fixed key, then read them back.
  std::array<uint8_t, 32> key{};
  key.fill(7);
  std::array<uint8_t, 12> nonce{};
  Bytes wire;
  for (size_t off = 0; off < in.size() && off < 16 * c::totalFrameSize; off += c::totalFrameSize) {
    std::array<uint8_t, c::totalFrameSize> frame{};
    std::memcpy(frame.data(), in.data() + off, std::min(c::totalFrameSize, in.size() - off));
    Bytes sealed(c::sealedFrameSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, frame.data(), frame.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    (void)c::incrNonce(nonce);
    platform::Append(wire, sealed);
  }
  if (!in.empty()) wire.push_back(in[0]);  // a torn frame at the end
  c::SecretConnection sc(std::make_shared<MemConn>(std::move(wire)), key, key);
  uint8_t buf[700];
  for (int i = 0; i < 64; ++i) {
    if (!sc.Read(buf, sizeof buf)) break;
  }
}

void PexMessages(ByteView in) {
  namespace x = engine::p2p::pex;
  if (in.size() > static_cast<size_t>(x::maxMsgSize)) return;
  std::shared_ptr<const x::Message> m;
  if (!x::Cdc().UnmarshalBinaryBare(in, m) || !m) return;  // empty bytes decode to no message
  const auto text = m->String();
  const auto* a = dynamic_cast<const x::pexAddrsMessage*>(m.get());
  if (!a) return;
  for (const auto& na : a->Addrs) {
    (void)na.Valid();
    (void)na.Routable();
    (void)na.DialString();
  }
  auto again = x::Cdc().MarshalBinaryBare(*a);
  if (!again) std::abort();
  std::shared_ptr<const x::Message> back;
  if (!x::Cdc().UnmarshalBinaryBare(*again, back) || back->String() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)init;
  ByteView in(data, size);
  Packets(in);
  NodeInfo(in);
  Handshake(in);
  Frames(in);
  PexMessages(in);
  return 0;
}
