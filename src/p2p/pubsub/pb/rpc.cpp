#include "p2p/pubsub/pb/rpc.h"

#include "platform/proto/message.h"

namespace p2p::pubsub::pb {

ZULN_PROTO_RECORD_DEFINE(SubOpts)
ZULN_PROTO_RECORD_DEFINE(Message)
ZULN_PROTO_RECORD_DEFINE(ControlIHave)
ZULN_PROTO_RECORD_DEFINE(ControlIWant)
ZULN_PROTO_RECORD_DEFINE(ControlGraft)
ZULN_PROTO_RECORD_DEFINE(ControlPrune)
ZULN_PROTO_RECORD_DEFINE(ControlMessage)
ZULN_PROTO_RECORD_DEFINE(RPC)

platform::Result<void> Decode(RPC& m, platform::ByteView in) {
  m = RPC();
  if (auto r = m.Unmarshal(in); !r) {
    m = RPC();
    return r;
  }
  return {};
}

}  // namespace p2p::pubsub::pb
