// Decompression of whole zlib (RFC 1950) and gzip (RFC 1952) streams held in memory, with the
// texts of the original runtime's readers: "zlib: invalid header", "zlib: invalid checksum",
// "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input", "unexpected EOF".
// The output grows as data is inflated and is refused past `max_out` bytes
// ("decompressed data exceeds %d bytes"), so a small input cannot claim unbounded memory.
#pragma once

#include <cstddef>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

enum class Compression { kZlib, kGzip };

Result<Bytes> Inflate(ByteView data, Compression format, size_t max_out);

}  // namespace platform::encoding
