// Feeds arbitrary bytes to every text decoder: none may crash, and whatever decodes must encode
// back to text that decodes to the same bytes. Every encoder is also checked on the raw input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/encoding/base32.h"
#include "platform/encoding/base58.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/bech32.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/varint.h"

namespace {

using namespace platform;
using namespace platform::encoding;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Base64Kinds(std::string_view text, ByteView data) {
  for (Base64Kind k : {Base64Kind::Std, Base64Kind::URL, Base64Kind::RawStd, Base64Kind::RawURL}) {
    if (auto d = Base64Decode(text, k)) Check(Base64Decode(Base64Encode(*d, k), k).value() == *d);
    Check(Base64Decode(Base64Encode(data, k), k).value() == Bytes(data.begin(), data.end()));
  }
}

void Base32Kinds(std::string_view text, ByteView data) {
  for (Base32Kind k : {Base32Kind::Std, Base32Kind::RawLower}) {
    if (auto d = Base32Decode(text, k)) Check(Base32Decode(Base32Encode(*d, k), k).value() == *d);
    Check(Base32Decode(Base32Encode(data, k), k).value() == Bytes(data.begin(), data.end()));
  }
}

void Bech32(std::string_view text, ByteView data) {
  if (auto d = Bech32Decode(text)) {
    auto again = Bech32Decode(Bech32Encode(d->hrp, d->data5).value()).value();
    Check(again.hrp == d->hrp && again.data5 == d->data5);
  }
  if (auto d = Bech32DecodeAndConvert(text)) {
    auto again = Bech32DecodeAndConvert(Bech32ConvertAndEncode(d->hrp, d->data5).value()).value();
    Check(again.hrp == d->hrp && again.data5 == d->data5);
  }
  // Bytes of any value under a fixed prefix; 49 bytes make the longest text of 90 characters.
  if (data.size() <= 49) {
    auto back = Bech32DecodeAndConvert(Bech32ConvertAndEncode("zuln", data).value()).value();
    Check(back.hrp == "zuln" && back.data5 == Bytes(data.begin(), data.end()));
  }
  for (int from = 1; from <= 8; ++from) {
    for (int to = 1; to <= 8; ++to) {
      auto groups = ConvertBits(data, from, to, true);
      if (!groups) continue;
      auto back = ConvertBits(*groups, to, from, false);
      // Padding may add one extra zero group; what comes back starts with the input.
      if (back) Check(back->size() >= data.size() && std::equal(data.begin(), data.end(), back->begin()));
    }
  }
}

void Varints(ByteView data) {
  size_t used = 0;
  if (auto u = Uvarint(data, &used)) {
    Check(used >= 1 && used <= kMaxVarintLen64 && used <= data.size());
    Bytes out;
    PutUvarint(out, *u);
    Check(out.size() == UvarintSize(*u) && out.size() <= used);
    size_t again = 0;
    Check(Uvarint(out, &again).value() == *u && again == out.size());
  }
  if (auto s = Varint(data, &used)) {
    Bytes out;
    PutVarint(out, *s);
    Check(out.size() == VarintSize(*s));
    Check(Varint(out, nullptr).value() == *s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ByteView data(bytes, size);
  std::string_view text = AsStringView(data);

  if (auto d = HexDecode(text)) Check(HexDecode(HexEncode(*d)).value() == *d);
  Check(HexDecode(HexEncodeUpper(data)).value() == Bytes(data.begin(), data.end()));
  Base64Kinds(text, data);
  Base32Kinds(text, data);
  // Base58 is quadratic in the length; keep each run fast.
  if (size <= 256) {
    if (auto d = Base58Decode(text)) Check(Base58Decode(Base58Encode(*d)).value() == *d);
    Check(Base58Decode(Base58Encode(data)).value() == Bytes(data.begin(), data.end()));
  }
  Bech32(text, data);
  Varints(data);
  return 0;
}
