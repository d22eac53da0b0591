#include "p2p/security/secio/pb.h"

#include "platform/proto/message.h"

namespace p2p::security::secio::pb {

ZULN_PROTO_RECORD_DEFINE(Propose)
ZULN_PROTO_RECORD_DEFINE(Exchange)

}  // namespace p2p::security::secio::pb
