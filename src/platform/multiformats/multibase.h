// Multibase: a text form of bytes whose first character names the base. Every base of the
// content-addressing table is here: identity, base2, base16 (two cases), base32 and base32hex
// (two cases, with and without padding), base36 (two cases), base58btc and base58flickr, base64
// and base64url (with and without padding). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::multiformats {

// The prefix character of each base is its value.
enum class Multibase : char {
  kIdentity = '\0',
  kBase2 = '0',
  kBase16 = 'f',
  kBase16Upper = 'F',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase32Pad = 'c',
  kBase32PadUpper = 'C',
  kBase32Hex = 'v',
  kBase32HexUpper = 'V',
  kBase32HexPad = 't',
  kBase32HexPadUpper = 'T',
  kBase36 = 'k',
  kBase36Upper = 'K',
  kBase58BTC = 'z',
  kBase58Flickr = 'Z',
  kBase64 = 'm',
  kBase64Pad = 'M',
  kBase64URL = 'u',
  kBase64URLPad = 'U',
};

// "base32", "base58btc", ...; "identity" for the byte 0.
std::string_view MultibaseName(Multibase b);
// The base of a name or of a one-character prefix text ("b"), or none.
std::optional<Multibase> MultibaseFromName(std::string_view name);
// The bases the listings show, in their order: identity, base2, base32, base32upper, base32pad,
// base32padupper, base16, base16upper, base64, base64pad, base32hexpad, base32hexpadupper,
// base64url, base64urlpad, base32hex, base32hexupper, base58btc, base58flickr. Base36 is encoded
// and decoded like the others but is not one of the listed rows.
const std::vector<Multibase>& Multibases();

// The prefix character followed by the encoding of `data`.
std::string MultibaseEncode(Multibase base, ByteView data);
// The encoding without the prefix.
std::string EncodeIn(Multibase base, ByteView data);

struct MultibaseDecoded {
  Multibase base;
  Bytes data;
};

// Decodes a prefixed text. Errors: "cannot decode multibase for zero length string", "selected
// encoding not supported" (an unknown prefix), and the base's own error for a bad body (a
// character outside the alphabet or of the other letter case, bad padding or length). Base36
// and base58 texts longer than kMaxRadixText are refused ("multibase text too long"), since
// their decoding is quadratic.
Result<MultibaseDecoded> MultibaseDecode(std::string_view text);
// Decodes a body without prefix in the given base.
Result<Bytes> DecodeIn(Multibase base, std::string_view body);

inline constexpr size_t kMaxRadixText = 8192;

}  // namespace platform::multiformats
