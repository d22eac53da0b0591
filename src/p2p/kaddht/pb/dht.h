// The DHT wire records ("dht.pb.Message" and "record.pb.Record"), as every node of the network
// speaks them: one message per request and per answer, each preceded on the stream by its
// length as an unsigned varint. Fields are proto3: zero values are not written, and fields of
// other numbers are kept and written back unchanged.
// Plain values; one thread at a time per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "platform/proto/field.h"

namespace p2p::kaddht::pb {

// A value record: the key it is stored under, the value, and (set by the node that stores it,
// never trusted from the sender) when it arrived, in RFC 3339 text.
struct Record {
  platform::Bytes key;
  platform::Bytes value;
  std::string timeReceived;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Record";
  static constexpr std::string_view kFullName = "record.pb.Record";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Record::key>{1, "key", "Key", "key"},
                      Field<&Record::value>{2, "value", "Value", "value"},
                      Field<&Record::timeReceived>{5, "timeReceived", "TimeReceived", "timeReceived"}};
  }
  ZULN_PROTO_RECORD_METHODS(Record)
};

enum class MessageType : int32_t {
  PUT_VALUE = 0,
  GET_VALUE = 1,
  ADD_PROVIDER = 2,
  GET_PROVIDERS = 3,
  FIND_NODE = 4,
  PING = 5,
};

// How the sender of a peer entry is connected to that peer.
enum class ConnectionType : int32_t {
  NOT_CONNECTED = 0,
  CONNECTED = 1,
  CAN_CONNECT = 2,
  CANNOT_CONNECT = 3,
};

// The schema names of the enumerations ("" for other values), for the text form.
std::string_view ProtoEnumName(MessageType t);
std::string_view ProtoEnumName(ConnectionType t);

// The most addresses taken from one peer entry of a message. An entry may list hundreds of
// thousands within the message size limit; no peer has more than a few dozen, the peer store
// keeps 64 per peer, and parsing the rest would only cost memory.
inline constexpr size_t kMaxPeerAddrs = 64;

struct Peer {
  platform::Bytes id;               // the peer ID's multihash bytes
  std::vector<std::string> addrs;   // multiaddresses in binary form (byte strings)
  ConnectionType connection = ConnectionType::NOT_CONNECTED;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Peer";
  static constexpr std::string_view kFullName = "dht.pb.Message.Peer";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Peer::id>{1, "id", "Id", "id"},
                      Field<&Peer::addrs>{2, "addrs", "Addrs", "addrs"},
                      Field<&Peer::connection>{3, "connection", "Connection", "connection"}};
  }
  ZULN_PROTO_RECORD_METHODS(Peer)

  // The entry for `info` with the sender's view of the connection.
  static Peer FromAddrInfo(const core::peer::AddrInfo& info, ConnectionType c);
  // The peer ID and the first kMaxPeerAddrs addresses that parse; a bad ID is an error, bad
  // addresses are skipped.
  platform::Result<core::peer::AddrInfo> ToAddrInfo() const;
};

struct Message {
  MessageType type = MessageType::PUT_VALUE;
  platform::Bytes key;
  std::optional<pb::Record> record;
  std::vector<Peer> closerPeers;
  std::vector<Peer> providerPeers;
  int32_t clusterLevelRaw = 0;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Message";
  static constexpr std::string_view kFullName = "dht.pb.Message";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Message::type>{1, "type", "Type", "type"},
                      Field<&Message::key>{2, "key", "Key", "key"},
                      Field<&Message::record>{3, "record", "Record", "record"},
                      Field<&Message::closerPeers>{8, "closerPeers", "CloserPeers", "closerPeers"},
                      Field<&Message::providerPeers>{9, "providerPeers", "ProviderPeers", "providerPeers"},
                      Field<&Message::clusterLevelRaw>{10, "clusterLevelRaw", "ClusterLevelRaw", "clusterLevelRaw"}};
  }
  ZULN_PROTO_RECORD_METHODS(Message)

  // A new message of `t` for `key`, the cluster level left at zero.
  static Message New(MessageType t, platform::ByteView key);
};

// The largest message a node sends or reads.
inline constexpr size_t MaxMessageSize = core::network::MessageSizeMax;

// Decodes one message body from outside: clears `m` first and, on failure, leaves it empty.
platform::Result<void> Decode(Message& m, platform::ByteView in);

// The entries of `infos`, each with the connectedness `net` reports for it.
std::vector<Peer> PeerInfosToPB(core::network::Network& net, const std::vector<core::peer::AddrInfo>& infos);
// The entries that carry a valid ID, in order (invalid ones are dropped).
std::vector<core::peer::AddrInfo> PBPeersToPeerInfos(const std::vector<Peer>& peers);

}  // namespace p2p::kaddht::pb
