// Feeds arbitrary bytes to the libp2p key decoders: public and private key envelopes (binary and
// JSON) and the peer identities made from them. None may crash; an accepted key must marshal back to an
// envelope that decodes to an equal key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace crypto = p2p::core::crypto;
  namespace peer = p2p::core::peer;
  platform::ByteView in(data, size);

  if (auto k = crypto::UnmarshalPublicKey(in)) {
    auto env = (*k)->Bytes();
    Check(env.has_value());
    auto again = crypto::UnmarshalPublicKey(*env);
    Check(again.has_value() && (*again)->Equals(**k));
    if (auto id = peer::IDFromPublicKey(**k)) {
      Check(peer::MatchesPublicKey(*id, **k));
      Check(peer::Decode(id->String()).value() == *id);
    }
    (void)(*k)->Verify(in, in);
  }
  if (auto k = crypto::UnmarshalPrivateKey(in)) {
    auto env = (*k)->Bytes();
    Check(env.has_value());
    auto again = crypto::UnmarshalPrivateKey(*env);
    Check(again.has_value() && (*again)->Equals(**k));
  }
  if (auto id = peer::IDFromBytes(in)) (void)peer::ExtractPublicKey(*id);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)peer::Decode(text);
  crypto::pb::PublicKey env;
  if (env.UnmarshalJSON(text)) {
    crypto::pb::PublicKey again;
    Check(again.UnmarshalJSON(env.MarshalJSON()).has_value() && again.Marshal() == env.Marshal());
  }
  return 0;
}
