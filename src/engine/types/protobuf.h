// Conversions between the engine's records and the application-interface messages: tm2pb from
// engine records to messages (headers, block ids, keys, validators, parameters, evidence) and
// pb2tm from messages back to engine records (keys and validator updates the application
// returns). Stateless; any thread.
#pragma once

#include <memory>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/crypto/crypto.h"
#include "engine/types/block.h"
#include "engine/types/evidence.h"
#include "engine/types/params.h"
#include "engine/types/validator_set.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::types {

// Key type names in application-interface messages.
inline constexpr std::string_view kABCIPubKeyTypeEd25519 = "ed25519";
inline constexpr std::string_view kABCIPubKeyTypeSr25519 = "sr25519";
inline constexpr std::string_view kABCIPubKeyTypeSecp256k1 = "secp256k1";
// Evidence type names in application-interface messages.
inline constexpr std::string_view kABCIEvidenceTypeDuplicateVote = "duplicate/vote";
inline constexpr std::string_view kABCIEvidenceTypeMock = "mock/evidence";

namespace tm2pb {

abci::types::Header Header(const types::Header& h);
abci::types::BlockID BlockID(const types::BlockID& id);
// The kind's name and the raw key bytes; a kind other than the three raises platform::Panic.
abci::types::PubKey PubKey(const crypto::PubKey& key);
abci::types::Validator Validator(const types::Validator& v);
abci::types::ValidatorUpdate ValidatorUpdate(const types::Validator& v);
std::vector<abci::types::ValidatorUpdate> ValidatorUpdates(const ValidatorSet& vals);
abci::types::ConsensusParams ConsensusParams(const types::ConsensusParams& p);
// The evidence with the accused validator of `vals` (which the caller guarantees is there) and
// the set's total power; an unknown evidence kind raises platform::Panic.
abci::types::Evidence Evidence(const types::Evidence& ev, ValidatorSet& vals,
                               const platform::gotext::Time& evTime);

}  // namespace tm2pb

namespace pb2tm {

// The key of an application-interface key message; an unknown type or a wrong size fails.
platform::Result<crypto::PubKeyPtr> PubKey(const abci::types::PubKey& pk);
// Validators with the keys' addresses, the powers (0 kept) and priority 0; the first bad key
// fails the whole list.
platform::Result<std::vector<ValidatorPtr>> ValidatorUpdates(
    const std::vector<abci::types::ValidatorUpdate>& updates);

}  // namespace pb2tm

}  // namespace engine::types
