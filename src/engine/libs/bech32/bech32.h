// Bech32 text of byte strings under a human-readable prefix, as addresses and public keys are
// written. Thin names over the platform's one bech32 coder; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/encoding/bech32.h"

namespace engine::libs::bech32 {

// Regroups the bytes into 5-bit groups and encodes them; a regrouping error reads
// "encoding bech32 failed: ...", an encoder error comes back as it is.
inline platform::Result<std::string> ConvertAndEncode(std::string_view hrp,
                                                      platform::ByteView data) {
  return platform::encoding::Bech32ConvertAndEncode(hrp, data);
}

struct Decoded {
  std::string hrp;
  platform::Bytes data;
};

// Decodes and regroups into bytes; every error reads "decoding bech32 failed: ...".
inline platform::Result<Decoded> DecodeAndConvert(std::string_view text) {
  auto d = platform::encoding::Bech32DecodeAndConvert(text);
  if (!d) return std::unexpected(d.error());
  return Decoded{std::move(d->hrp), std::move(d->data5)};
}

}  // namespace engine::libs::bech32
