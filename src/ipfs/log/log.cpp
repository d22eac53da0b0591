#include "ipfs/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/gotext/strconv.h"
#include "platform/log/console_sink.h"
#include "platform/log/formats.h"
#include "platform/log/logger.h"
#include "platform/log/rotating_file_sink.h"

namespace ipfs::log {

namespace plog = platform::log;

namespace {

plog::Level ToPlatform(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return plog::Level::kDebug;
    case LogLevel::kInfo: return plog::Level::kInfo;
    case LogLevel::kWarn: return plog::Level::kWarn;
    case LogLevel::kError: return plog::Level::kError;
    case LogLevel::kDPanic: return plog::Level::kDPanic;
    case LogLevel::kPanic: return plog::Level::kPanic;
    case LogLevel::kFatal: return plog::Level::kFatal;
  }
  return plog::Level::kInfo;
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, SugaredLogger, std::less<>> loggers;                       // guarded by mu
  std::map<std::string, std::shared_ptr<std::atomic<int8_t>>, std::less<>> levels;  // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives for the whole process, like every logger
  return *r;
}

std::mutex g_hooks_mu;
std::shared_ptr<const plog::Clock> g_clock;  // guarded by g_hooks_mu
std::shared_ptr<plog::Sink> g_stdout;        // guarded by g_hooks_mu

std::shared_ptr<const plog::Clock> HookClock() {
  std::lock_guard l(g_hooks_mu);
  return g_clock ? g_clock : plog::SystemClock();
}

std::shared_ptr<plog::Sink> StdoutSink() {
  std::lock_guard l(g_hooks_mu);
  if (g_stdout) return g_stdout;
  static auto out = std::make_shared<plog::ConsoleSink>(plog::ConsoleSink::Stream::kStdout);
  return out;
}

// The folder the compiler ran in: a build that rewrites source paths to relative ones (a
// compiler cache sharing hits between checkouts does) still logs every caller's full path.
#ifndef ZULN_BUILD_DIR
#define ZULN_BUILD_DIR ""
#endif

// The JSON line format with the caller's file as a full path.
class FullPathJsonFormatter final : public plog::Formatter {
 public:
  Result<void> Format(const plog::Record& r, std::string& out) const override {
    if (r.file == nullptr || r.file[0] == '/' || std::string_view(ZULN_BUILD_DIR).empty()) {
      return inner_.Format(r, out);
    }
    plog::Record full = r;
    full.file = FullPath(r.file);
    return inner_.Format(full, out);
  }

 private:
  // Callers' file names are static texts: each is resolved once.
  const char* FullPath(const char* file) const {
    std::lock_guard l(mu_);
    auto [it, added] = paths_.try_emplace(file);
    if (added) {
      it->second = (std::filesystem::path(ZULN_BUILD_DIR) / file).lexically_normal().string();
    }
    return it->second.c_str();
  }

  plog::JsonFormatter inner_;
  mutable std::mutex mu_;
  mutable std::unordered_map<const char*, std::string> paths_;  // guarded by mu_
};

std::shared_ptr<const plog::Core> BuildCore() {
  auto clock = HookClock();
  std::shared_ptr<plog::Sink> sink;
  const char* file = std::getenv("GOLOG_FILE");
  if (file != nullptr && *file != '\0') {
    auto w = getWriter(file);
    if (w) {
      sink = *w;
    } else {
      // The file name cannot be used: the log stays on the console rather than going nowhere.
      std::fprintf(stderr, "failed to open log file %s: %s\n", file, w.error().Text().c_str());
    }
  }
  if (!sink) sink = StdoutSink();
  plog::Core::Options o;
  o.outputs.push_back(plog::Output{sink, std::make_shared<FullPathJsonFormatter>(),
                                   plog::Level::kInfo});
  o.clock = clock;
  return std::make_shared<const plog::Core>(std::move(o));
}

std::shared_ptr<const plog::Core>& CurrentSlot() {
  static std::shared_ptr<const plog::Core> core;
  return core;
}
std::mutex g_core_mu;

std::shared_ptr<const plog::Core> CurrentCore() {
  std::lock_guard l(g_core_mu);
  auto& c = CurrentSlot();
  if (!c) c = BuildCore();  // first use: the core of program start
  return c;
}

SugaredLogger getLogger(const std::string& name) {
  SugaredLogger l(CurrentCore(), name);
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  r.loggers[name] = l;
  r.levels[name] = std::make_shared<std::atomic<int8_t>>(static_cast<int8_t>(LevelError));
  return l;
}

}  // namespace

std::string_view LevelName(LogLevel level) { return plog::LevelName(ToPlatform(level)); }

const Error& ErrNoSuchLogger() {
  static const auto* e = new Error("Error: No such logger");
  return *e;
}

