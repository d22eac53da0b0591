#include "ipfs/log/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "ipfs/log/tracer/tracer.h"
#include "ipfs/log/writer/writer.h"
#include "platform/gotext/time.h"
#include "platform/json/writer.h"

namespace ipfs::log {

namespace {

namespace cc = platform::concurrency;

const cc::ContextKey<Metadata> kMetadataKey{"ipfs.log.metadata"};
const cc::ContextKey<std::shared_ptr<ot::Span>> kSpanKey{"ipfs.log.span"};

struct Table {
  std::mutex mu;
  std::vector<std::shared_ptr<EventLogger>> loggers;  // guarded by mu
};
Table& Loggers() {
  static Table* t = new Table();  // event loggers are held for the whole process
  return *t;
}

void WriteMeta(platform::json::Writer& w, const MetaValue& v);

void WriteMap(platform::json::Writer& w, const Metadata& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteMeta(w, v);
  }
  w.EndObject();
}

void WriteMeta(platform::json::Writer& w, const MetaValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Metadata>) {
          WriteMap(w, x);
        } else {
          w.BeginArray();
          for (const auto& e : x) WriteMeta(w, e);
          w.EndArray();
        }
      },
      v.v);
}

// A metadata value as a span log value: texts, numbers and truth values as they are, anything
// else as its JSON text.
ot::Value ToSpanValue(const MetaValue& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v.v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v.v)) return *u;
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  if (v.IsNull()) return std::monostate{};
  platform::json::Writer w(false);
  WriteMeta(w, v);
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

std::string BaseName(const char* file) { return std::filesystem::path(file).filename().string(); }

// The text form of a value in the debug line of DeepMerge.
std::string MetaText(const MetaValue& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  platform::json::Writer w(false);
  WriteMeta(w, v);
  auto t = w.Finish();
  return t ? *t : t.error().Text();
}

