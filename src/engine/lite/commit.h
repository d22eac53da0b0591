// The first-generation light client's trusted unit: a signed header with the validator set
// that signed it and the set of the next height, and the verifier that checks headers against
// one fixed, trusted validator set.
#pragma once

#include <memory>
#include <string>

#include "engine/types/block.h"
#include "engine/types/validator_set.h"
#include "platform/error.h"

namespace engine::lite {

struct FullCommit {
  engine::types::SignedHeader SignedHeader;
  std::shared_ptr<engine::types::ValidatorSet> Validators;
  std::shared_ptr<engine::types::ValidatorSet> NextValidators;

  // The header's height and chain id; a full commit without a header is a programming fault
  // ("should not happen").
  int64_t Height() const;
  const std::string& ChainID() const;

  // Nothing when both sets are present and match the header's hashes, the signed header is valid
  // for chainID and the commit carries more than 2/3 of Validators' power; else the first
  // failure: "need FullCommit.Validators", "header has vhash %X but valset hash is %X", "need
  // FullCommit.NextValidators", "header has next vhash %X but next valset hash is %X", then the
  // signed header's and the commit's own errors.
  platform::Result<void> ValidateFull(const std::string& chainID) const;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual std::string ChainID() const = 0;
  virtual platform::Result<void> Verify(const engine::types::SignedHeader& sh) = 0;
};

// Verifies headers of one chain from `height` on against one trusted validator set.
class BaseVerifier final : public Verifier {
 public:
  // An absent or empty set is a programming fault ("NewBaseVerifier requires a valid valset").
  BaseVerifier(std::string chainID, int64_t height, std::shared_ptr<engine::types::ValidatorSet> valset);

  std::string ChainID() const override { return chainID_; }
  // "BaseVerifier chainID is %v, cannot verify chainID %v", "BaseVerifier height is %v, cannot
  // verify height %v", ErrUnexpectedValidators (got the header's validators hash, want the
  // trusted set's), or the signed header's or commit's failure wrapped under "in verify".
  platform::Result<void> Verify(const engine::types::SignedHeader& sh) override;

 private:
  std::string chainID_;
  int64_t height_;
  std::shared_ptr<engine::types::ValidatorSet> valset_;
};

std::unique_ptr<BaseVerifier> NewBaseVerifier(std::string chainID, int64_t height,
                                              std::shared_ptr<engine::types::ValidatorSet> valset);

}  // namespace engine::lite
