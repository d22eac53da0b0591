// Test support: the start-up registrations the framework modules need (key codecs, the
// framework codec, the modules' codecs and errors), made once per test binary.
#pragma once

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/vesting/types.h"
#include "framework/x/bank/internal/types/types.h"

namespace framework::x::testutil {

inline void InitModules() {
  engine::crypto::cryptoamino::InitCodecs();
  framework::codec::InitCdc();
  auth::types::InitCodec();
  auth::vesting::InitCodec();
  bank::types::InitCodec();
  bank::types::RegisterErrors();
}

}  // namespace framework::x::testutil
