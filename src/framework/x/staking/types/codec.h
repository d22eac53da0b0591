// The staking codec: the five messages under their registered names, and the module's own
// sealed codec (messages plus the engine's key types) used for sign bytes, query JSON and
// record equality. InitCodec runs once at start, after the engine's key codecs.
#pragma once

#include "platform/amino/codec.h"

namespace framework::x::staking::types {

void RegisterCodec(platform::amino::Codec& cdc);
void InitCodec();
// Raises "staking ModuleCdc used before InitCodec" before InitCodec.
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::staking::types
