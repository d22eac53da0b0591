#include "engine/crypto/merkle/proof_record.h"

#include "platform/proto/message.h"

namespace engine::crypto::merkle {

ZULN_PROTO_RECORD_DEFINE(ProofOp)
ZULN_PROTO_RECORD_DEFINE(Proof)

}  // namespace engine::crypto::merkle
