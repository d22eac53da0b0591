// Test support for the chain area: the start-up registrations its tests need, made once per
// test binary. Included by tests only.
#pragma once

#include "chain/node/types/codec.h"
#include "chain/node/types/errors.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/types/address.h"

namespace chain::testutil {

inline void InitChain() {
  engine::crypto::cryptoamino::InitCodecs();
  framework::codec::InitCdc();
  chain::node::types::InitCodec();
  chain::node::types::RegisterErrors();
}

// A 20-byte account address filled with `b`.
inline framework::types::AccAddress Addr(uint8_t b) { return framework::types::AccAddress(platform::Bytes(20, b)); }

}  // namespace chain::testutil
