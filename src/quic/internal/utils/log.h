// The transport's levelled logger. The process-wide DefaultLogger takes its level once from
// VELOX_LOG_LEVEL (nothing is logged when it is unset); endpoints derive prefixed loggers from
// it. Lines go to standard error through one locked write each, headed by the local date and
// time. Loggers are read without locks after start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quic::utils {

enum LogLevel : uint8_t {
  LogLevelNothing = 0,
  LogLevelError = 1,
  LogLevelInfo = 2,
  LogLevelDebug = 3,
};

class Logger {
 public:
  virtual ~Logger() = default;
  // True when debug lines are written; callers test it before building costly arguments.
  virtual bool Debug() const = 0;
  virtual void Debugf(const std::string& msg) const = 0;
  virtual void Errorf(const std::string& msg) const = 0;
  virtual void Infof(const std::string& msg) const = 0;
  virtual void SetLogLevel(LogLevel l) = 0;
  virtual void SetLogTimeFormat(const std::string& layout) = 0;
  virtual std::shared_ptr<Logger> WithPrefix(const std::string& prefix) const = 0;
};

// A logger writing through `sink` (standard error when null); tests pass their own sink.
using LogSink = void (*)(const std::string& line, void* ctx);
std::shared_ptr<Logger> NewLogger(LogLevel level, std::string prefix = "",
                                  LogSink sink = nullptr, void* ctx = nullptr);
// The level named by a VELOX_LOG_LEVEL value; an unknown value writes one warning line to
// standard error and gives LogLevelNothing.
LogLevel ParseLogLevel(const std::string& value);
std::shared_ptr<Logger> DefaultLogger();

}  // namespace quic::utils
