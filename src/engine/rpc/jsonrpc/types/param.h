// Request arguments for MapToRequest and ArrayToRequest: `Param(value)` captures a value and
// encodes it later with the request's codec in the Amino JSON form.
#pragma once

#include <utility>

#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/amino/amino.h"

namespace engine::rpc::jsonrpc::types {

template <class T>
ParamEncoder Param(T value) {
  return [v = std::move(value)](const platform::amino::Codec& cdc) { return cdc.MarshalJSON(v); };
}

}  // namespace engine::rpc::jsonrpc::types
