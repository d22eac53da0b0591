// The tracing interface the IPFS node's code is written against: tracers start spans, spans keep
// tags, log records and baggage, span contexts travel between components through carriers in
// one of the standard formats. The process-wide tracer is a no-op tracer until one is installed.
// Spans and span contexts are shared between threads through shared pointers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace ipfs::log::tracer::opentracing {

using platform::Error;
using platform::Result;
using Time = std::chrono::system_clock::time_point;

// A tag or log-field value. std::monostate stands for a missing value.
using Value = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                           uint16_t, uint32_t, uint64_t, float, double, std::string,
                           platform::Bytes, Error>;

// The default text form: texts unchanged, numbers in decimal (floats in their shortest form),
// true/false, an error's message, bytes as a bracketed list of decimal numbers, "<nil>".
std::string ValueText(const Value& v);

struct LogField {
  std::string key;
  Value value;
};

struct LogRecord {
  Time timestamp;
  std::vector<LogField> fields;
};

// The older log form.
struct LogData {
  std::optional<Time> timestamp;
  std::string event;
  std::optional<Value> payload;
};

// Turns alternating keys and values into fields. Errors: "non-even keyValues len: %d",
// "non-string key (pair #%d): %T".
Result<std::vector<LogField>> InterleavedKVToFields(const std::vector<Value>& kv);

class Tracer;

class SpanContext {
 public:
  virtual ~SpanContext() = default;
  // Calls fn with each baggage item until it returns false.
  virtual void ForeachBaggageItem(const std::function<bool(const std::string&, const std::string&)>& fn) const = 0;
};

enum class ReferenceType { kChildOf, kFollowsFrom };
struct Reference {
  ReferenceType type;
  std::shared_ptr<const SpanContext> context;
};

struct StartSpanOptions {
  std::vector<Reference> references;
  std::optional<Time> start_time;
  std::map<std::string, Value> tags;
};

struct FinishOptions {
  std::optional<Time> finish_time;
  std::vector<LogRecord> log_records;
  std::vector<LogData> bulk_log_data;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual std::string BaggageItem(const std::string& key) = 0;
  virtual std::shared_ptr<const SpanContext> Context() = 0;
  virtual void Finish() = 0;
  virtual void FinishWithOptions(const FinishOptions& opts) = 0;
  virtual Span& Log(const LogData& data) = 0;
  virtual Span& LogEvent(const std::string& event) = 0;
  virtual Span& LogEventWithPayload(const std::string& event, const Value& payload) = 0;
  virtual Span& LogFields(std::vector<LogField> fields) = 0;
  virtual Span& LogKV(const std::vector<Value>& kv) = 0;
  virtual Span& SetBaggageItem(const std::string& key, const std::string& value) = 0;
  virtual Span& SetOperationName(const std::string& name) = 0;
  virtual Span& SetTag(const std::string& key, const Value& value) = 0;
  virtual Tracer& GetTracer() = 0;
};

// Carrier formats. The accessor format of a tracer is its own marker (kDelegator).
enum class Format { kBinary, kTextMap, kHTTPHeaders, kDelegator };

// Carriers. A propagator refuses a carrier of the wrong kind with ErrInvalidCarrier.
class Carrier {
 public:
  virtual ~Carrier() = default;
};
class TextMapWriter : public virtual Carrier {
 public:
  virtual void Set(const std::string& key, const std::string& value) = 0;
};
class TextMapReader : public virtual Carrier {
 public:
  // Calls fn with every pair; a failure of fn ends the walk and is returned.
  virtual Result<void> ForeachKey(const std::function<Result<void>(const std::string&, const std::string&)>& fn) const = 0;
};
// A plain text map, readable and writable.
class TextMapCarrier : public TextMapWriter, public TextMapReader {
 public:
  std::map<std::string, std::string> values;
  void Set(const std::string& key, const std::string& value) override { values[key] = value; }
  Result<void> ForeachKey(const std::function<Result<void>(const std::string&, const std::string&)>& fn) const override;
};
class ByteWriter : public virtual Carrier {
 public:
  virtual Result<size_t> Write(platform::ByteView data) = 0;
};
class ByteReader : public virtual Carrier {
 public:
  // Reads up to out.size() bytes; an end with nothing read is an error "EOF".
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};
// A growing buffer.
class BytesCarrier : public ByteWriter {
 public:
  platform::Bytes data;
  Result<size_t> Write(platform::ByteView d) override {
    data.insert(data.end(), d.begin(), d.end());
    return d.size();
  }
};
// A reader over fixed bytes; each Read delivers what is left, up to the buffer's size.
class BytesReader : public ByteReader {
 public:
  explicit BytesReader(platform::ByteView d) : data_(d.begin(), d.end()) {}
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  platform::Bytes data_;
  size_t pos_ = 0;
};

// The errors of the interface; each call returns the same value.
const Error& ErrUnsupportedFormat();
const Error& ErrSpanContextNotFound();
const Error& ErrInvalidSpanContext();
const Error& ErrInvalidCarrier();
const Error& ErrSpanContextCorrupted();
// "EOF".
const Error& ErrEOF();

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<Span> StartSpanWithOptions(const std::string& operation, StartSpanOptions opts) = 0;
  std::shared_ptr<Span> StartSpan(const std::string& operation) {
    return StartSpanWithOptions(operation, {});
  }
  virtual Result<void> Inject(const std::shared_ptr<const SpanContext>& ctx, Format format, Carrier& carrier) = 0;
  virtual Result<std::shared_ptr<const SpanContext>> Extract(Format format, const Carrier& carrier) = 0;
};

// The tracer that records nothing: its spans and contexts are shared empty objects, Inject
// succeeds without writing and Extract finds nothing.
class NoopTracer : public Tracer {
 public:
  std::shared_ptr<Span> StartSpanWithOptions(const std::string& operation, StartSpanOptions opts) override;
  Result<void> Inject(const std::shared_ptr<const SpanContext>& ctx, Format format, Carrier& carrier) override;
  Result<std::shared_ptr<const SpanContext>> Extract(Format format, const Carrier& carrier) override;
};
// The no-op tracer's span, which is one shared object.
std::shared_ptr<Span> NoopSpan();
bool IsNoopSpan(const Span& span);

// The process-wide tracer (a NoopTracer until SetGlobalTracer). Any thread may call these.
std::shared_ptr<Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

}  // namespace ipfs::log::tracer::opentracing
