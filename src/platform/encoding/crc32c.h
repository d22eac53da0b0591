// CRC-32C (Castagnoli, reversed polynomial 0x82f63b78) with the all-ones start value and final
// inversion: the checksum of length-prefixed records on disk. Pure function; any thread.
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace platform::encoding {

uint32_t Crc32c(ByteView data);
// Continues a checksum over more bytes: Crc32cUpdate(Crc32c(a), b) == Crc32c(a + b).
uint32_t Crc32cUpdate(uint32_t crc, ByteView data);

}  // namespace platform::encoding
