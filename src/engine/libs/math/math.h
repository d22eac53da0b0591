// Arithmetic conveniences of the engine. Pure values and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace engine::libs::math {

struct Fraction {
  int64_t Numerator = 0;
  int64_t Denominator = 0;
  // "%d/%d".
  std::string String() const { return std::to_string(Numerator) + "/" + std::to_string(Denominator); }
};

inline int64_t MaxInt(int64_t a, int64_t b) { return a > b ? a : b; }

}  // namespace engine::libs::math
