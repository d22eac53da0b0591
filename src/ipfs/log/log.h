// The IPFS node's logging core: a process-wide registry of named loggers and one output core
// through which all of them write JSON lines, to standard output or, when GOLOG_FILE names a
// file, to a log file that changes every 24 hours (UTC midnight) and whose copies older than
// seven days are removed.
//
// Lines are JSON objects with the members "level", "time", "logger", "line", "msg" and then the
// fields, in that order. The threshold of every core is info and never changes: the levels that
// SetLogLevel and SetAllLoggers record are kept and reported, but decide nothing about which
// lines are written (callers and the "log level" command depend on exactly that).
//
// Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log/clock.h"
#include "platform/log/core.h"
#include "platform/log/field.h"
#include "platform/log/logger.h"
#include "platform/log/sink.h"

namespace ipfs::log {

using platform::Error;
using platform::Result;

enum class LogLevel : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};
inline constexpr LogLevel LevelDebug = LogLevel::kDebug;
inline constexpr LogLevel LevelInfo = LogLevel::kInfo;
inline constexpr LogLevel LevelWarn = LogLevel::kWarn;
inline constexpr LogLevel LevelError = LogLevel::kError;
inline constexpr LogLevel LevelDPanic = LogLevel::kDPanic;
inline constexpr LogLevel LevelPanic = LogLevel::kPanic;
inline constexpr LogLevel LevelFatal = LogLevel::kFatal;

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(LogLevel level);

// "Error: No such logger".
const Error& ErrNoSuchLogger();

namespace detail {
// One argument of a plain log call, already turned into text. The first argument of a call also
// carries the caller's location, taken where the call is written.
struct Piece {
  std::string text;
  bool is_text = false;

  template <class T>
  static Piece Of(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Piece{std::string(std::string_view(v)), true};
    } else if constexpr (std::is_same_v<D, Error>) {
      return Piece{v.Text(), false};
    } else if constexpr (std::is_same_v<D, bool>) {
      return Piece{v ? "true" : "false", false};
    } else {
      return Piece{fmt::format("{}", v), false};
    }
  }
};

struct First {
  Piece piece;
  std::source_location where;
  template <class T>
  First(const T& v, std::source_location w = std::source_location::current())
      : piece(Piece::Of(v)), where(w) {}
};

struct Template {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Template(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

// Joins the pieces as the plain forms do: a blank between two neighbours when neither is text.
std::string Join(const std::vector<Piece>& pieces);
std::string FormatTemplate(std::string_view text, fmt::format_args args);
}  // namespace detail

// The leveled logger of the core: bound to the core that was current when it was made, named,
// with caller annotation. Development mode: after a dpanic or panic line the call raises
// platform::Panic with the message; after a fatal line the process ends with exit code 1.
// A SugaredLogger is an immutable value; any thread may use it.
class SugaredLogger {
 public:
  SugaredLogger() = default;
  SugaredLogger(std::shared_ptr<const platform::log::Core> core, std::string name);

  // Plain forms: the arguments joined into one text.
#define IPFS_LOG_PLAIN(Name, level)                                          \
  template <class... A>                                                      \
  void Name(detail::First first, const A&... rest) const {                   \
    std::vector<detail::Piece> p{std::move(first.piece), detail::Piece::Of(rest)...}; \
    Write(level, detail::Join(p), {}, first.where);                          \
  }
  IPFS_LOG_PLAIN(Debug, LevelDebug)
  IPFS_LOG_PLAIN(Info, LevelInfo)
  IPFS_LOG_PLAIN(Warn, LevelWarn)
  IPFS_LOG_PLAIN(Error, LevelError)
  IPFS_LOG_PLAIN(DPanic, LevelDPanic)
  IPFS_LOG_PLAIN(Panic, LevelPanic)
  IPFS_LOG_PLAIN(Fatal, LevelFatal)
#undef IPFS_LOG_PLAIN

