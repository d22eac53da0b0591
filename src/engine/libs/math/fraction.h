// A fraction of two signed 64-bit integers (trust levels of the light clients).
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace engine::libs::math {

struct Fraction {
  int64_t Numerator = 0;
  int64_t Denominator = 0;
  // "numerator/denominator".
  std::string String() const { return fmt::format("{}/{}", Numerator, Denominator); }
};

}  // namespace engine::libs::math
