#include "engine/types/key_ops.h"

#include "engine/crypto/crypto.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "platform/amino/amino.h"

namespace engine::types {

namespace {

// The hash input of a validator: its key (behind the key interface) and its power.
struct ValidatorHashRecord {
  crypto::PubKeyPtr PubKey;
  int64_t VotingPower = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.validator", a::Field(1, "pub_key", &ValidatorHashRecord::PubKey),
                     a::Field(2, "voting_power", &ValidatorHashRecord::VotingPower));
  }
};

}  // namespace

platform::Bytes KeyAddress(const crypto::PubKey& key) { return key.Address(); }

std::string KeyText(const crypto::PubKey* key) { return key ? key->String() : "<nil>"; }

platform::Bytes ValidatorHashInput(const crypto::PubKey* key, int64_t power) {
  ValidatorHashRecord rec;
  if (key) rec.PubKey = crypto::PubKeyPtr(crypto::PubKeyPtr{}, key);  // non-owning view
  rec.VotingPower = power;
  return crypto::cryptoamino::KeyCodec().MustMarshalBinaryBare(rec);
}

platform::Bytes MerkleRoot(const std::vector<platform::Bytes>& items) {
  return crypto::merkle::SimpleHashFromByteSlices(items);
}

}  // namespace engine::types