// A tracing file as a mirror-writer destination.
class FileDest : public writer::WriteCloser {
 public:
  explicit FileDest(int fd) : fd_(fd) {}
  ~FileDest() override { (void)Close(); }
  Result<size_t> Write(std::string_view d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_.load(), d.data() + done, d.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Err(std::string("write tracing file: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Result<void> Close() override {
    int fd = fd_.exchange(-1);
    if (fd < 0) return platform::Err("close tracing file: already closed");
    ::close(fd);
    return {};
  }

 private:
  std::atomic<int> fd_;
};

}  // namespace

Result<std::string> JsonString(const Metadata& m) {
  platform::json::Writer w(/*escape_html=*/false);
  WriteMap(w, m);
  return w.Finish();
}

Context ContextWithLoggable(const Context& ctx, const Loggable& l) {
  auto existing = ctx.Value(kMetadataKey);
  Metadata m = existing ? DeepMerge(*existing, l()) : l();
  return cc::WithValue(ctx, kMetadataKey, std::move(m));
}

Result<Metadata> MetadataFromContext(const Context& ctx) {
  auto m = ctx.Value(kMetadataKey);
  if (!m) return platform::Err("context contains no metadata");
  return *m;
}

Result<Metadata> Metadatify(const MetaValue& v) {
  if (auto* m = std::get_if<Metadata>(&v.v)) return *m;
  return platform::Err("is not a map");
}

Metadata DeepMerge(const Metadata& b, const Metadata& a) {
  Metadata out = b;
  for (const auto& [k, v] : a) {
    auto sub = Metadatify(v);
    auto it = out.find(k);
    if (!sub) {
      if (it != out.end() && !it->second.IsNull()) {
        EventLog().Debugf("Overwriting key: {}, old: {}, new: {}", k, MetaText(it->second), MetaText(v));
      }
      out[k] = v;
      continue;
    }
    if (it == out.end()) {
      out[k] = v;
      continue;
    }
    auto old = Metadatify(it->second);
    if (!old) {
      it->second = v;
    } else {
      it->second = DeepMerge(*old, *sub);
    }
  }
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const int64_t ns = t.time_since_epoch() / std::chrono::nanoseconds(1);
  return platform::gotext::Time::UnixNano(ns).Format(platform::gotext::kRFC3339Nano);
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<ot::Span> span) {
  return cc::WithValue(ctx, kSpanKey, std::move(span));
}

std::shared_ptr<ot::Span> SpanFromContext(const Context& ctx) {
  auto s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}

void EventInProgress::SetError(const std::optional<Error>& err) {
  if (!err) return;
  loggables_.emplace_back(Metadata{{"error", err->Text()}});
}

void EventLogger::Event(const Context& ctx, std::string_view event,
                        const std::vector<Loggable>& metadata) const {
  if (!writer::WriterGroup().Active()) return;
  Metadata accum;
  auto from_ctx = MetadataFromContext(ctx);
  accum = DeepMerge(accum, from_ctx ? *from_ctx : Metadata{});
  for (const auto& l : metadata) accum = DeepMerge(accum, l());
  accum["event"] = std::string(event);
  accum["system"] = system_;
  accum["time"] = FormatRFC3339(std::chrono::system_clock::now());
  auto text = JsonString(accum);
  if (!text) {
    Errorf("ERROR FORMATTING EVENT ENTRY: {}", text.error().Text());
    return;
  }
  writer::WriterGroup().Write(*text + "\n");
}

EventInProgress EventLogger::EventBegin(const Context& ctx, std::string_view event,
                                        const std::vector<Loggable>& metadata) const {
  Context ectx = Start(ctx, event);
  auto log_all = [this, ectx](const std::vector<Loggable>& ls) {
    for (const auto& l : ls) {
      for (const auto& [k, v] : l()) LogKV(ectx, {ot::Value(k), ToSpanValue(v)});
    }
  };
  log_all(metadata);
  EventInProgress eip;
  eip.doneFunc_ = [this, ectx, log_all](const std::vector<Loggable>& ls) {
    log_all(ls);
    Finish(ectx);
  };
  return eip;
}

Context EventLogger::Start(const Context& ctx, std::string_view operation) const {
  ot::StartSpanOptions opts;
  if (auto parent = SpanFromContext(ctx)) {
    opts.references.push_back({ot::ReferenceType::kChildOf, parent->Context()});
  }
  auto span = ot::GlobalTracer()->StartSpanWithOptions(std::string(operation), std::move(opts));
  span->SetTag("system", system_);
  return ContextWithSpan(ctx, std::move(span));
}

Result<Context> EventLogger::StartFromParentState(const Context& ctx, std::string_view operation,
                                                  platform::ByteView parent) const {
  ot::BytesReader reader(parent);
  auto sc = ot::GlobalTracer()->Extract(ot::Format::kBinary, reader);
  if (!sc) {
    EventLog().Warnf("Failed to deserialize context {}", sc.error().Text());
    return std::unexpected(sc.error());
  }
  ot::StartSpanOptions opts;
  opts.references.push_back({ot::ReferenceType::kChildOf, *sc});
  opts.tags["span.kind"] = std::string("server");
  if (auto p = SpanFromContext(ctx)) {
    opts.references.push_back({ot::ReferenceType::kChildOf, p->Context()});
  }
  auto span = ot::GlobalTracer()->StartSpanWithOptions(std::string(operation), std::move(opts));
  span->SetTag("system", system_);
  return ContextWithSpan(ctx, std::move(span));
}

Result<platform::Bytes> EventLogger::SerializeContext(const Context& ctx) const {
  auto span = SpanFromContext(ctx);
  if (!span) return platform::Bytes{};
  ot::BytesCarrier out;
  if (auto r = ot::GlobalTracer()->Inject(span->Context(), ot::Format::kBinary, out); !r) {
    return std::unexpected(r.error());
  }
  return std::move(out.data);
}

void EventLogger::LogKV(const Context& ctx, const std::vector<ot::Value>& kv, std::source_location where) const {
  auto span = SpanFromContext(ctx);
  if (!span) {
    EventLog().Errorf("LogKV with no Span in context called on {}:{}", BaseName(where.file_name()), where.line());
    return;
  }
  span->LogKV(kv);
}

void EventLogger::SetTag(const Context& ctx, const std::string& key, const ot::Value& value,
                         std::source_location where) const {
  auto span = SpanFromContext(ctx);
  if (!span) {
    EventLog().Errorf("SetTag with no Span in context called on {}:{}", BaseName(where.file_name()), where.line());
    return;
  }
  span->SetTag(key, value);
}

void EventLogger::SetTags(const Context& ctx, const std::map<std::string, ot::Value>& tags,
                          std::source_location where) const {
  auto span = SpanFromContext(ctx);
  if (!span) {
    EventLog().Errorf("SetTags with no Span in context called on {}:{}", BaseName(where.file_name()), where.line());
    return;
  }
  for (const auto& [k, v] : tags) span->SetTag(k, v);
}

void EventLogger::SetErr(const Context& ctx, const std::optional<platform::Error>& err, std::source_location where) const {
  auto span = SpanFromContext(ctx);
  if (!span) {
    EventLog().Errorf("SetErr with no Span in context called on {}:{}", BaseName(where.file_name()), where.line());
    return;
  }
  if (!err) return;
  span->SetTag("error", true);
  span->LogKV({ot::Value(std::string("error")), ot::Value(err->Text())});
}

void EventLogger::Finish(const Context& ctx, std::source_location where) const {
  auto span = SpanFromContext(ctx);
  if (!span) {
    EventLog().Errorf("Finish with no Span in context called on {}:{}", BaseName(where.file_name()), where.line());
    return;
  }
  span->Finish();
}

void EventLogger::FinishWithErr(const Context& ctx, const std::optional<platform::Error>& err,
                                std::source_location where) const {
  SetErr(ctx, err, where);
  Finish(ctx);
}

std::shared_ptr<EventLogger> Logger(std::string_view system) {
  std::string name(system);
  if (name.empty()) {
    Logger("setup-logger")->Error("Missing name parameter");
    name = "undefined";
  }
  NamedLogger nl = CoreLogger(name);
  auto el = std::make_shared<EventLogger>(nl.logger, nl.name);
  Table& t = Loggers();
  std::lock_guard l(t.mu);
  t.loggers.push_back(el);
  return el;
}

void ReSetLogger() {
  Table& t = Loggers();
  std::lock_guard l(t.mu);
  for (auto& el : t.loggers) el->SetLeveled(CoreLogger(el->system()).logger);
}

const EventLogger& EventLog() {
  static const auto* log = new std::shared_ptr<EventLogger>(Logger("eventlog"));
  return **log;
}

void SetupLogging() {
  ot::SetGlobalTracer(tracer::New(std::make_shared<tracer::LoggableSpanRecorder>()));
  const char* file = std::getenv("GOLOG_TRACING_FILE");
  if (file == nullptr || *file == '\0') return;
  int fd = ::open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    EventLog().Errorf("failed to create tracing file: {}", file);
    return;
  }
  writer::WriterGroup().AddWriter(std::make_shared<FileDest>(fd));
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)EventLog();
    (void)Logger("test-logger");
    SetupLogging();
  });
}

}  // namespace ipfs::log
