// Test helper: Unhex turns a hexadecimal fixture into bytes. Blanks between digits are allowed so
// fixtures can show field boundaries; anything else that is not hexadecimal fails the test at
// once instead of handing an unchecked error on to the code under test. Included by tests only.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/encoding/hex.h"

namespace platform::testing {

inline Bytes Unhex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = encoding::HexDecode(digits);
  if (!bytes) {
    throw std::invalid_argument("bad hex fixture \"" + std::string(text) + "\": " + bytes.error().Text());
  }
  return *std::move(bytes);
}

}  // namespace platform::testing