  // Formatted forms: a template with {} placeholders and its values.
#define IPFS_LOG_FORMAT(Name, level)                                                   \
  template <class... A>                                                                \
  void Name(detail::Template t, const A&... args) const {                              \
    if (!Enabled(level)) return;                                                       \
    Write(level, detail::FormatTemplate(t.text, fmt::make_format_args(args...)), {}, t.where); \
  }
  IPFS_LOG_FORMAT(Debugf, LevelDebug)
  IPFS_LOG_FORMAT(Infof, LevelInfo)
  IPFS_LOG_FORMAT(Warnf, LevelWarn)
  IPFS_LOG_FORMAT(Errorf, LevelError)
  IPFS_LOG_FORMAT(DPanicf, LevelDPanic)
  IPFS_LOG_FORMAT(Panicf, LevelPanic)
  IPFS_LOG_FORMAT(Fatalf, LevelFatal)
#undef IPFS_LOG_FORMAT

  // Key-value forms: a message and fields that become JSON members after the bound ones.
#define IPFS_LOG_KV(Name, level)                                                          \
  void Name(detail::Template msg, std::initializer_list<platform::log::Field> kv = {}) const { \
    Write(level, std::string(msg.text), kv, msg.where);                                  \
  }
  IPFS_LOG_KV(Debugw, LevelDebug)
  IPFS_LOG_KV(Infow, LevelInfo)
  IPFS_LOG_KV(Warnw, LevelWarn)
  IPFS_LOG_KV(Errorw, LevelError)
  IPFS_LOG_KV(DPanicw, LevelDPanic)
  IPFS_LOG_KV(Panicw, LevelPanic)
  IPFS_LOG_KV(Fatalw, LevelFatal)
#undef IPFS_LOG_KV

  SugaredLogger With(std::initializer_list<platform::log::Field> fields) const;
  SugaredLogger Named(std::string_view name) const;
  // The structured logger underneath.
  const platform::log::Logger& Desugar() const;
  Result<void> Sync() const;
  bool Enabled(LogLevel level) const;

  // Writes one line at `level` and then applies the development-mode rules.
  void Write(LogLevel level, const std::string& message,
             std::initializer_list<platform::log::Field> fields,
             const std::source_location& where) const;

 private:
  std::shared_ptr<const platform::log::Logger> logger_;
};

struct NamedLogger {
  SugaredLogger logger;
  std::string name;
};

// A named logger on the current core (the event logger's Logger wraps it), registered under `name` (the empty name logs "Missing
// name parameter" through "setup-logger" and becomes "undefined").
NamedLogger CoreLogger(std::string_view name);

// Records `level` (a level text) for `name`, or for every logger when `name` is "*".
// Errors: "unrecognized level: %q", ErrNoSuchLogger.
Result<void> SetLogLevel(std::string_view name, std::string_view level);
void SetAllLoggers(LogLevel level);
// The recorded level of `name`, if it has a logger.
std::optional<LogLevel> GetLogLevel(std::string_view name);
std::vector<std::string> GetSubsystems();
// Level names in any case; "" is info. Other texts: "unrecognized level: %q".
Result<LogLevel> LevelFromString(std::string_view text);

// Builds a new current core from GOLOG_FILE: standard output when it is unset or empty,
// otherwise the rotating writer of that file name (standard output again, with a line on
// standard error, when no writer can be made for the name). Loggers made before keep their core.
void InitCore();

// The rotating writer of fileName: files fileName.%Y%m%d%H%M (local time) of 24-hour periods,
// the link fileName to the current one, copies removed at seven days.
Result<std::shared_ptr<platform::log::Sink>> getWriter(const std::string& fileName);

// Test hooks: the clock of cores and rotating writers built by later InitCore calls, and the
// sink that stands for standard output in them. Null restores the defaults.
void SetClockForTesting(std::shared_ptr<const platform::log::Clock> clock);
void SetStdoutForTesting(std::shared_ptr<platform::log::Sink> sink);

}  // namespace ipfs::log
