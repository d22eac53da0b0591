// The package codec of the peer layer: the key kinds, used for the node key file and the
// handshake record. `InitCodec` builds it once at start (later calls do nothing); `Cdc` builds
// it on first use when nobody did, so tests and tools need no set-up. Afterwards it is only
// read, from any thread.
#pragma once

#include "platform/amino/codec.h"

namespace engine::p2p {

void InitCodec();
const platform::amino::Codec& Cdc();

}  // namespace engine::p2p
