// Bech32 text (BIP-173) of human-readable prefixes and 5-bit data, as addresses and public keys
// are written, with the original runtime's error texts. All calls are pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

struct Bech32Decoded {
  std::string hrp;
  // The 5-bit groups from Bech32Decode; from Bech32DecodeAndConvert the bytes regrouped from
  // them (the name is kept for both so that one record serves both calls).
  Bytes data5;
};

// Writes hrp, "1", one character per 5-bit value of `data5`, then the six checksum characters,
// all in lower case (the prefix is lowered before the checksum is computed). No length limit.
// Fails when a value of `data5` is 32 or more ("unable to convert data bytes to chars: invalid
// data byte: N"), or when the prefix holds a character outside "!".."~" (such a text could never
// be decoded). An empty prefix is accepted.
Result<std::string> Bech32Encode(std::string_view hrp, ByteView data5);

// Decodes and verifies a bech32 text: 8 to 90 characters ("invalid bech32 string length N"),
// each within "!".."~" ("invalid character in string: 'c'"), not mixed case ("string not all
// lowercase or all uppercase"), the last "1" at position 1 or later with six characters after
// it ("invalid index of 1"), data characters in the alphabet ("failed converting data to bytes:
// invalid character not part of charset: N", N the character's code), a valid checksum
// ("checksum failed. Expected xxxxxx, got yyyyyy."). The prefix comes back in lower case and the
// data without the checksum.
Result<Bech32Decoded> Bech32Decode(std::string_view text);

// Regroups `data` from groups of `fromBits` bits into groups of `toBits` bits (both 1..8),
// most significant bit first. With `pad` a last incomplete group is padded with zero bits;
// without it leftover bits must be at most four and all zero ("invalid incomplete group").
// Values wider than `fromBits` fail ("invalid data range").
Result<Bytes> ConvertBits(ByteView data, int fromBits, int toBits, bool pad);

// Regroups bytes into 5-bit groups (padded) and encodes them. A regrouping error reads
// "encoding bech32 failed: " followed by the cause; an error of Bech32Encode comes back as it is.
Result<std::string> Bech32ConvertAndEncode(std::string_view hrp, ByteView data8);

// Decodes and regroups the 5-bit groups into bytes (unpadded). Errors read
// "decoding bech32 failed: " followed by the cause.
Result<Bech32Decoded> Bech32DecodeAndConvert(std::string_view text);

}  // namespace platform::encoding
