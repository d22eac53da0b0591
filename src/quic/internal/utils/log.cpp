#include "quic/internal/utils/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quic::utils {
namespace {

std::mutex& stderrMu() {
  static std::mutex mu;
  return mu;
}

void writeStderr(const std::string& msg, void*) {
  char head[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(head, sizeof(head), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = head + msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> l(stderrMu());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class defaultLogger : public Logger {
 public:
  defaultLogger(LogLevel l, std::string prefix, LogSink sink, void* ctx)
      : prefix_(std::move(prefix)), logLevel_(l), sink_(sink ? sink : writeStderr), ctx_(ctx) {}
  bool Debug() const override { return logLevel_ == LogLevelDebug; }
  void Debugf(const std::string& m) const override {
    if (logLevel_ == LogLevelDebug) logMessage(m);
  }
  void Infof(const std::string& m) const override {
    if (logLevel_ >= LogLevelInfo) logMessage(m);
  }
  void Errorf(const std::string& m) const override {
    if (logLevel_ >= LogLevelError) logMessage(m);
  }
  void SetLogLevel(LogLevel l) override { logLevel_ = l; }
  void SetLogTimeFormat(const std::string& layout) override { timeFormat_ = layout; }
  std::shared_ptr<Logger> WithPrefix(const std::string& p) const override {
    auto l = std::make_shared<defaultLogger>(logLevel_, prefix_.empty() ? p : prefix_ + " " + p,
                                             sink_, ctx_);
    l->timeFormat_ = timeFormat_;
    return l;
  }

 private:
  void logMessage(const std::string& m) const {
    std::string s;
    if (!timeFormat_.empty()) {
      char buf[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(buf, sizeof(buf), timeFormat_.c_str(), &tm);
      s += buf;
      s += ' ';
    }
    if (!prefix_.empty()) s += prefix_ + " ";
    s += m;
    sink_(s, ctx_);
  }
  std::string prefix_;
  LogLevel logLevel_;
  std::string timeFormat_;
  LogSink sink_;
  void* ctx_;
};

}  // namespace

std::shared_ptr<Logger> NewLogger(LogLevel level, std::string prefix, LogSink sink, void* ctx) {
  return std::make_shared<defaultLogger>(level, std::move(prefix), sink, ctx);
}

LogLevel ParseLogLevel(const std::string& value) {
  std::string v = value;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v.empty()) return LogLevelNothing;
  if (v == "debug") return LogLevelDebug;
  if (v == "info") return LogLevelInfo;
  if (v == "error") return LogLevelError;
  writeStderr("invalid velox log level, see README.md (section \"Logging\")", nullptr);
  return LogLevelNothing;
}

std::shared_ptr<Logger> DefaultLogger() {
  static const auto* l = new std::shared_ptr<Logger>([] {
    const char* env = std::getenv("VELOX_LOG_LEVEL");
    return NewLogger(ParseLogLevel(env ? env : ""));
  }());
  return *l;
}

}  // namespace quic::utils
