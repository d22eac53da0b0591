// The Amino field declaration of a standard coin: {"denom", "amount"}, both texts. One
// declaration, shared by every record that carries standard coins.
#pragma once

#include "framework/types/stand_coin.h"
#include "platform/amino/amino.h"

namespace platform::amino {

template <>
struct ExternalFields<framework::types::StandardCoin> {
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using C = framework::types::StandardCoin;
    return a::Fields("types.StandardCoin", a::Field(1, "denom", &C::Denom), a::Field(2, "amount", &C::Amount));
  }
};

}  // namespace platform::amino
