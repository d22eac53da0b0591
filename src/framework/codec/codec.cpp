#include "framework/codec/codec.h"

#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/evidence.h"
#include "platform/amino/amino.h"

namespace framework::codec {

namespace {

// Written once by InitCdc under the once flag, then only read.
std::once_flag cdc_once;
Codec* cdc = nullptr;

}  // namespace

std::unique_ptr<Codec> New() { return std::make_unique<Codec>(); }

void InitCdc() {
  std::call_once(cdc_once, [] {
    auto* c = new Codec();  // lives as long as the process; records may be encoded at exit
    engine::crypto::cryptoamino::RegisterAmino(*c);
    engine::types::RegisterEvidences(*c);
    c->Seal();
    cdc = c;
  });
}

const Codec& Cdc() {
  if (cdc == nullptr) throw platform::Panic("the framework codec is used before InitCdc");
  return *cdc;
}

}  // namespace framework::codec