namespace detail {
std::string Join(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && !pieces[i].is_text && !pieces[i - 1].is_text) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

std::string FormatTemplate(std::string_view text, fmt::format_args args) {
  try {
    return fmt::vformat(fmt::string_view(text.data(), text.size()), args);
  } catch (const fmt::format_error& e) {
    // A broken template is the caller's bug; the line still says what was meant.
    return std::string(text) + " %!(BADFORMAT " + e.what() + ")";
  }
}
}  // namespace detail

SugaredLogger::SugaredLogger(std::shared_ptr<const plog::Core> core, std::string name) {
  plog::LoggerOptions o;
  o.threshold = plog::Level::kInfo;
  o.name = std::move(name);
  logger_ = std::make_shared<const plog::Logger>(std::move(core), std::move(o));
}

SugaredLogger SugaredLogger::With(std::initializer_list<plog::Field> fields) const {
  SugaredLogger s;
  s.logger_ = std::make_shared<const plog::Logger>(Desugar().With(fields));
  return s;
}

SugaredLogger SugaredLogger::Named(std::string_view name) const {
  SugaredLogger s;
  s.logger_ = std::make_shared<const plog::Logger>(Desugar().Named(name));
  return s;
}

const plog::Logger& SugaredLogger::Desugar() const {
  static const plog::Logger none;
  return logger_ ? *logger_ : none;
}

Result<void> SugaredLogger::Sync() const { return Desugar().Flush(); }

bool SugaredLogger::Enabled(LogLevel level) const { return Desugar().Enabled(ToPlatform(level)); }

void SugaredLogger::Write(LogLevel level, const std::string& message,
                          std::initializer_list<plog::Field> fields,
                          const std::source_location& where) const {
  const plog::Logger& l = Desugar();
  (void)l.Log(ToPlatform(level), message,
              std::span<const plog::Field>(fields.begin(), fields.size()), where);
  if (level >= LevelDPanic) (void)l.Flush();
  if (level == LevelDPanic || level == LevelPanic) throw platform::Panic(message);
  if (level == LevelFatal) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

NamedLogger CoreLogger(std::string_view name) {
  std::string n(name);
  if (n.empty()) {
    getLogger("setup-logger").Error("Missing name parameter");
    n = "undefined";
  }
  return NamedLogger{getLogger(n), n};
}

Result<LogLevel> LevelFromString(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::pair<std::string_view, LogLevel> kNames[] = {
      {"debug", LevelDebug}, {"info", LevelInfo},     {"warn", LevelWarn},
      {"error", LevelError}, {"dpanic", LevelDPanic}, {"panic", LevelPanic},
      {"fatal", LevelFatal}, {"", LevelInfo}};
  for (const auto& [n, l] : kNames) {
    if (lower == n) return l;
  }
  return platform::Err("unrecognized level: " + platform::gotext::Quote(text));
}

Result<void> SetLogLevel(std::string_view name, std::string_view level) {
  auto l = LevelFromString(level);
  if (!l) return std::unexpected(l.error());
  if (name == "*") {
    SetAllLoggers(*l);
    return {};
  }
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.levels.find(name);
  if (it == r.levels.end()) return std::unexpected(ErrNoSuchLogger());
  it->second->store(static_cast<int8_t>(*l));
  return {};
}

void SetAllLoggers(LogLevel level) {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  for (auto& [name, l] : r.levels) l->store(static_cast<int8_t>(level));
}

std::optional<LogLevel> GetLogLevel(std::string_view name) {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.levels.find(name);
  if (it == r.levels.end()) return std::nullopt;
  return static_cast<LogLevel>(it->second->load());
}

std::vector<std::string> GetSubsystems() {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, l] : r.loggers) out.push_back(name);
  return out;
}

void InitCore() {
  auto core = BuildCore();
  std::lock_guard l(g_core_mu);
  CurrentSlot() = std::move(core);
}

Result<std::shared_ptr<plog::Sink>> getWriter(const std::string& fileName) {
  plog::RotatingFileSink::Options o;
  o.pattern = fileName + ".%Y%m%d%H%M";
  o.link_name = fileName;
  o.max_age = std::chrono::hours(24 * 7);
  o.rotation_time = std::chrono::hours(24);
  o.clock = HookClock();
  o.zone = plog::Zone::Local();
  o.mode = 0644;
  auto s = plog::RotatingFileSink::Create(std::move(o));
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<plog::Sink>(*s);
}

void SetClockForTesting(std::shared_ptr<const plog::Clock> clock) {
  std::lock_guard l(g_hooks_mu);
  g_clock = std::move(clock);
}

void SetStdoutForTesting(std::shared_ptr<plog::Sink> sink) {
  std::lock_guard l(g_hooks_mu);
  g_stdout = std::move(sink);
}

}  // namespace ipfs::log
