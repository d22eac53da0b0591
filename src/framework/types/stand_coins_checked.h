// The one conversion of standard-unit amounts that a caller sent (transfer amounts, fees) into
// coins of base units, as a value rather than a raised failure, for every REST path that signs.
#pragma once

#include "framework/types/coin.h"
#include "framework/types/stand_coin.h"
#include "platform/error.h"

namespace framework::types {

// FormatStands2Coins for amounts a caller sent: an amount that is no coin (not a decimal number,
// negative, too large) is the error, naming it: "\"<amount>\" of <denom>: <reason>".
platform::Result<Coins> StandsToCoins(const StandardCoins& stands);

}  // namespace framework::types
