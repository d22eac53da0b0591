// The built-in line forms.
//
//   TextFormatter      2024-05-01T10:00:00.000+0800 INFO  [name] message  key=value key2="a b"
//   KeyValueFormatter  time="2024-05-01T10:00:00.000+0800" level=info msg="message" key=value
//   JsonFormatter      {"level":"info","time":"...","logger":"name","line":"f.cpp:12","msg":"m","key":1}
//
// Field values are rendered by kind: text is quoted only when needed (key=value forms) or always
// (JSON); numbers and booleans are bare; durations are seconds. Fields come in the order bound,
// then the order of the call.
#pragma once

#include <string>

#include "platform/log/formatter.h"

namespace platform::log {

class TextFormatter : public Formatter {
 public:
  struct Options {
    TimeWriter time = IsoMillisTime();
  };
  TextFormatter() : TextFormatter(Options{}) {}
  explicit TextFormatter(Options options) : options_(std::move(options)) {}
  Result<void> Format(const Record& record, std::string& out) const override;

 private:
  Options options_;
};

class KeyValueFormatter : public Formatter {
 public:
  struct Options {
    std::string time_key = "time";
    std::string level_key = "level";
    std::string message_key = "msg";
    // Written only when the logger has a name; empty key leaves the name out.
    std::string logger_key = "logger";
    // Empty: no time member.
    TimeWriter time = IsoMillisTime();
    // Fields sorted by key (stable) instead of in the order given.
    bool sort_fields = false;
  };
  KeyValueFormatter() : KeyValueFormatter(Options{}) {}
  explicit KeyValueFormatter(Options options) : options_(std::move(options)) {}
  Result<void> Format(const Record& record, std::string& out) const override;

 private:
  Options options_;
};

class JsonFormatter : public Formatter {
 public:
  struct Options {
    std::string level_key = "level";
    std::string time_key = "time";
    std::string logger_key = "logger";
    // "file:line" of the calling statement, when the record has one; empty key leaves it out.
    std::string caller_key = "line";
    std::string message_key = "msg";
    // Empty: no time member.
    TimeWriter time = IsoMillisTime();
  };
  JsonFormatter() : JsonFormatter(Options{}) {}
  explicit JsonFormatter(Options options) : options_(std::move(options)) {}
  Result<void> Format(const Record& record, std::string& out) const override;

 private:
  Options options_;
};

}  // namespace platform::log
