// TracerState: the span context as it travels in the binary carrier format, a protobuf message
// (package loggabletracer.wire) of four fields: trace_id = 1 (fixed64), span_id = 2 (fixed64),
// sampled = 3 (bool), baggage_items = 4 (map<string, string>). Encoding leaves out zero, false and
// empty fields; decoding accepts fields in any order, skips unknown ones, and a later value of a
// field replaces an earlier one. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace ipfs::log::tracer::wire {

struct TracerState {
  uint64_t TraceId = 0;
  uint64_t SpanId = 0;
  bool Sampled = false;
  std::map<std::string, std::string> BaggageItems;

  uint64_t GetTraceId() const { return TraceId; }
  uint64_t GetSpanId() const { return SpanId; }
  bool GetSampled() const { return Sampled; }
  const std::map<std::string, std::string>& GetBaggageItems() const { return BaggageItems; }

  void Reset() { *this = TracerState{}; }
  size_t Size() const;
  platform::Bytes Marshal() const;
  // Replaces this record with the one in `data`. Errors: "proto: TracerState: wiretype end group
  // for non-group", "proto: TracerState: illegal tag %d (wire type %d)", "proto: wrong wireType =
  // %d for field TraceId" (and SpanId, Sampled, BaggageItems), "proto: integer overflow",
  // "proto: negative length found during unmarshaling", "proto: illegal wireType %d",
  // "unexpected EOF".
  platform::Result<void> Unmarshal(platform::ByteView data);
  // The text form: field names and values, e.g. `trace_id:31 span_id:2560 sampled:true`.
  std::string String() const;

  bool operator==(const TracerState&) const = default;
};

}  // namespace ipfs::log::tracer::wire
