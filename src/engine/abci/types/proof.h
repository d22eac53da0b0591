// The merkle proof carried by a query response is the merkle proof record itself: one type,
// declared with its protobuf fields beside the proof operations that build and verify it.
#pragma once

#include "engine/crypto/merkle/proof_record.h"

namespace engine::abci::types {

using ProofOp = crypto::merkle::ProofOp;
using Proof = crypto::merkle::Proof;

}  // namespace engine::abci::types
