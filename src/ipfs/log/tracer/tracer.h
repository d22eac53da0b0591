// The loggable tracer: spans with tags, logs and baggage that, when finished, go to a recorder;
// the loggable span recorder writes each finished span as one JSON line to the mirror writer.
// While the mirror writer has no destination the tracer makes no spans at all (StartSpan gives
// the no-op span) and Inject/Extract answer as the no-op tracer does.
//
// Spans may be used from several threads: every operation that reads or changes tags, logs,
// baggage or the operation name holds the span's mutex. A span's listener is told of tags, logs
// and baggage outside the mutex, of the finish and the recording inside it, so neither a
// listener nor a recorder may call back into the span.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "ipfs/log/tracer/opentracing.h"
#include "ipfs/log/writer/writer.h"

namespace ipfs::log::tracer {

namespace ot = opentracing;
using platform::Error;
using platform::Result;

// The tracer's span context. Immutable: WithBaggageItem makes a new one with a new map.
class SpanContext : public ot::SpanContext {
 public:
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;
  bool Sampled = false;
  std::shared_ptr<const std::map<std::string, std::string>> Baggage;  // may be null

  void ForeachBaggageItem(const std::function<bool(const std::string&, const std::string&)>& fn) const override;
  SpanContext WithBaggageItem(const std::string& key, const std::string& value) const;
};

struct RawSpan {
  SpanContext Context;
  uint64_t ParentSpanID = 0;
  std::string Operation;
  ot::Time Start;
  int64_t Duration = -1;  // nanoseconds; -1 until the span finishes
  std::map<std::string, ot::Value> Tags;
  std::vector<ot::LogRecord> Logs;
};

class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual void RecordSpan(const RawSpan& span) = 0;
};

// Span events, as a listener sees them.
struct EventCreate { std::string OperationName; };
struct EventTag { std::string Key; ot::Value Value; };
struct EventBaggage { std::string Key, Value; };
struct EventLogFields { ot::Time Timestamp; std::vector<ot::LogField> Fields; };
struct EventLog { ot::Time Timestamp; std::string Event; std::optional<ot::Value> Payload; };
struct EventFinish { RawSpan Span; };
using SpanEvent = std::variant<EventCreate, EventTag, EventBaggage, EventLogFields, EventLog, EventFinish>;
using EventListener = std::function<void(const SpanEvent&)>;

struct Options {
  std::function<bool(uint64_t traceID)> ShouldSample;
  bool TrimUnsampledSpans = false;
  std::shared_ptr<SpanRecorder> Recorder;
  std::function<EventListener()> NewSpanEventListener;
  bool DropAllLogs = false;
  int MaxLogsPerSpan = 100;
  bool DebugAssertSingleGoroutine = false;
  bool DebugAssertUseAfterFinish = false;
  // Spans are owned by shared pointers that callers may keep, so they are never reused; the
  // setting is accepted and has no effect.
  bool EnableSpanPool = false;
};

// Samples one trace in 64 (trace ids divisible by 64), keeps up to 100 logs per span.
Options DefaultOptions();

class textMapPropagator;
class binaryPropagator;
class accessorPropagator;

// A carrier that stores the span context itself (the kDelegator format).
class DelegatingCarrier : public virtual ot::Carrier {
 public:
  virtual void GetBaggage(const std::function<void(const std::string&, const std::string&)>& fn) const = 0;
  virtual void SetBaggageItem(const std::string& key, const std::string& value) = 0;
  virtual void SetState(uint64_t traceID, uint64_t spanID, bool sampled) = 0;
  virtual void State(uint64_t& traceID, uint64_t& spanID, bool& sampled) const = 0;
};

class LoggableTracer : public ot::Tracer, public std::enable_shared_from_this<LoggableTracer> {
 public:
  // `group` tells whether anyone listens; it must outlive the tracer.
  LoggableTracer(Options options, writer::MirrorWriter& group);
  ~LoggableTracer() override;

  std::shared_ptr<ot::Span> StartSpanWithOptions(const std::string& operation, ot::StartSpanOptions opts) override;
  Result<void> Inject(const std::shared_ptr<const ot::SpanContext>& ctx, ot::Format format, ot::Carrier& carrier) override;
  Result<std::shared_ptr<const ot::SpanContext>> Extract(ot::Format format, const ot::Carrier& carrier) override;
  const Options& GetOptions() const { return options_; }

 private:
  Options options_;
  writer::MirrorWriter& group_;
  std::unique_ptr<textMapPropagator> text_;
  std::unique_ptr<binaryPropagator> binary_;
  std::unique_ptr<accessorPropagator> accessor_;
};

// A tracer with DefaultOptions and `recorder`, watching `group` (the process-wide writer by
// default).
std::shared_ptr<LoggableTracer> New(std::shared_ptr<SpanRecorder> recorder,
                                    writer::MirrorWriter& group = writer::WriterGroup());

// Writes every finished span as one JSON line to its mirror writer while it is active.
class LoggableSpanRecorder : public SpanRecorder {
 public:
  explicit LoggableSpanRecorder(writer::MirrorWriter& group = writer::WriterGroup()) : group_(group) {}
  void RecordSpan(const RawSpan& span) override;
  // The JSON line of a span (without checking the writer), or the encoding error.
  static Result<std::string> Encode(const RawSpan& span);

 private:
  writer::MirrorWriter& group_;
};

// The tracer's span type, for callers that need the fields a tracer span has beyond the
// interface (operation name, start time).
class spanImpl;
std::string SpanOperation(const ot::Span& span);

}  // namespace ipfs::log::tracer
