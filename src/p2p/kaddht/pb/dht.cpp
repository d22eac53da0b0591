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

platform::Result<void> Decode(Message& m, platform::ByteView in) {
  m = Message();
  if (in.size() > MaxMessageSize) return platform::Err("message too large");
  auto r = m.Unmarshal(in);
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
