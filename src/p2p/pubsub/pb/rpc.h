// The publish-subscribe wire records ("pubsub.pb.RPC" and what it carries): subscription
// changes, published messages and the mesh router's control messages. Each RPC travels on the
// stream preceded by its length as an unsigned varint. Fields of other numbers are kept and
// written back unchanged. Plain values; one thread at a time per record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proto/field.h"

namespace p2p::pubsub::pb {

struct SubOpts {
  bool subscribe = false;
  std::string topicid;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "SubOpts";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&SubOpts::subscribe>{1, "subscribe", "Subscribe", "subscribe"},
                      Field<&SubOpts::topicid>{2, "topicid", "Topicid", "topicid"}};
  }
  ZULN_PROTO_RECORD_METHODS(SubOpts)
};

struct Message {
  platform::Bytes from;                // the author's peer ID
  platform::Bytes data;
  platform::Bytes seqno;               // 8 bytes, big-endian, per author
  std::vector<std::string> topicIDs;
  platform::Bytes signature;           // over "libp2p-pubsub:" + this record without signature and key
  platform::Bytes key;                 // the author's public key when the ID does not hold it
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "Message";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Message::from>{1, "from", "From", "from"},
                      Field<&Message::data>{2, "data", "Data", "data"},
                      Field<&Message::seqno>{3, "seqno", "Seqno", "seqno"},
                      Field<&Message::topicIDs>{4, "topicIDs", "TopicIDs", "topicIDs"},
                      Field<&Message::signature>{5, "signature", "Signature", "signature"},
                      Field<&Message::key>{6, "key", "Key", "key"}};
  }
  ZULN_PROTO_RECORD_METHODS(Message)
};

struct ControlIHave {
  std::string topicID;
  std::vector<std::string> messageIDs;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "ControlIHave";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ControlIHave::topicID>{1, "topicID", "TopicID", "topicID"},
                      Field<&ControlIHave::messageIDs>{2, "messageIDs", "MessageIDs", "messageIDs"}};
  }
  ZULN_PROTO_RECORD_METHODS(ControlIHave)
};

struct ControlIWant {
  std::vector<std::string> messageIDs;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "ControlIWant";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ControlIWant::messageIDs>{1, "messageIDs", "MessageIDs", "messageIDs"}};
  }
  ZULN_PROTO_RECORD_METHODS(ControlIWant)
};

struct ControlGraft {
  std::string topicID;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "ControlGraft";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ControlGraft::topicID>{1, "topicID", "TopicID", "topicID"}};
  }
  ZULN_PROTO_RECORD_METHODS(ControlGraft)
};

struct ControlPrune {
  std::string topicID;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "ControlPrune";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ControlPrune::topicID>{1, "topicID", "TopicID", "topicID"}};
  }
  ZULN_PROTO_RECORD_METHODS(ControlPrune)
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "ControlMessage";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ControlMessage::ihave>{1, "ihave", "Ihave", "ihave"},
                      Field<&ControlMessage::iwant>{2, "iwant", "Iwant", "iwant"},
                      Field<&ControlMessage::graft>{3, "graft", "Graft", "graft"},
                      Field<&ControlMessage::prune>{4, "prune", "Prune", "prune"}};
  }
  ZULN_PROTO_RECORD_METHODS(ControlMessage)
};

struct RPC {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<ControlMessage> control;
  platform::Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "RPC";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&RPC::subscriptions>{1, "subscriptions", "Subscriptions", "subscriptions"},
                      Field<&RPC::publish>{2, "publish", "Publish", "publish"},
                      Field<&RPC::control>{3, "control", "Control", "control"}};
  }
  ZULN_PROTO_RECORD_METHODS(RPC)
};

// Decodes one RPC from outside: clears `m` first and, on failure, leaves it empty.
platform::Result<void> Decode(RPC& m, platform::ByteView in);

}  // namespace p2p::pubsub::pb
