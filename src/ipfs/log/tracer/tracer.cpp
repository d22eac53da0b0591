#include "ipfs/log/tracer/tracer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "ipfs/log/tracer/propagation.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/time.h"
#include "platform/json/writer.h"
#include "platform/log/clock.h"

namespace ipfs::log::tracer {

// ---- span context ----

void SpanContext::ForeachBaggageItem(
    const std::function<bool(const std::string&, const std::string&)>& fn) const {
  if (!Baggage) return;
  for (const auto& [k, v] : *Baggage) {
    if (!fn(k, v)) return;
  }
}

SpanContext SpanContext::WithBaggageItem(const std::string& key, const std::string& value) const {
  auto m = Baggage ? std::make_shared<std::map<std::string, std::string>>(*Baggage)
                   : std::make_shared<std::map<std::string, std::string>>();
  (*m)[key] = value;
  SpanContext c;
  c.TraceID = TraceID;
  c.SpanID = SpanID;
  c.Sampled = Sampled;
  c.Baggage = std::move(m);
  return c;
}

// ---- ids ----

namespace {

struct IdSource {
  std::mutex mu;
  std::mt19937_64 rng;  // guarded by mu
  IdSource()
      : rng(static_cast<uint64_t>(
            std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1))) {}
  uint64_t NextLocked() { return rng() & 0x7fffffffffffffffULL; }
};

IdSource& Ids() {
  static IdSource s;
  return s;
}

uint64_t ThreadId() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

}  // namespace

Options DefaultOptions() {
  Options o;
  o.ShouldSample = [](uint64_t trace) { return trace % 64 == 0; };
  o.MaxLogsPerSpan = 100;
  return o;
}

// ---- span ----

class spanImpl : public ot::Span {
 public:
  spanImpl(std::shared_ptr<LoggableTracer> tracer, EventListener listener, RawSpan raw)
      : tracer_(std::move(tracer)), event_(std::move(listener)), raw_(std::move(raw)) {}

  std::string BaggageItem(const std::string& key) override {
    std::lock_guard l(mu_);
    Check();
    if (!raw_.Context.Baggage) return "";
    auto it = raw_.Context.Baggage->find(key);
    return it == raw_.Context.Baggage->end() ? "" : it->second;
  }

  std::shared_ptr<const ot::SpanContext> Context() override {
    // The baggage map is shared, never changed in place.
    std::lock_guard l(mu_);
    return std::make_shared<SpanContext>(raw_.Context);
  }

  void Finish() override { FinishWithOptions({}); }

  void FinishWithOptions(const ot::FinishOptions& opts) override {
    const ot::Time finish = opts.finish_time ? *opts.finish_time : std::chrono::system_clock::now();
    std::lock_guard l(mu_);
    Check();
    const int64_t duration = (finish - raw_.Start) / std::chrono::nanoseconds(1);
    for (const auto& r : opts.log_records) AppendLog(r);
    for (const auto& d : opts.bulk_log_data) AppendLog(ToRecord(d));
    if (dropped_ > 0) {
      const size_t n = raw_.Logs.size();
      const size_t num_old = (n - 1) / 2;
      const size_t num_new = n - num_old;
      std::rotate(raw_.Logs.begin() + num_old,
                  raw_.Logs.begin() + num_old + static_cast<size_t>(dropped_) % num_new, raw_.Logs.end());
      ot::LogRecord& summary = raw_.Logs[num_old];
      summary.fields = {{"event", std::string("dropped Span logs")},
                        {"dropped_log_count", static_cast<int64_t>(dropped_ + 1)},
                        {"component", std::string("loggabletracer")}};
    }
    raw_.Duration = duration;
    if (event_) event_(EventFinish{raw_});
    if (tracer_->GetOptions().Recorder) tracer_->GetOptions().Recorder->RecordSpan(raw_);
    if (tracer_->GetOptions().DebugAssertUseAfterFinish) finished_ = true;
  }

  ot::Span& Log(const ot::LogData& data) override {
    ot::LogRecord rec = ToRecord(data);
    {
      std::lock_guard l(mu_);
      Check();
      if (!Trimmed() && !tracer_->GetOptions().DropAllLogs) AppendLog(rec);
    }
    if (event_) event_(EventLog{rec.timestamp, data.event, data.payload});
    return *this;
  }
  ot::Span& LogEvent(const std::string& event) override { return Log(ot::LogData{std::nullopt, event, std::nullopt}); }
  ot::Span& LogEventWithPayload(const std::string& event, const ot::Value& payload) override {
    return Log(ot::LogData{std::nullopt, event, payload});
  }

  ot::Span& LogFields(std::vector<ot::LogField> fields) override {
    ot::LogRecord rec{std::chrono::system_clock::now(), std::move(fields)};
    {
      std::lock_guard l(mu_);
      Check();
      if (!Trimmed() && !tracer_->GetOptions().DropAllLogs) AppendLog(rec);
    }
    if (event_) event_(EventLogFields{rec.timestamp, rec.fields});
    return *this;
  }

