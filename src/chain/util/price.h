// Checks and forms of coin texts as clients send and show them.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace chain::util {

// Whether `text` (blanks around it ignored) is one coin expression — digits with an optional
// point and at most six fraction digits, optional blanks, and a denomination of a lower-case
// letter followed by 1 to 15 lower-case letters or digits — whose amount is a whole number of
// millionths. Not an expression: "invalid coin expression: <text>"; a point without fraction
// digits: the decimal parser's error.
platform::Result<bool> JudgePrice(std::string_view text);

// Drops the trailing zeros of the fraction (and the point when no digit remains), keeping a
// trailing "kqz": "12.500000kqz" gives "12.5kqz", "3.000000" gives "3". Text without a point
// comes back unchanged.
std::string StringBalance(std::string_view text);

}  // namespace chain::util
