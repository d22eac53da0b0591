#include "engine/types/codec.h"

#include <memory>
#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/evidence.h"

namespace engine::types {
namespace {

// Written once under the once-flag before other threads start; read-only afterwards.
std::once_flag g_once;
platform::amino::Codec* g_cdc = nullptr;

}  // namespace

void RegisterBlockAmino(platform::amino::Codec& cdc) {
  crypto::cryptoamino::RegisterAmino(cdc);
  RegisterEvidences(cdc);
}

void InitCodec() {
  std::call_once(g_once, [] {
    crypto::cryptoamino::InitCodecs();
    auto c = std::make_unique<platform::amino::Codec>();
    RegisterBlockAmino(*c);
    c->Seal();
    g_cdc = c.release();  // lives for the whole process
  });
}

const platform::amino::Codec& PlainCdc() {
  struct Sealed {
    platform::amino::Codec codec;
    Sealed() { codec.Seal(); }
  };
  static const Sealed sealed;  // built on first use, only read afterwards
  return sealed.codec;
}

const platform::amino::Codec& Cdc() {
  if (g_cdc == nullptr) throw platform::Panic("engine codec used before engine::types::InitCodec");
  return *g_cdc;
}

}  // namespace engine::types
