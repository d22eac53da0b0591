#include "client/util/plog/plog.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gotext/strconv.h"
#include "platform/log/console_sink.h"
#include "platform/log/core.h"
#include "platform/log/file_sink.h"
#include "platform/log/formatter.h"
#include "platform/log/rotating_file_sink.h"

namespace client::util::plog {

namespace {

namespace plog_log = platform::log;

constexpr std::array<std::string_view, 7> kSecretKeys = {
    "pwd", "password", "passphrase", "mnemonic", "seed", "passwd_group", "private_key"};

constexpr std::string_view kRedacted = "[redacted]";

// The platform's severity for each of ours, in the order of `Level`.
constexpr std::array<plog_log::Level, 7> kPlatformLevels = {
    plog_log::Level::kPanic, plog_log::Level::kFatal, plog_log::Level::kError,
    plog_log::Level::kWarn,  plog_log::Level::kInfo,  plog_log::Level::kDebug,
    plog_log::Level::kTrace};

std::string_view LevelText(plog_log::Level level) {
  switch (level) {
    case plog_log::Level::kWarn: return "warning";
    default: return plog_log::LevelName(level);
  }
}

// Only these characters may stand unquoted; the time's colons therefore put it in quotes.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += platform::gotext::Quote(v);
  } else {
    out += v;
  }
}

bool IsSecret(std::string_view key) {
  for (auto s : kSecretKeys) {
    if (key == s) return true;
  }
  return false;
}

// RFC 3339 to the second: "2006-01-02T15:04:05+08:00", or "Z" for a zero offset.
std::string Rfc3339(plog_log::TimePoint t, const plog_log::Zone& zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int off = 0;
  std::tm tm = zone.Breakdown(secs, &off);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (off == 0) return out + "Z";
  int abs_off = std::abs(off);
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', abs_off / 3600,
                (abs_off % 3600) / 60);
  return out + buf;
}

void AppendLine(std::string& out, plog_log::TimePoint t, plog_log::Level level,
                std::string_view msg, const plog_log::Record& record,
                const plog_log::Zone& zone) {
  out += "time=";
  AppendValue(out, Rfc3339(t, zone));
  out += " level=";
  out += LevelText(level);
  out += " msg=";
  AppendValue(out, msg);
  record.ForEachField([&](const plog_log::Field& f) {
    out += ' ';
    out += f.key;
    out += '=';
    // Every field is built from text, so AsString holds the whole value.
    AppendValue(out, IsSecret(f.key) ? kRedacted : std::string_view(f.value.AsString()));
  });
  out += '\n';
}

std::vector<plog_log::Field> ToFields(const Fields& fields) {
  std::vector<plog_log::Field> out;
  out.reserve(fields.size());
  for (const auto& [k, v] : fields) out.push_back({k, plog_log::Value(v)});
  return out;
}

std::shared_ptr<const plog_log::Formatter> LineFormatter(plog_log::Zone zone) {
  return std::make_shared<plog_log::FunctionFormatter>(
      [zone](const plog_log::Record& r, std::string& out) -> platform::Result<void> {
        AppendLine(out, r.time, r.level, r.message, r, zone);
        return {};
      });
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const Fields& fields, const platform::log::Zone& zone) {
  auto converted = ToFields(fields);
  plog_log::Record record;
  record.fields = converted;
  std::string out;
  AppendLine(out, t, kPlatformLevels[static_cast<size_t>(level)], msg, record, zone);
  return out;
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : level_(options.level) {
  auto formatter = LineFormatter(options.zone);
  plog_log::Core::Options core;
  core.clock = options.clock ? options.clock : plog_log::SystemClock();
  std::shared_ptr<plog_log::Sink> err = options.stderr_sink;
  if (!err) err = std::make_shared<plog_log::ConsoleSink>(plog_log::ConsoleSink::Stream::kStderr);
  core.outputs.push_back({err, formatter, plog_log::Level::kTrace});
  if (options.file_sink) {
    core.outputs.push_back({options.file_sink, formatter, plog_log::Level::kInfo});
  }
  core_ = std::make_shared<const plog_log::Core>(std::move(core));
}

platform::Result<Logger> Logger::Open(const std::string& work_dir, Options options) {
  std::string dir = work_dir.empty() ? std::string("log") : work_dir + "/log";
  plog_log::RotatingFileSink::Options rot;
  rot.pattern = dir + "/block.log.%Y%m%d%H%M";
  rot.link_name = dir + "/block.log";
  rot.rotation_time = std::chrono::hours(24);
  rot.max_age = std::chrono::hours(24 * 7);
  rot.clock = options.clock ? options.clock : plog_log::SystemClock();
  rot.zone = options.zone;
  auto sink = plog_log::RotatingFileSink::Create(std::move(rot));
  if (!sink) return std::unexpected(sink.error());
  options.file_sink = std::move(*sink);
  return Logger(std::move(options));
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields) const {
  if (!Enabled(level)) return;
  auto converted = ToFields(fields);
  plog_log::Record record;
  record.level = kPlatformLevels[static_cast<size_t>(level)];
  record.time = core_->Now();
  record.message = msg;
  record.fields = converted;
  // A failed write has already been reported on standard error by the core.
  (void)core_->Write(record);
}

platform::Result<void> WritePanicLog(const std::string& work_dir, std::string_view text) {
  std::string dir = work_dir + "/log";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return platform::Err("create " + dir + ": " + std::strerror(errno));
  }
  auto file = plog_log::FileSink::Open(dir + "/panic.log", {.mode = 0644, .truncate = true});
  if (!file) return std::unexpected(file.error());
  if (auto w = (*file)->Write(text); !w) return w;
  return (*file)->Flush();
}

}  // namespace client::util::plog
