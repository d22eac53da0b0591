// `Into(record)`: a result sink that decodes a reply's Amino JSON result into `record`.
#pragma once

#include "engine/rpc/jsonrpc/client/http_client.h"
#include "platform/amino/amino.h"

namespace engine::rpc::jsonrpc::client {

// The record must outlive the call (for a batch, until Send has returned).
template <class T>
ResultSink Into(T& record) {
  return [&record](const platform::amino::Codec& cdc, std::string_view json) {
    return cdc.UnmarshalJSON(json, record);
  };
}

}  // namespace engine::rpc::jsonrpc::client
