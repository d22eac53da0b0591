#include "ipfs/log/tracer/opentracing.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/gotext/strconv.h"

namespace ipfs::log::tracer::opentracing {

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Error>) {
          return x.Text();
        } else if constexpr (std::is_same_v<T, platform::Bytes>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            out += std::to_string(x[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, float>) {
          return platform::gotext::FormatFloat(x, 'g', -1, 32);
        } else if constexpr (std::is_same_v<T, double>) {
          return platform::gotext::FormatFloat(x, 'g', -1, 64);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

namespace {
std::string_view TypeName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "<nil>", "bool",   "int8",    "int16",   "int32",  "int64",  "uint8",  "uint16",
      "uint32", "uint64", "float32", "float64", "string", "[]uint8", "error"};
  return kNames[v.index()];
}
}  // namespace

Result<std::vector<LogField>> InterleavedKVToFields(const std::vector<Value>& kv) {
  if (kv.size() % 2 != 0) return platform::Err(fmt::format("non-even keyValues len: {}", kv.size()));
  std::vector<LogField> out;
  out.reserve(kv.size() / 2);
  for (size_t i = 0; i < kv.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&kv[i]);
    if (key == nullptr) {
      return platform::Err(fmt::format("non-string key (pair #{}): {}", i / 2, TypeName(kv[i])));
    }
    out.push_back(LogField{*key, kv[i + 1]});
  }
  return out;
}

Result<void> TextMapCarrier::ForeachKey(
    const std::function<Result<void>(const std::string&, const std::string&)>& fn) const {
  for (const auto& [k, v] : values) {
    auto r = fn(k, v);
    if (!r) return r;
  }
  return {};
}

Result<size_t> BytesReader::Read(std::span<uint8_t> out) {
  // The end is reported before the buffer's size is looked at, as readers over bytes do.
  if (pos_ >= data_.size()) return std::unexpected(ErrEOF());
  size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

const Error& ErrUnsupportedFormat() {
  static const auto* e = new Error("opentracing: Unknown or unsupported Inject/Extract format");
  return *e;
}
const Error& ErrSpanContextNotFound() {
  static const auto* e = new Error("opentracing: SpanContext not found in Extract carrier");
  return *e;
}
const Error& ErrInvalidSpanContext() {
  static const auto* e = new Error("opentracing: SpanContext type incompatible with tracer");
  return *e;
}
const Error& ErrInvalidCarrier() {
  static const auto* e = new Error("opentracing: Invalid Inject/Extract carrier");
  return *e;
}
const Error& ErrSpanContextCorrupted() {
  static const auto* e = new Error("opentracing: SpanContext data corrupted in Extract carrier");
  return *e;
}
const Error& ErrEOF() {
  static const auto* e = new Error("EOF");
  return *e;
}

namespace {

class NoopSpanContext : public SpanContext {
 public:
  void ForeachBaggageItem(const std::function<bool(const std::string&, const std::string&)>&) const override {}
};

std::shared_ptr<const SpanContext> NoopContext() {
  static const auto* c = new auto(std::make_shared<const NoopSpanContext>());
  return *c;
}

NoopTracer& TheNoopTracer() {
  static NoopTracer t;
  return t;
}

class NoopSpanImpl : public Span {
 public:
  std::string BaggageItem(const std::string&) override { return ""; }
  std::shared_ptr<const SpanContext> Context() override { return NoopContext(); }
  void Finish() override {}
  void FinishWithOptions(const FinishOptions&) override {}
  Span& Log(const LogData&) override { return *this; }
  Span& LogEvent(const std::string&) override { return *this; }
  Span& LogEventWithPayload(const std::string&, const Value&) override { return *this; }
  Span& LogFields(std::vector<LogField>) override { return *this; }
  Span& LogKV(const std::vector<Value>&) override { return *this; }
  Span& SetBaggageItem(const std::string&, const std::string&) override { return *this; }
  Span& SetOperationName(const std::string&) override { return *this; }
  Span& SetTag(const std::string&, const Value&) override { return *this; }
  Tracer& GetTracer() override { return TheNoopTracer(); }
};

std::mutex g_mu;
std::shared_ptr<Tracer> g_tracer;  // guarded by g_mu

}  // namespace

std::shared_ptr<Span> NoopSpan() {
  static const auto* s = new auto(std::make_shared<NoopSpanImpl>());
  return *s;
}

bool IsNoopSpan(const Span& span) { return dynamic_cast<const NoopSpanImpl*>(&span) != nullptr; }

std::shared_ptr<Span> NoopTracer::StartSpanWithOptions(const std::string&, StartSpanOptions) {
  return NoopSpan();
}
Result<void> NoopTracer::Inject(const std::shared_ptr<const SpanContext>&, Format, Carrier&) {
  return {};
}
Result<std::shared_ptr<const SpanContext>> NoopTracer::Extract(Format, const Carrier&) {
  return std::unexpected(ErrSpanContextNotFound());
}

std::shared_ptr<Tracer> GlobalTracer() {
  std::lock_guard l(g_mu);
  if (!g_tracer) g_tracer = std::make_shared<NoopTracer>();
  return g_tracer;
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard l(g_mu);
  g_tracer = std::move(tracer);
}

}  // namespace ipfs::log::tracer::opentracing
