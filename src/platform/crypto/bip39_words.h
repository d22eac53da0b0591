// The BIP-39 English word list, for bip39.cpp and its tests.
#pragma once

#include <array>
#include <string_view>

namespace platform::crypto::bip39::internal {

extern const std::array<std::string_view, 2048> kEnglish;

}  // namespace platform::crypto::bip39::internal
