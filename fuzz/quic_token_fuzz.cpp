// Feeds arbitrary bytes to the address-validation token decoders (the DER content and the
// sealed form) and to the libp2p certificate-chain check. Nothing may crash; a token never
// opens without the server's key, and DER that decodes re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quic/internal/handshake/token_generator.h"
#include "quic/libp2ptls/certificate.h"

namespace {

using namespace quic;
using namespace quic::handshake;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto gen = *NewTokenGenerator();
  ByteView in(data, size);
  size_t rest = 0;
  if (auto t = decodeTokenDER(in, &rest)) {
    Bytes again = encodeTokenDER(t->IsRetryToken, t->RemoteAddr, t->Timestamp, t->OriginalDestConnectionID);
    Check(again.size() + rest == size && std::equal(again.begin(), again.end(), data));
  }
  auto tok = gen->DecodeToken(in);
  Check(!tok.has_value() || !tok->has_value());  // forged tokens never open
  (void)quic::libp2ptls::PubKeyFromCertChain({Bytes(in.begin(), in.end())});
  return 0;
}
