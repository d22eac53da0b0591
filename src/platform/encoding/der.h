// The few DER (X.690) primitives our own ASN.1 records need: one tag-length-value element with a
// minimal definite length, written and read strictly. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

// Appends `tag`, the minimal definite length of `value`, then `value`.
void AppendDerTLV(Bytes& out, uint8_t tag, ByteView value);

// Reads one element of `tag` from the front of `in` and advances `in` past it. Refuses a
// different tag, indefinite or non-minimal lengths, lengths over four bytes and truncation, with
// the texts ASN.1 decoders conventionally give ("asn1: syntax error: data truncated", ...).
Result<ByteView> ReadDerTLV(ByteView& in, uint8_t tag);

}  // namespace platform::encoding
