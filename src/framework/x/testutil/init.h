// Test support: the start-up registrations the framework modules need (key codecs, the
// framework codec, the modules' codecs and errors), made once per test binary.
#pragma once

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/types/codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/vesting/types.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/supply/internal/types/types.h"
#include "framework/x/crisis/crisis.h"
#include "framework/x/params/types/proposal.h"
#include "framework/x/simulation/simulation.h"

namespace framework::x::testutil {

inline void InitModules() {
  engine::crypto::cryptoamino::InitCodecs();
  framework::codec::InitCdc();
  auth::types::InitCodec();
  auth::vesting::InitCodec();
  bank::types::InitCodec();
  bank::types::RegisterErrors();
  supply::types::InitCodec();
  params::types::InitCodec();
  params::types::RegisterErrors();
  crisis::InitCodec();
  crisis::RegisterErrors();
  simulation::InitDefaultMatrices();
}

// A sealed application codec with every registration of these modules, as the chain application
// builds one.
inline const platform::amino::Codec& AppCodec() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    InitModules();
    auto c = framework::codec::New();
    framework::types::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    auth::vesting::RegisterCodec(*c);
    bank::types::RegisterCodec(*c);
    supply::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

}  // namespace framework::x::testutil
