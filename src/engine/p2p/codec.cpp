#include "engine/p2p/codec.h"

#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"

namespace engine::p2p {

namespace {
platform::amino::Codec* Build() {
  crypto::cryptoamino::InitCodecs();
  auto* c = new platform::amino::Codec();
  crypto::cryptoamino::RegisterAmino(*c);
  c->Seal();
  return c;
}
std::once_flag once;
platform::amino::Codec* cdc = nullptr;
}  // namespace

void InitCodec() {
  std::call_once(once, [] { cdc = Build(); });
}

const platform::amino::Codec& Cdc() {
  InitCodec();
  return *cdc;
}

}  // namespace engine::p2p
