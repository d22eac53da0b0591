// Cryptographically secure random bytes from the operating system (getrandom). Safe from any
// thread. A failure of the system source is not recoverable and raises platform::Panic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace platform::crypto {

void RandomFill(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

}  // namespace platform::crypto
