// Int and Dec text from outside (amounts in transactions, JSON bodies, Amino fields): every
// decoder must decode or refuse cleanly, in time linear in the text, and never hold a value past
// its bound. What decodes must print back to the same value, the text, JSON and Amino decoders
// must agree with each other, and Int and Dec must agree on the integer grammar they share.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/types/bigint.h"
#include "framework/types/dec.h"
#include "framework/types/int.h"

namespace {

using framework::types::Dec;
using framework::types::Int;
namespace bigint = framework::types::bigint;

void Check(bool ok) {
  if (!ok) std::abort();
}

// JSON string content that needs no escaping, so the quoted text reads back as itself.
bool PlainForJSON(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool plain = PlainForJSON(text);
  const std::string quoted = "\"" + std::string(text) + "\"";

  // Int: the three decoders agree, and a decoded value prints back to itself.
  auto [i, ok] = Int::NewIntFromString(text);
  Int amino;
  Check(amino.UnmarshalAmino(text).has_value() == ok);
  if (plain) {
    Int json;
    Check(json.UnmarshalJSON(quoted).has_value() == ok);
    if (ok) Check(json.Equal(i));
  }
  if (ok) {
    Check(i.BitLen() <= Int::kMaxBitLen);
    Check(amino.Equal(i));
    auto [back, again] = Int::NewIntFromString(i.String());
    Check(again && back.Equal(i));
  }

  // Dec raw Amino: the same grammar as Int under the wider bound.
  Dec raw;
  const bool raw_ok = raw.UnmarshalAmino(text).has_value();
  if (raw_ok) {
    Check(bigint::BitLen(raw.Raw().v) <= Dec::kMaxBitLen);
    Check(ok == (bigint::BitLen(raw.Raw().v) <= Int::kMaxBitLen));
    if (ok) Check(raw.Raw().v == i.Ref().v);
    Dec back;
    Check(back.UnmarshalAmino(raw.MarshalAmino()).has_value() && back.Equal(raw));
  } else {
    Check(!ok);
  }

  // Dec text: JSON reads the same, and the decimal text reads back to the same value.
  auto d = Dec::NewDecFromStr(text);
  if (plain) {
    Dec json;
    auto r = json.UnmarshalJSON(quoted);
    Check(r.has_value() == d.has_value());
    if (d) Check(json.Equal(*d));
    if (!d) Check(r.error().Text() == d.error().Text());
  }
  if (d) {
    Check(bigint::BitLen(d->Raw().v) <= Dec::kMaxBitLen);
    auto back = Dec::NewDecFromStr(d->String());
    Check(back.has_value() && back->Equal(*d));
    auto stand = Dec::NewStandDec(text);
    if (stand) Check(stand->Raw().v == d->Raw().v * 1000000);
  }
  return 0;
}
