// What the copyright handler functions share: the result that carries the block's event list,
// the failure event of a handler, and the first coin of a coin list in standard form.
// Internal to the handlers; runs on the application's one execution path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/context.h"
#include "framework/types/events.h"
#include "framework/types/stand_coin.h"
#include "platform/error.h"

namespace chain::node::detail {

using framework::types::Attribute;

// The result of a successful handler: the block's whole event list at this moment.
framework::types::Result BlockResult(const framework::types::Context& ctx);

// Appends the handler's failure event {"txhash", "error": `text`} and answers `err`.
platform::Error Fail(const framework::types::Context& ctx, std::string_view eventType, const std::string& txhash,
                     platform::Error err, std::string_view text);
// The same with the error's own text as the event's "error".
platform::Error Fail(const framework::types::Context& ctx, std::string_view eventType, const std::string& txhash,
                     platform::Error err);

// Appends one event of `type` with the attributes in order.
void Emit(const framework::types::Context& ctx, std::string type, const std::vector<Attribute>& attrs);

// The standard form of the first coin of `coins`. A list without a coin is a broken message
// that the base application turns into its internal error, as it always has: raises.
framework::types::StandardCoin FirstStand(const framework::types::Coins& coins);

// The transaction hash of the context's bytes.
std::string TxHashOf(const framework::types::Context& ctx);

}  // namespace chain::node::detail
