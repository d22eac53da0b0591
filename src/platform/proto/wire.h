// The protobuf wire form as the application-interface records use it: varints written from the
// end of a buffer, the decoders' error values, the measuring of fields a record does not know,
// and the standard Timestamp and Duration values with their range checks. Pure functions; safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::proto {

// The decoders' error values. Each call returns the same value; compare with Error::Is.
const Error& ErrInvalidLength();         // "proto: negative length found during unmarshaling"
const Error& ErrIntOverflow();           // "proto: integer overflow"
const Error& ErrUnexpectedEndOfGroup();  // "proto: unexpected end of group"
const Error& ErrUnexpectedEOF();         // "unexpected EOF"

// Bytes of the varint of `v` (1 to 10; 10 for every value from 2^63 on).
inline size_t SizeVarint(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint of `v` so that it ends just before buf[offset]; returns where it starts.
// The caller guarantees the room (SizeVarint(v) bytes before offset).
inline size_t EncodeVarint(uint8_t* buf, size_t offset, uint64_t v) {
  offset -= SizeVarint(v);
  size_t base = offset;
  while (v >= 0x80) {
    buf[offset++] = static_cast<uint8_t>(v & 0x7f) | 0x80;
    v >>= 7;
  }
  buf[offset] = static_cast<uint8_t>(v);
  return base;
}

// Reads one varint at in[pos] and advances pos. More than ten bytes fail with ErrIntOverflow
// (of the tenth byte only the lowest bit counts); input that ends first fails with
// ErrUnexpectedEOF. The overflow check comes before the end check at every byte.
inline Result<uint64_t> ReadVarint(ByteView in, size_t& pos) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return std::unexpected(ErrIntOverflow());
    if (pos >= in.size()) return std::unexpected(ErrUnexpectedEOF());
    uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// Length in bytes of the one field that starts at in[0] (its key included), groups measured
// with a depth counter. Fixed-size and length-delimited values are not compared with the end of
// `in`: the caller compares the result with what remains.
Result<size_t> SkipField(ByteView in);

// A point in time in UTC with nanoseconds, held as seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second (0 to 999999999). The default is the zero time,
// 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kMaxSeconds = 253402300799;   // 9999-12-31T23:59:59Z
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;

  // The instant `seconds` + `nanos` (any sign of nanos), normalised.
  static Time Unix(int64_t seconds, int64_t nanos);
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// Checks that a Timestamp of these seconds and nanos is a valid time. Errors: "timestamp: %#v
// before 0001-01-01", "timestamp: %#v after 10000-01-01", "timestamp: %#v: nanos not in range
// [0, 1e9)", where %#v is the record's structural form (with its unrecognised bytes).
Result<void> CheckTimestamp(int64_t seconds, int32_t nanos, ByteView unrecognized = {});

// Converts a Duration record to a count of nanoseconds, with the runtime's range checks: seconds
// within ±315576000000, nanos within ±999999999 and of the same sign as seconds, and the value
// within a signed 64-bit count of nanoseconds.
Result<std::chrono::nanoseconds> DurationFromParts(int64_t seconds, int32_t nanos,
                                                   ByteView unrecognized = {});

// The seconds and nanos of a Duration record for `d`, both of the sign of d.
inline void DurationToParts(std::chrono::nanoseconds d, int64_t& seconds, int32_t& nanos) {
  int64_t n = d.count();
  seconds = n / 1000000000;
  nanos = static_cast<int32_t>(n - seconds * 1000000000);
}

// Protobuf text-format quoting of a byte string ("..." with C escapes and octal for the rest).
std::string QuoteText(ByteView b);

}  // namespace platform::proto
