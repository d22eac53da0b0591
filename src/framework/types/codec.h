// Registration of the framework's own interface kinds with an application's codec.
#pragma once

#include "platform/amino/codec.h"

namespace framework::types {

// Registers the interface kinds Msg, then Tx. Called while a codec is being filled at start.
void RegisterCodec(platform::amino::Codec& cdc);

}  // namespace framework::types