  ot::Span& LogKV(const std::vector<ot::Value>& kv) override {
    auto fields = ot::InterleavedKVToFields(kv);
    if (!fields) {
      return LogFields({{"error", fields.error()}, {"function", std::string("LogKV")}});
    }
    return LogFields(std::move(*fields));
  }

  ot::Span& SetBaggageItem(const std::string& key, const std::string& value) override {
    if (event_) event_(EventBaggage{key, value});
    std::lock_guard l(mu_);
    Check();
    if (Trimmed()) return *this;
    raw_.Context = raw_.Context.WithBaggageItem(key, value);
    return *this;
  }

  ot::Span& SetOperationName(const std::string& name) override {
    std::lock_guard l(mu_);
    Check();
    raw_.Operation = name;
    return *this;
  }

  ot::Span& SetTag(const std::string& key, const ot::Value& value) override {
    {
      std::lock_guard l(mu_);
      Check();
      if (key == "sampling.priority" && std::holds_alternative<uint16_t>(value)) {
        raw_.Context.Sampled = std::get<uint16_t>(value) != 0;
      } else if (!Trimmed()) {
        raw_.Tags[key] = value;
      }
    }
    if (event_) event_(EventTag{key, value});
    return *this;
  }

  ot::Tracer& GetTracer() override { return *tracer_; }

  std::string Operation() {
    std::lock_guard l(mu_);
    return raw_.Operation;
  }

 private:
  bool Trimmed() const { return !raw_.Context.Sampled && tracer_->GetOptions().TrimUnsampledSpans; }

  // requires mu_
  void Check() {
    if (finished_) {
      throw platform::Panic("span used after call to Finish():\n" + State());
    }
    if (tracer_->GetOptions().DebugAssertSingleGoroutine) {
      auto it = raw_.Tags.find("_initial_goroutine");
      if (it != raw_.Tags.end() && std::holds_alternative<uint64_t>(it->second)) {
        uint64_t started = std::get<uint64_t>(it->second);
        uint64_t now = ThreadId();
        if (started != now) {
          throw platform::Panic(
              fmt::format("span started on goroutine {}, but now running on {}:\n", started, now) + State());
        }
      }
    }
  }

  std::string State() const {
    return fmt::format("{{TraceID:{} SpanID:{} Sampled:{} ParentSpanID:{} Operation:{} Duration:{}}}",
                       raw_.Context.TraceID, raw_.Context.SpanID, raw_.Context.Sampled,
                       raw_.ParentSpanID, raw_.Operation, raw_.Duration);
  }

  static ot::LogRecord ToRecord(const ot::LogData& d) {
    ot::LogRecord r;
    r.timestamp = d.timestamp ? *d.timestamp : std::chrono::system_clock::now();
    r.fields.push_back({"event", d.event});
    if (d.payload) r.fields.push_back({"payload", *d.payload});
    return r;
  }

  // Keeps the oldest (m-1)/2 records and a ring of the newest; requires mu_.
  void AppendLog(ot::LogRecord rec) {
    const int m = tracer_->GetOptions().MaxLogsPerSpan;
    if (m == 0 || static_cast<int>(raw_.Logs.size()) < m) {
      raw_.Logs.push_back(std::move(rec));
      return;
    }
    const int num_old = (m - 1) / 2;
    const int num_new = m - num_old;
    raw_.Logs[static_cast<size_t>(num_old + dropped_ % num_new)] = std::move(rec);
    ++dropped_;
  }

