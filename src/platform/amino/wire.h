// The Amino wire layer: field keys, varints, length-prefixed byte strings and the time record,
// and a bounded reader over outside bytes. Everything above (records, lists, interfaces) is
// built from these calls. Pure functions; a Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::amino {

// The wire type of a field, the low three bits of its key.
enum class Typ3 : uint8_t { kVarint = 0, k8Byte = 1, kByteLength = 2, k4Byte = 5 };

std::string_view Typ3Name(Typ3 t);

// The time range Amino can carry: years 1 to 9999.
inline constexpr int64_t kMinTimeSeconds = -62135596800;
inline constexpr int64_t kMaxTimeSeconds = 253402300800;  // exclusive

// Writers append to `out`.
void PutKey(Bytes& out, uint32_t fieldNum, Typ3 typ);
void PutUvarint(Bytes& out, uint64_t v);
// Signed integers travel as the unsigned varint of their 64-bit two's complement.
inline void PutInt(Bytes& out, int64_t v) { PutUvarint(out, static_cast<uint64_t>(v)); }
void PutFixed64(Bytes& out, uint64_t v);
void PutFixed32(Bytes& out, uint32_t v);
// The varint length, then the bytes.
void PutByteSlice(Bytes& out, ByteView b);

// Length prefixing of a value written in place: `BeginLength` reserves one byte and returns the
// position; `EndLength` writes the varint length of everything after it, moving the body when
// the length needs more than one byte.
size_t BeginLength(Bytes& out);
void EndLength(Bytes& out, size_t mark);

// The body of a time record (field 1 seconds, field 2 nanoseconds, zeros left out). Fails with
// "invalid time: seconds have to be >= ... and < ..., got: N" or the nanoseconds text outside
// the Amino range.
Result<void> PutTimeBody(Bytes& out, int64_t seconds, int32_t nanos);
Result<void> CheckTime(int64_t seconds, int64_t nanos);

// A cursor over outside bytes. Every read checks the bounds; errors name what was being read.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  bool Empty() const { return pos_ >= data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  ByteView Rest() const { return data_.subspan(pos_); }

  // Single-byte varints (field keys, small numbers, short lengths) are read inline; longer
  // ones and every failure take the out-of-line path.
  Result<uint64_t> Uvarint() {
    if (pos_ < data_.size() && data_[pos_] < 0x80) return data_[pos_++];
    return UvarintSlow();
  }
  Result<uint64_t> Fixed64();
  Result<uint32_t> Fixed32();
  // A varint length followed by that many bytes; the view points into the input.
  Result<ByteView> ByteSlice();
  // A field key: number (1 or more) and wire type.
  Result<std::pair<uint32_t, Typ3>> Key() {
    if (pos_ < data_.size()) {
      const uint8_t b = data_[pos_];
      // One byte: field numbers 1 to 15 with a valid wire type (0, 1, 2 or 5).
      if (b < 0x80 && b >= 8 && ((1u << (b & 7)) & 0x27u) != 0) {
        ++pos_;
        return std::pair{static_cast<uint32_t>(b >> 3), static_cast<Typ3>(b & 7)};
      }
    }
    return KeySlow();
  }
  // Skips one value of wire type `t`.
  Result<void> Skip(Typ3 t);

 private:
  Result<uint64_t> UvarintSlow();
  Result<std::pair<uint32_t, Typ3>> KeySlow();

  ByteView data_;
  size_t pos_ = 0;
};

// Reads a time record body into seconds and nanoseconds, with the range checks of PutTimeBody.
Result<std::pair<int64_t, int32_t>> ReadTimeBody(ByteView body);

}  // namespace platform::amino
