#include "platform/proto/wire.h"

#include <fmt/format.h>

namespace platform::proto {

const Error& ErrInvalidLength() {
  static const auto* e = new Error("proto: negative length found during unmarshaling");
  return *e;
}
const Error& ErrIntOverflow() {
  static const auto* e = new Error("proto: integer overflow");
  return *e;
}
const Error& ErrUnexpectedEndOfGroup() {
  static const auto* e = new Error("proto: unexpected end of group");
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const auto* e = new Error("unexpected EOF");
  return *e;
}

Result<size_t> SkipField(ByteView in) {
  // Positions are kept signed, as the lengths read from the wire are, so that an overflowing
  // position is seen as negative instead of wrapping.
  const int64_t l = static_cast<int64_t>(in.size());
  int64_t i = 0;
  int depth = 0;
  auto read = [&](uint64_t& out) -> Result<void> {
    size_t pos = static_cast<size_t>(i);
    auto v = ReadVarint(in, pos);
    if (!v) return std::unexpected(v.error());
    i = static_cast<int64_t>(pos);
    out = *v;
    return {};
  };
  while (i < l) {
    uint64_t tag = 0;
    if (auto r = read(tag); !r) return std::unexpected(r.error());
    int wire = static_cast<int>(tag & 7);
    switch (wire) {
      case 0: {
        uint64_t ignored = 0;
        if (auto r = read(ignored); !r) return std::unexpected(r.error());
        break;
      }
      case 1:
        i += 8;
        break;
      case 2: {
        uint64_t raw = 0;
        if (auto r = read(raw); !r) return std::unexpected(r.error());
        int64_t length = static_cast<int64_t>(raw);
        if (length < 0) return std::unexpected(ErrInvalidLength());
        i = static_cast<int64_t>(static_cast<uint64_t>(i) + static_cast<uint64_t>(length));
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return std::unexpected(ErrUnexpectedEndOfGroup());
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return std::unexpected(Error(fmt::format("proto: illegal wireType {}", wire)));
    }
    if (i < 0) return std::unexpected(ErrInvalidLength());
    if (depth == 0) return static_cast<size_t>(i);
  }
  return std::unexpected(ErrUnexpectedEOF());
}

Time Time::Unix(int64_t seconds, int64_t nanos) {
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return Time{seconds, static_cast<int32_t>(nanos)};
}

namespace {

std::string GoBytes(ByteView b) {
  if (b.empty()) return "[]uint8(nil)";
  std::string s = "[]uint8{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{:#x}", b[i]);
  }
  return s + "}";
}

// The structural debug form of a Timestamp or Duration record, as the runtime prints it in its
// range errors.
std::string GoRecord(const char* type, int64_t seconds, int32_t nanos, ByteView unrecognized) {
  return fmt::format(
      "&types.{}{{Seconds:{}, Nanos:{}, XXX_NoUnkeyedLiteral:struct {{}}{{}}, "
      "XXX_unrecognized:{}, XXX_sizecache:0}}",
      type, seconds, nanos, GoBytes(unrecognized));
}

}  // namespace

Result<void> CheckTimestamp(int64_t seconds, int32_t nanos, ByteView unrecognized) {
  if (seconds < Time::kZeroSeconds)
    return Err(fmt::format("timestamp: {} before 0001-01-01",
                           GoRecord("Timestamp", seconds, nanos, unrecognized)));
  if (seconds > Time::kMaxSeconds)
    return Err(fmt::format("timestamp: {} after 10000-01-01",
                           GoRecord("Timestamp", seconds, nanos, unrecognized)));
  if (nanos < 0 || nanos >= 1000000000)
    return Err(fmt::format("timestamp: {}: nanos not in range [0, 1e9)",
                           GoRecord("Timestamp", seconds, nanos, unrecognized)));
  return {};
}

Result<std::chrono::nanoseconds> DurationFromParts(int64_t seconds, int32_t nanos,
                                                   ByteView unrecognized) {
  constexpr int64_t kMaxSeconds = 315576000000;
  auto rec = [&] { return GoRecord("Duration", seconds, nanos, unrecognized); };
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds)
    return Err(fmt::format("duration: {}: seconds out of range", rec()));
  if (nanos <= -1000000000 || nanos >= 1000000000)
    return Err(fmt::format("duration: {}: nanos out of range", rec()));
  if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0))
    return Err(fmt::format("duration: {}: seconds and nanos have different signs", rec()));
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, int64_t{nanos}, &total))
    return Err(fmt::format("duration: {} is out of range for time.Duration", rec()));
  return std::chrono::nanoseconds(total);
}

std::string QuoteText(ByteView b) {
  std::string s = "\"";
  for (uint8_t c : b) {
    switch (c) {
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          s += fmt::format("\\{:03o}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

}  // namespace platform::proto
