#include "p2p/through/framing.h"

#include <array>

#include "platform/concurrency/buffer_pool.h"

namespace p2p::through {

using platform::Bytes;
using platform::Err;
using platform::Result;
using platform::concurrency::Task;

const platform::Error& ErrMessageTooLarge() {
  static const auto* e = new platform::Error("Message too large");
  return *e;
}
const platform::Error& ErrNilPeer() {
  static const auto* e = new platform::Error("nil peer");
  return *e;
}
const platform::Error& ErrVarintOverflow() {
  static const auto* e = new platform::Error("binary: varint overflows a 64-bit integer");
  return *e;
}
const platform::Error& ErrUnexpectedEOF() {
  static const auto* e = new platform::Error("unexpected EOF");
  return *e;
}

delimitedReader::delimitedReader(core::network::NetStream& r)
    : r_(r), buf_(platform::concurrency::BufferPool::Shared().Get(kMaxFrameSize)) {}

void delimitedReader::Close() {
  if (!open_) return;
  open_ = false;
  platform::concurrency::BufferPool::Shared().Put(std::move(buf_));
  buf_ = Bytes();
}

Task<Result<uint8_t>> delimitedReader::ReadByte() {
  uint8_t b = 0;
  for (;;) {
    auto n = co_await r_.AsyncRead(std::span<uint8_t>(&b, 1));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 1) break;
  }
  if (!buf_.empty()) buf_[0] = b;
  co_return b;
}

Task<Result<void>> delimitedReader::ReadMsg(pb::Through& msg) {
  if (!open_) co_return Err("read from a closed frame reader");
  uint64_t length = 0;
  for (unsigned i = 0, shift = 0;; ++i, shift += 7) {
    auto b = co_await ReadByte();
    if (!b) co_return std::unexpected(b.error());
    if (*b < 0x80) {
      if (i == 9 && *b > 1) co_return std::unexpected(ErrVarintOverflow());
      length |= uint64_t{*b} << shift;
      break;
    }
    if (i == 9) co_return std::unexpected(ErrVarintOverflow());
    length |= uint64_t{*b & 0x7fu} << shift;
  }
  if (length > buf_.size()) co_return std::unexpected(ErrMessageTooLarge());
  size_t got = 0;
  while (got < length) {
    auto n = co_await r_.AsyncRead(std::span<uint8_t>(buf_.data() + got, length - got));
    if (!n) {
      if (n.error().Is(core::network::ErrEOF()) && got > 0) co_return std::unexpected(ErrUnexpectedEOF());
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  msg.Reset();
  co_return msg.Unmarshal(platform::ByteView(buf_.data(), length));
}

Task<Result<void>> WriteMsg(core::network::NetStream& w, const pb::Through& msg) {
  auto body = msg.Marshal();
  if (!body) co_return std::unexpected(body.error());
  std::array<uint8_t, 10> scratch{};
  size_t n = 0;
  for (uint64_t v = body->size(); ; v >>= 7) {
    if (v < 0x80) {
      scratch[n++] = uint8_t(v);
      break;
    }
    scratch[n++] = uint8_t(v | 0x80);
  }
  auto first = co_await w.AsyncWrite(platform::ByteView(scratch.data(), n));
  if (!first) co_return std::unexpected(first.error());
  auto second = co_await w.AsyncWrite(*body);
  if (!second) co_return std::unexpected(second.error());
  co_return Result<void>{};
}

Result<std::pair<core::peer::ID, std::vector<multiaddr::Multiaddr>>> peerToPeerInfo(const pb::Through_Peer* p) {
  if (p == nullptr) return std::unexpected(ErrNilPeer());
  auto id = core::peer::IDFromBytes(p->GetId());
  if (!id) return std::unexpected(id.error());
  std::vector<multiaddr::Multiaddr> addrs;
  for (const auto& a : p->addrs) {
    auto m = multiaddr::NewMultiaddrBytes(a);
    if (m) addrs.push_back(std::move(*m));
  }
  return std::make_pair(std::move(*id), std::move(addrs));
}

pb::Through_Peer peerInfoToPeer(const core::peer::ID& id, const std::vector<multiaddr::Multiaddr>& addrs) {
  pb::Through_Peer p;
  p.id = Bytes(id.raw().begin(), id.raw().end());
  for (const auto& a : addrs) p.addrs.push_back(a.MarshalBinary());
  return p;
}

}  // namespace p2p::through
