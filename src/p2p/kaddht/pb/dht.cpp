#include "p2p/kaddht/pb/dht.h"

#include "platform/proto/message.h"

namespace p2p::kaddht::pb {

std::string_view ProtoEnumName(MessageType t) {
  switch (t) {
    case MessageType::PUT_VALUE: return "PUT_VALUE";
    case MessageType::GET_VALUE: return "GET_VALUE";
    case MessageType::ADD_PROVIDER: return "ADD_PROVIDER";
    case MessageType::GET_PROVIDERS: return "GET_PROVIDERS";
    case MessageType::FIND_NODE: return "FIND_NODE";
    case MessageType::PING: return "PING";
  }
  return "";
}

std::string_view ProtoEnumName(ConnectionType t) {
  switch (t) {
    case ConnectionType::NOT_CONNECTED: return "NOT_CONNECTED";
    case ConnectionType::CONNECTED: return "CONNECTED";
    case ConnectionType::CAN_CONNECT: return "CAN_CONNECT";
    case ConnectionType::CANNOT_CONNECT: return "CANNOT_CONNECT";
  }
  return "";
}

ZULN_PROTO_RECORD_DEFINE(Record)
ZULN_PROTO_RECORD_DEFINE(Peer)
ZULN_PROTO_RECORD_DEFINE(Message)

Peer Peer::FromAddrInfo(const core::peer::AddrInfo& info, ConnectionType c) {
  Peer p;
  p.id = platform::ToBytes(info.ID.raw());
  p.addrs.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) {
    auto b = a.Bytes();
    p.addrs.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  p.connection = c;
  return p;
}

platform::Result<core::peer::AddrInfo> Peer::ToAddrInfo() const {
  auto pid = core::peer::IDFromBytes(platform::ByteView(id));
  if (!pid) return std::unexpected(pid.error());
  core::peer::AddrInfo info{*pid, {}};
  for (const auto& a : addrs) {
    if (info.Addrs.size() >= kMaxPeerAddrs) break;
    auto m = multiaddr::NewMultiaddrBytes(platform::AsBytes(a));
    if (m) info.Addrs.push_back(*m);
  }
  return info;
}

Message Message::New(MessageType t, platform::ByteView key) {
  Message m;
  m.type = t;
  m.key.assign(key.begin(), key.end());
  return m;
}

namespace {

namespace wire = platform::proto;

// The field numbers, as the records declare them.
constexpr int32_t kCloserPeers = std::get<3>(Message::Fields()).number;
constexpr int32_t kProviderPeers = std::get<4>(Message::Fields()).number;
constexpr int32_t kPeerAddrs = std::get<1>(Peer::Fields()).number;
static_assert(std::get<3>(Message::Fields()).name == "closerPeers");
static_assert(std::get<4>(Message::Fields()).name == "providerPeers");
static_assert(std::get<1>(Peer::Fields()).name == "addrs");
constexpr uint64_t kLengthDelimited = 2;

// One field at in[pos]: its number, wire type and whole length (key included), checked
// against what remains.
struct FieldAt {
  uint64_t number, type;
  size_t length;
  size_t valueAt;   // where a length-delimited value's bytes start
  size_t valueLen;  // their count
};
platform::Result<FieldAt> fieldAt(platform::ByteView in, size_t pos) {
  auto len = wire::SkipField(in.subspan(pos));
  if (!len) return std::unexpected(len.error());
  if (*len > in.size() - pos) return std::unexpected(wire::ErrUnexpectedEOF());
  size_t p = pos;
  auto key = wire::ReadVarint(in, p);
  if (!key) return std::unexpected(key.error());
  FieldAt f{*key >> 3, *key & 7, *len, 0, 0};
  if (f.type == kLengthDelimited) {
    auto vlen = wire::ReadVarint(in, p);
    if (!vlen) return std::unexpected(vlen.error());
    f.valueAt = p;
    f.valueLen = pos + *len - p;
  }
  return f;
}

void appendVarint(platform::Bytes& out, uint64_t v) {
  uint8_t buf[10];
  const size_t n = wire::SizeVarint(v);
  wire::EncodeVarint(buf, n, v);
  out.insert(out.end(), buf, buf + n);
}

// A peer entry's bytes without the addresses past the first kMaxPeerAddrs; none when it has
// no more than those (or does not parse: the decoder then says why).
std::optional<platform::Bytes> trimmedPeer(platform::ByteView peer) {
  size_t addrs = 0;
  for (size_t pos = 0; pos < peer.size();) {
    auto f = fieldAt(peer, pos);
    if (!f) return std::nullopt;
    if (f->number == uint64_t(kPeerAddrs)) ++addrs;
    pos += f->length;
  }
  if (addrs <= kMaxPeerAddrs) return std::nullopt;
  platform::Bytes out;
  addrs = 0;
  for (size_t pos = 0; pos < peer.size();) {
    auto f = fieldAt(peer, pos);
    if (f->number != uint64_t(kPeerAddrs) || ++addrs <= kMaxPeerAddrs) {
      out.insert(out.end(), peer.begin() + pos, peer.begin() + pos + f->length);
    }
    pos += f->length;
  }
  return out;
}

// The message's bytes with every peer entry trimmed to its first kMaxPeerAddrs addresses,
// when any entry names more; none when none does. A message of 4 MiB may name some 300,000
// addresses, each a string of its own once decoded: trimmed first, what decoding takes
// follows what is kept, not what was sent.
std::optional<platform::Bytes> trimmedMessage(platform::ByteView in) {
  std::optional<platform::Bytes> out;
  size_t copiedTo = 0;
  for (size_t pos = 0; pos < in.size();) {
    auto f = fieldAt(in, pos);
    if (!f) return std::nullopt;  // the decoder says why, from the bytes as they came
    const bool peers = f->type == kLengthDelimited &&
                       (f->number == uint64_t(kCloserPeers) || f->number == uint64_t(kProviderPeers));
    if (peers) {
      if (auto t = trimmedPeer(in.subspan(f->valueAt, f->valueLen))) {
        if (!out) out.emplace();
        out->insert(out->end(), in.begin() + copiedTo, in.begin() + pos);
        appendVarint(*out, (f->number << 3) | kLengthDelimited);
        appendVarint(*out, t->size());
        out->insert(out->end(), t->begin(), t->end());
        copiedTo = pos + f->length;
      }
    }
    pos += f->length;
  }
  if (out) out->insert(out->end(), in.begin() + copiedTo, in.end());
  return out;
}

}  // namespace

platform::Result<void> Decode(Message& m, platform::ByteView in) {
  m = Message();
  if (in.size() > MaxMessageSize) return platform::Err("message too large");
  const std::optional<platform::Bytes> trimmed = trimmedMessage(in);
  auto r = m.Unmarshal(trimmed ? platform::ByteView(*trimmed) : in);
  if (!r) {
    m = Message();
    return r;
  }
  return {};
}

std::vector<Peer> PeerInfosToPB(core::network::Network& net, const std::vector<core::peer::AddrInfo>& infos) {
  std::vector<Peer> out;
  out.reserve(infos.size());
  for (const auto& i : infos) {
    auto c = static_cast<ConnectionType>(static_cast<int32_t>(net.Connectedness(i.ID)));
    out.push_back(Peer::FromAddrInfo(i, c));
  }
  return out;
}

std::vector<core::peer::AddrInfo> PBPeersToPeerInfos(const std::vector<Peer>& peers) {
  std::vector<core::peer::AddrInfo> out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    auto i = p.ToAddrInfo();
    if (i) out.push_back(std::move(*i));
  }
  return out;
}

}  // namespace p2p::kaddht::pb
