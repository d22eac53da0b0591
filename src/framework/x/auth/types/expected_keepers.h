// What the auth module's ante chain needs of the supply keeper.
#pragma once

#include <optional>
#include <string>

#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/context.h"

namespace framework::x::auth::types {

class SupplyKeeper {
 public:
  virtual ~SupplyKeeper() = default;
  // The address of a module of the keeper's table, or none.
  virtual std::optional<framework::types::AccAddress> GetModuleAddress(const std::string& name) const = 0;
  virtual platform::Result<void> SendCoinsFromAccountToModule(const framework::types::Context& ctx,
                                                              const framework::types::AccAddress& sender,
                                                              const std::string& recipientModule,
                                                              const framework::types::Coins& amt) const = 0;
};

}  // namespace framework::x::auth::types
