// The copyright module's Amino codec: the 22 messages under "copyright/<type name>", beside the
// engine's key types (a create-validator message carries a consensus key). Records are not
// registered: the store keeps their bare form and the queries answer their JSON without a type
// wrapper.
//
// InitCodec runs once at start on the start-up thread, after the engine's key codecs; afterwards
// ModuleCdc is only read, from any thread.
#pragma once

#include "platform/amino/codec.h"

namespace chain::node::types {

// Registers the module's messages on `cdc`, in a fixed order.
void RegisterCodec(platform::amino::Codec& cdc);
// Builds and seals ModuleCdc (the engine's key types, then RegisterCodec); later calls do nothing.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

}  // namespace chain::node::types
