// The pubsub command group: publishing to a topic, following a topic, and the node's topics and
// publish-subscribe peers, all through the core API's publish-subscribe view.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/bytes.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct pubsubMessage {
  platform::Bytes From;  // the sender's binary peer ID
  platform::Bytes Data;
  platform::Bytes Seqno;
  std::vector<std::string> TopicIDs;
  static constexpr std::string_view kTypeName = "*commands.pubsubMessage";
  static constexpr auto JsonFields() {
    using platform::json::Field;
    using M = pubsubMessage;
    return platform::json::Fields("commands.pubsubMessage", Field("from", &M::From).OmitEmpty(),
                                  Field("data", &M::Data).OmitEmpty(),
                                  Field("seqno", &M::Seqno).OmitEmpty(),
                                  Field("topicIDs", &M::TopicIDs).OmitEmpty());
  }
};

std::shared_ptr<cmds::Command> PubsubCmd();

}  // namespace ipfs::core::commands
