// The three ways a span context of the loggable tracer is written into a carrier and read back:
// text-map pairs ("ot-tracer-traceid", "ot-tracer-spanid", "ot-tracer-sampled" and
// "ot-baggage-<key>"), a binary record (four big-endian length bytes and a TracerState), and a
// carrier that stores the state itself (DelegatingCarrier). Stateless; any thread.
#pragma once

#include "ipfs/log/tracer/tracer.h"

namespace ipfs::log::tracer {

inline constexpr std::string_view kFieldNameTraceID = "ot-tracer-traceid";
inline constexpr std::string_view kFieldNameSpanID = "ot-tracer-spanid";
inline constexpr std::string_view kFieldNameSampled = "ot-tracer-sampled";
inline constexpr std::string_view kPrefixBaggage = "ot-baggage-";

class textMapPropagator {
 public:
  explicit textMapPropagator(LoggableTracer* t) : tracer_(t) {}
  Result<void> Inject(const std::shared_ptr<const ot::SpanContext>& ctx, ot::Carrier& carrier) const;
  Result<std::shared_ptr<const ot::SpanContext>> Extract(const ot::Carrier& carrier) const;

 private:
  LoggableTracer* tracer_;
};

class binaryPropagator {
 public:
  explicit binaryPropagator(LoggableTracer* t) : tracer_(t) {}
  Result<void> Inject(const std::shared_ptr<const ot::SpanContext>& ctx, ot::Carrier& carrier) const;
  Result<std::shared_ptr<const ot::SpanContext>> Extract(const ot::Carrier& carrier) const;

 private:
  LoggableTracer* tracer_;
};

class accessorPropagator {
 public:
  explicit accessorPropagator(LoggableTracer* t) : tracer_(t) {}
  Result<void> Inject(const std::shared_ptr<const ot::SpanContext>& ctx, ot::Carrier& carrier) const;
  Result<std::shared_ptr<const ot::SpanContext>> Extract(const ot::Carrier& carrier) const;

 private:
  LoggableTracer* tracer_;
};

}  // namespace ipfs::log::tracer
