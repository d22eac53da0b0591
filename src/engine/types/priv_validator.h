// The signer of a validator's votes and proposals, as the consensus engine sees it. A signer
// sets the signature of the record it is given (and, when it repeats an earlier signature, may
// set the record's time-stamp back to the signed one). Implementations state their own thread
// rules; the engine calls one signer from one routine at a time.
#pragma once

#include <string_view>

#include "engine/crypto/crypto.h"
#include "engine/types/vote.h"
#include "platform/error.h"

namespace engine::types {

class PrivValidator {
 public:
  virtual ~PrivValidator() = default;
  // The validator's public key; null when the signer cannot tell it.
  virtual crypto::PubKeyPtr GetPubKey() const = 0;
  virtual platform::Result<void> SignVote(std::string_view chainID, Vote& vote) = 0;
  virtual platform::Result<void> SignProposal(std::string_view chainID, Proposal& proposal) = 0;
};

}  // namespace engine::types
