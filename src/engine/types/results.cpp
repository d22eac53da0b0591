#include "engine/types/results.h"

#include "engine/crypto/merkle/simple_tree.h"
#include "platform/amino/amino.h"

namespace engine::types {

platform::Bytes ABCIResult::Bytes() const {
  // The record has no interface fields, so a codec without registrations serves.
  static const platform::amino::Codec kPlain;
  return kPlain.MustMarshalBinaryBare(*this);
}

platform::Bytes ABCIResultsHash(const ABCIResults& results) {
  std::vector<platform::Bytes> items;
  items.reserve(results.size());
  for (const auto& r : results) items.push_back(r.Bytes());
  return crypto::merkle::SimpleHashFromByteSlices(items);
}

}  // namespace engine::types
