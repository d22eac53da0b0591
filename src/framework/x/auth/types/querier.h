// The body of the account query ("custom/acc/account"): {"Address": bech32 text}.
#pragma once

#include "framework/types/address.h"
#include "platform/amino/fields.h"

namespace framework::x::auth::types {

struct QueryAccountParams {
  framework::types::AccAddress Address;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryAccountParams", a::Field(1, "Address", &QueryAccountParams::Address));
  }
};

inline QueryAccountParams NewQueryAccountParams(framework::types::AccAddress addr) {
  return QueryAccountParams{std::move(addr)};
}

}  // namespace framework::x::auth::types
