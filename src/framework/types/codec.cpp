#include "framework/types/codec.h"

#include "framework/types/tx_msg.h"
#include "platform/amino/amino.h"

namespace framework::types {

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Msg>("types.Msg");
  cdc.RegisterInterface<Tx>("types.Tx");
}

}  // namespace framework::types
