// The initial Blowfish state (P-array, then the four S-boxes), shared by bcrypt only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto::internal {

inline constexpr size_t kBlowfishPiWords = 18 + 4 * 256;
extern const uint32_t kBlowfishPi[kBlowfishPiWords];

}  // namespace platform::crypto::internal
