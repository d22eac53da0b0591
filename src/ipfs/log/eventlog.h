// The event logger: the logger every subsystem of the IPFS node holds, one per subsystem name.
// It writes leveled lines through the logging core (log.h) and offers two structured facilities
// on top: events (one JSON record per Event call, built from metadata carried by contexts) and
// tracing spans of the process-wide tracer carried by contexts. Event records and finished spans
// go to the process-wide mirror writer, and only while that writer has a destination: without
// one an event costs one check and every span is the no-op span.
//
// Event loggers are shared by all threads and may be used from any of them. ReSetLogger moves
// every event logger made so far onto the current logging core; a line written at the same
// moment goes whole through either the old or the new core.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "ipfs/log/log.h"
#include "ipfs/log/tracer/opentracing.h"
#include "platform/bytes.h"
#include "platform/concurrency/context.h"

namespace ipfs::log {

using platform::concurrency::Context;
namespace ot = tracer::opentracing;

struct MetaValue;
// Text keys to values of any JSON form; nested maps are Metadata again.
using Metadata = std::map<std::string, MetaValue>;

struct MetaValue {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Metadata,
               std::vector<MetaValue>>
      v;
  MetaValue() : v(nullptr) {}
  MetaValue(std::nullptr_t) : v(nullptr) {}
  MetaValue(bool b) : v(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  MetaValue(T i) : v(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  MetaValue(T u) : v(static_cast<uint64_t>(u)) {}
  MetaValue(double d) : v(d) {}
  MetaValue(const char* s) : v(std::string(s)) {}
  MetaValue(std::string s) : v(std::move(s)) {}
  MetaValue(std::string_view s) : v(std::string(s)) {}
  MetaValue(Metadata m) : v(std::move(m)) {}
  MetaValue(std::vector<MetaValue> a) : v(std::move(a)) {}
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
};

// The JSON text of metadata: keys in byte order, <, > and & as they are. A value without a JSON
// form (NaN, an infinity) fails with the encoder's error.
Result<std::string> JsonString(const Metadata& m);

// Anything that can describe itself as metadata.
class Loggable {
 public:
  Loggable(Metadata m) : fn_([m = std::move(m)] { return m; }) {}
  Loggable(std::function<Metadata()> f) : fn_(std::move(f)) {}
  Metadata operator()() const { return fn_(); }

 private:
  std::function<Metadata()> fn_;
};
using LoggableMap = Metadata;
using LoggableF = std::function<Metadata()>;

// The metadata of `ctx` merged with the loggable's map (a new context; ctx is unchanged).
Context ContextWithLoggable(const Context& ctx, const Loggable& l);
// The metadata of ctx, or "context contains no metadata".
Result<Metadata> MetadataFromContext(const Context& ctx);
// `a` merged into a copy of `b`: maps are merged key by key, anything else in `a` replaces.
Metadata DeepMerge(const Metadata& b, const Metadata& a);
// A map value as Metadata, or "is not a map".
Result<Metadata> Metadatify(const MetaValue& v);
// UTC, RFC 3339 with up to nine fraction digits (trailing zeros dropped) and "Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The span carried by a context, if any.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<ot::Span> span);
std::shared_ptr<ot::Span> SpanFromContext(const Context& ctx);

class EventLogger;

class EventInProgress {
 public:
  void Append(Loggable l) { loggables_.push_back(std::move(l)); }
  // Adds {"error": text} to what the event logs; nothing without an error.
  void SetError(const std::optional<Error>& err);
  void Done() { doneFunc_(loggables_); }
  void DoneWithErr(const std::optional<Error>& err) {
    SetError(err);
    Done();
  }
  Result<void> Close() {
    Done();
    return {};
  }

 private:
  friend class EventLogger;
  std::vector<Loggable> loggables_;
  std::function<void(const std::vector<Loggable>&)> doneFunc_;
};

class EventLogger {
 public:
  EventLogger(SugaredLogger leveled, std::string system)
      : leveled_(std::make_shared<const SugaredLogger>(std::move(leveled))), system_(std::move(system)) {}

  const std::string& system() const { return system_; }
  // The leveled logger this event logger writes through now.
  SugaredLogger Leveled() const {
    std::lock_guard l(mu_);
    return *leveled_;
  }
  void SetLeveled(SugaredLogger leveled) {
    auto p = std::make_shared<const SugaredLogger>(std::move(leveled));
    std::lock_guard l(mu_);
    leveled_ = std::move(p);
  }

#define IPFS_EVENTLOG_PLAIN(Name, To)                        \
  template <class... A>                                      \
  void Name(detail::First first, const A&... rest) const {   \
    Leveled().To(std::move(first), rest...);                 \
  }
#define IPFS_EVENTLOG_FORMAT(Name, To)                       \
  template <class... A>                                      \
  void Name(detail::Template t, const A&... args) const {    \
    Leveled().To(t, args...);                                \
  }
  IPFS_EVENTLOG_PLAIN(Debug, Debug)
  IPFS_EVENTLOG_PLAIN(Info, Info)
  IPFS_EVENTLOG_PLAIN(Warn, Warn)
  IPFS_EVENTLOG_PLAIN(Warning, Warn)
  IPFS_EVENTLOG_PLAIN(Error, Error)
  IPFS_EVENTLOG_PLAIN(DPanic, DPanic)
  IPFS_EVENTLOG_PLAIN(Panic, Panic)
  IPFS_EVENTLOG_PLAIN(Fatal, Fatal)
  IPFS_EVENTLOG_FORMAT(Debugf, Debugf)
  IPFS_EVENTLOG_FORMAT(Infof, Infof)
  IPFS_EVENTLOG_FORMAT(Warnf, Warnf)
  IPFS_EVENTLOG_FORMAT(Warningf, Warnf)
  IPFS_EVENTLOG_FORMAT(Errorf, Errorf)
  IPFS_EVENTLOG_FORMAT(Panicf, Panicf)
  IPFS_EVENTLOG_FORMAT(Fatalf, Fatalf)
  IPFS_EVENTLOG_FORMAT(DPanicf, DPanicf)
#undef IPFS_EVENTLOG_PLAIN
#undef IPFS_EVENTLOG_FORMAT

  // The key-value forms and the rest of the leveled logger, through the current core.
#define IPFS_EVENTLOG_KV(Name)                                                                 \
  void Name(detail::Template msg, std::initializer_list<platform::log::Field> kv = {}) const { \
    Leveled().Name(msg, kv);                                                                   \
  }
  IPFS_EVENTLOG_KV(Debugw)
  IPFS_EVENTLOG_KV(Infow)
  IPFS_EVENTLOG_KV(Warnw)
  IPFS_EVENTLOG_KV(Errorw)
  IPFS_EVENTLOG_KV(DPanicw)
  IPFS_EVENTLOG_KV(Panicw)
  IPFS_EVENTLOG_KV(Fatalw)
#undef IPFS_EVENTLOG_KV
  SugaredLogger With(std::initializer_list<platform::log::Field> fields) const {
    return Leveled().With(fields);
  }
  SugaredLogger Named(std::string_view name) const { return Leveled().Named(name); }
  Result<void> Sync() const { return Leveled().Sync(); }

  // One event record to the mirror writer (nothing while it has no destination).
  void Event(const Context& ctx, std::string_view event, const std::vector<Loggable>& metadata = {}) const;
  EventInProgress EventBegin(const Context& ctx, std::string_view event,
                             const std::vector<Loggable>& metadata = {}) const;

  // A context carrying a new span named `operation`, a child of the span of ctx if any.
  Context Start(const Context& ctx, std::string_view operation) const;
  // As Start, under the span context serialised in `parent`. Errors: the tracer's, after the
  // warning "Failed to deserialize context %s".
  Result<Context> StartFromParentState(const Context& ctx, std::string_view operation,
                                       platform::ByteView parent) const;
  // The binary form of the span context of ctx; empty while nobody listens or without a span.
  Result<platform::Bytes> SerializeContext(const Context& ctx) const;

  void LogKV(const Context& ctx, const std::vector<ot::Value>& kv,
             std::source_location where = std::source_location::current()) const;
  void SetTag(const Context& ctx, const std::string& key, const ot::Value& value,
              std::source_location where = std::source_location::current()) const;
  void SetTags(const Context& ctx, const std::map<std::string, ot::Value>& tags,
               std::source_location where = std::source_location::current()) const;
  void SetErr(const Context& ctx, const std::optional<platform::Error>& err,
              std::source_location where = std::source_location::current()) const;
  void Finish(const Context& ctx, std::source_location where = std::source_location::current()) const;
  void FinishWithErr(const Context& ctx, const std::optional<platform::Error>& err,
                     std::source_location where = std::source_location::current()) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SugaredLogger> leveled_;  // guarded by mu_
  std::string system_;
};

// The event logger of `system` (registered; the empty name logs "Missing name parameter"
// through "setup-logger" and becomes "undefined"). Event loggers live for the whole process.
std::shared_ptr<EventLogger> Logger(std::string_view system);
// Binds every event logger made so far to the current logging core.
void ReSetLogger();
// The package's own event logger, "eventlog".
const EventLogger& EventLog();
// Program start of the event logging: makes "eventlog" and "test-logger", installs the loggable
// tracer as the process-wide tracer and, when GOLOG_TRACING_FILE names a file, creates it and
// attaches it to the mirror writer. Runs once; later calls do nothing.
void Init();
// The tracer and tracing-file steps of Init, for a process that is already initialised.
void SetupLogging();

}  // namespace ipfs::log