  std::shared_ptr<LoggableTracer> tracer_;
  EventListener event_;
  std::mutex mu_;
  RawSpan raw_;       // guarded by mu_
  int dropped_ = 0;   // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

std::string SpanOperation(const ot::Span& span) {
  auto* s = dynamic_cast<const spanImpl*>(&span);
  return s ? const_cast<spanImpl*>(s)->Operation() : "";
}

// ---- tracer ----

LoggableTracer::LoggableTracer(Options options, writer::MirrorWriter& group)
    : options_(std::move(options)),
      group_(group),
      text_(std::make_unique<textMapPropagator>(this)),
      binary_(std::make_unique<binaryPropagator>(this)),
      accessor_(std::make_unique<accessorPropagator>(this)) {}

LoggableTracer::~LoggableTracer() = default;

std::shared_ptr<LoggableTracer> New(std::shared_ptr<SpanRecorder> recorder, writer::MirrorWriter& group) {
  Options o = DefaultOptions();
  o.Recorder = std::move(recorder);
  return std::make_shared<LoggableTracer>(std::move(o), group);
}

std::shared_ptr<ot::Span> LoggableTracer::StartSpanWithOptions(const std::string& operation,
                                                              ot::StartSpanOptions opts) {
  if (!group_.Active()) return ot::NoopSpan();
  RawSpan raw;
  raw.Start = opts.start_time ? *opts.start_time : std::chrono::system_clock::now();
  for (const auto& ref : opts.references) {
    auto parent = std::dynamic_pointer_cast<const SpanContext>(ref.context);
    if (!parent) continue;
    raw.Context.TraceID = parent->TraceID;
    raw.Context.SpanID = [] {
      std::lock_guard l(Ids().mu);
      return Ids().NextLocked();
    }();
    raw.Context.Sampled = parent->Sampled;
    raw.ParentSpanID = parent->SpanID;
    if (parent->Baggage && !parent->Baggage->empty()) {
      raw.Context.Baggage = std::make_shared<const std::map<std::string, std::string>>(*parent->Baggage);
    }
    break;
  }
  if (raw.Context.TraceID == 0) {
    {
      std::lock_guard l(Ids().mu);
      raw.Context.TraceID = Ids().NextLocked();
      raw.Context.SpanID = Ids().NextLocked();
    }
    raw.Context.Sampled = options_.ShouldSample ? options_.ShouldSample(raw.Context.TraceID) : false;
  }
  EventListener listener = options_.NewSpanEventListener ? options_.NewSpanEventListener() : nullptr;
  raw.Operation = operation;
  raw.Duration = -1;
  raw.Tags = std::move(opts.tags);
  if (options_.DebugAssertSingleGoroutine) raw.Tags["_initial_goroutine"] = ThreadId();
  auto span = std::make_shared<spanImpl>(shared_from_this(), listener, std::move(raw));
  if (listener) listener(EventCreate{operation});
  return span;
}

Result<void> LoggableTracer::Inject(const std::shared_ptr<const ot::SpanContext>& ctx, ot::Format format,
                                    ot::Carrier& carrier) {
  if (!group_.Active()) return {};
  switch (format) {
    case ot::Format::kTextMap:
    case ot::Format::kHTTPHeaders: return text_->Inject(ctx, carrier);
    case ot::Format::kBinary: return binary_->Inject(ctx, carrier);
    case ot::Format::kDelegator: return accessor_->Inject(ctx, carrier);
  }
  return std::unexpected(ot::ErrUnsupportedFormat());
}

Result<std::shared_ptr<const ot::SpanContext>> LoggableTracer::Extract(ot::Format format,
                                                                      const ot::Carrier& carrier) {
  if (!group_.Active()) return std::unexpected(ot::ErrSpanContextNotFound());
  switch (format) {
    case ot::Format::kTextMap:
    case ot::Format::kHTTPHeaders: return text_->Extract(carrier);
    case ot::Format::kBinary: return binary_->Extract(carrier);
    case ot::Format::kDelegator: return accessor_->Extract(carrier);
  }
  return std::unexpected(ot::ErrUnsupportedFormat());
}

// ---- recorder ----

namespace {

// RFC 3339 with up to nine fraction digits in the machine's zone.
std::string LocalRFC3339Nano(ot::Time t) {
  const int64_t ns = t.time_since_epoch() / std::chrono::nanoseconds(1);
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  int offset = 0;
  (void)platform::log::Zone::Local().Breakdown(sec, &offset);
  return platform::gotext::Time::Unix(sec, frac, platform::gotext::Zone::Fixed("", offset))
      .Format(platform::gotext::kRFC3339Nano);
}

void WriteTag(platform::json::Writer& w, const ot::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                             std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, platform::Bytes>) {
          w.String(platform::encoding::Base64Encode(x));
        } else {
          // Unsigned 32-bit numbers, floats, errors and missing values: their text form.
          w.String(ot::ValueText(v));
        }
      },
      v);
}

}  // namespace

Result<std::string> LoggableSpanRecorder::Encode(const RawSpan& span) {
  platform::json::Writer w(/*escape_html=*/false);
  w.BeginObject();
  w.Key("TraceID");
  w.Uint(span.Context.TraceID);
  w.Key("SpanID");
  w.Uint(span.Context.SpanID);
  w.Key("ParentSpanID");
  w.Uint(span.ParentSpanID);
  w.Key("Operation");
  w.String(span.Operation);
  w.Key("Start");
  w.String(LocalRFC3339Nano(span.Start));
  w.Key("Duration");
  w.Int(span.Duration);
  w.Key("Tags");
  w.BeginObject();
  for (const auto& [k, v] : span.Tags) {
    w.Key(k);
    WriteTag(w, v);
  }
  w.EndObject();
  w.Key("Logs");
  w.BeginArray();
  for (const auto& rec : span.Logs) {
    w.BeginObject();
    w.Key("Timestamp");
    w.String(LocalRFC3339Nano(rec.timestamp));
    w.Key("Fields");
    w.BeginArray();
    for (const auto& f : rec.fields) {
      w.BeginObject();
      w.Key("Key");
      w.String(f.key);
      w.Key("Value");
      w.String(ot::ValueText(f.value));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  auto out = w.Finish();
  if (!out) return out;
  return *out + "\n";
}

void LoggableSpanRecorder::RecordSpan(const RawSpan& span) {
  if (!group_.Active()) return;
  auto line = Encode(span);
  if (!line) {
    std::fprintf(stderr, "ERROR FORMATTING SPAN ENTRY: %s\n", line.error().Text().c_str());
    return;
  }
  group_.Write(*line);
}

}  // namespace ipfs::log::tracer
