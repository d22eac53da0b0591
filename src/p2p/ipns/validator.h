// The validator of "/ipns/<peer ID bytes>" records for the routing layer's value stores.
//
// Validate decodes the record, finds the name's public key (embedded in the record, inlined in
// the peer ID, or known to the peer store given at construction), checks that the key belongs
// to the name, the signature and the end of life. Select picks the record with the highest
// sequence, then the latest end of life; records that do not decode are never chosen, and the
// first of equals wins. Safe from any thread when the key look-up is.
#pragma once

#include <functional>
#include <memory>

#include "p2p/core/peer/peer.h"
#include "p2p/ipns/record.h"
#include "p2p/record/validator.h"

namespace p2p::ipns {

class Validator final : public p2p::record::Validator {
 public:
  // A known public key of `id`, or null.
  using KeyBook = std::function<core::crypto::PubKeyPtr(const core::peer::ID& id)>;

  explicit Validator(KeyBook keys = nullptr) : keys_(std::move(keys)) {}

  Result<void> Validate(std::string_view key, platform::ByteView value) override;
  Result<int> Select(std::string_view key, const std::vector<platform::Bytes>& values) override;

 private:
  KeyBook keys_;
};

}  // namespace p2p::ipns
