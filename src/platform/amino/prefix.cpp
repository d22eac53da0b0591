#include "platform/amino/prefix.h"

#include "platform/crypto/hash.h"

namespace platform::amino {

Disfix NameToDisfix(std::string_view name) {
  const auto digest = crypto::Sha256(AsBytes(name));
  // A digest with more than 25 zero bytes in the wrong places cannot occur for SHA-256 in
  // practice; the bounds checks keep the walk inside the digest regardless.
  size_t i = 0;
  while (i < digest.size() && digest[i] == 0) ++i;
  Disfix d{};
  for (size_t k = 0; k < 3 && i < digest.size(); ++k) d.disamb[k] = digest[i++];
  while (i < digest.size() && digest[i] == 0) ++i;
  for (size_t k = 0; k < 4 && i < digest.size(); ++k) d.prefix[k] = digest[i++];
  return d;
}

}  // namespace platform::amino
